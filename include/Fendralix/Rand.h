/* Fendralix: uniformly distributed random integers, and random bytes for secrets.
 *
 * Each thread draws from a generator of its own (the 32-bit Mersenne Twister MT19937), made
 * at its first draw, seeded from the time in milliseconds, the process id and the thread's
 * handle, and released when the thread ends; drawing takes no lock. It serves identifiers
 * and random text, not cryptography. There is no way to choose the seed.
 *
 * If a thread's generator cannot be allocated, the call draws from a temporary generator
 * seeded the same way (mixed with a process-wide count, so that such calls do not repeat
 * each other) and the next call tries to allocate again: drawing never fails.
 *
 * For anything a client must not guess (session tokens, short links that must not be
 * enumerated, keys, nonces) use RandSecure, which reads the kernel's generator. */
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
/* Fills buffer with size bytes from the kernel's cryptographically secure generator
 * (getrandom), retrying when a signal interrupts it and completing short returns. Returns 1,
 * or 0 with errno set and nothing weaker used in its place: getrandom's errno (ENOSYS on a
 * kernel without it), EINVAL for a null buffer with a size above 0. After 0 the buffer's
 * contents are unspecified: use none of them. Before the kernel's generator is first
 * initialised, early in boot, the call waits for it. A size of 0 returns 1. */
FX_API int RandSecure(void *buffer, size_t size);

FX_END_DECLS

#endif
