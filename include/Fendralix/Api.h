/* Fendralix: the markers every public header shares. */
#ifndef FENDRALIX_API_H
#define FENDRALIX_API_H

/* FX_API marks a declaration as part of the library's exported surface; everything else
 * inside the library is hidden. */
#if defined(__GNUC__)
#define FX_API __attribute__((visibility("default")))
#define FX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define FX_API
#define FX_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define FX_BEGIN_DECLS extern "C" {
#define FX_END_DECLS }
#else
#define FX_BEGIN_DECLS
#define FX_END_DECLS
#endif

#endif
