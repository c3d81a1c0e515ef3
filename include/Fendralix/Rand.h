/* Fendralix: uniformly distributed random integers.
 *
 * Each thread draws from a generator of its own (the 32-bit Mersenne Twister MT19937), made
 * at its first draw, seeded from the time in milliseconds, the process id and the thread's
 * handle, and released when the thread ends; drawing takes no lock. It serves identifiers
 * and random text, not cryptography. There is no way to choose the seed.
 *
 * If a thread's generator cannot be allocated, the call draws from a temporary generator
 * seeded the same way (mixed with a process-wide count, so that such calls do not repeat
 * each other) and the next call tries to allocate again: drawing never fails. */
#ifndef FENDRALIX_RAND_H
#define FENDRALIX_RAND_H

#include <Fendralix/Api.h>

#include <stddef.h>
#include <stdint.h>

FX_BEGIN_DECLS

/* Fills out[0] to out[count - 1] with values uniform in [0, bound). A bound of 0 gives
 * zeros; a bound above 2147483647 is treated as 2147483647. A null out draws nothing. */
FX_API void RandIntN(uint32_t *out, size_t count, uint32_t bound);
/* One value uniform in [0, bound), with the bounds treated as for RandIntN. */
FX_API uint32_t RandInt(uint32_t bound);

FX_END_DECLS

#endif
