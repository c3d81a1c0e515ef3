/* Prints the numbers UtilThreadNo hands out in a fresh process: a second thread asks first,
 * then the thread running Main. */
#include <Fendralix/Fendralix.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

static void *AskFirst(void *out)
{
    *(uint32_t *)out = UtilThreadNo();
    return NULL;
}

int Main(Array *args, HashMap *env)
{
    (void)args;
    (void)env;
    uint32_t first = UINT32_MAX;
    pthread_t thread;
    if (pthread_create(&thread, NULL, AskFirst, &first) != 0) {
        return 2;
    }
    pthread_join(thread, NULL);
    uint32_t second = UtilThreadNo();
    printf("%u %u %u\n", (unsigned)first, (unsigned)second, (unsigned)UtilThreadNo());
    return 0;
}
