/* Fendralix: tracked memory.
 *
 * Every block carries the source file and line of the call that made it, sits between two
 * guard words and is kept in a process-wide registry, so the library can tell how much is
 * live, walk every live block, notice overwritten guards, recognise pointers it never handed
 * out and tell an application's hook about every allocation, reallocation and release.
 *
 * Use the FX_ALLOC / FX_REALLOC / FX_FREE macros: they pass the caller's __FILE__ and
 * __LINE__ for you. All functions may be called from any thread. */
#ifndef FENDRALIX_MEMORY_H
#define FENDRALIX_MEMORY_H

#include <Fendralix/Api.h>

#include <stddef.h>
#include <stdint.h>

FX_BEGIN_DECLS

/* The record kept for every tracked block; read it with the MemoryInfoGet... accessors. */
typedef struct MemoryInfo MemoryInfo;

/* What a hook is told about. */
typedef enum MemoryAction {
    MEMORY_ALLOCATE = 0,        /* a new block */
    MEMORY_REALLOCATE = 1,      /* a block moved or resized; it is now the newest */
    MEMORY_FREE = 2,            /* a block about to be released; file and line are the caller's */
    MEMORY_BAD_POINTER = 3,     /* a pointer the registry does not know; a temporary record */
    MEMORY_CORRUPTED_BLOCK = 4  /* MemoryIterate found a damaged guard word */
} MemoryAction;

typedef void (*MemoryHookFunction)(MemoryAction action, MemoryInfo *info, void *data);
typedef void (*MemoryVisitor)(MemoryInfo *info, void *context);
/* One hex-dump line: 16 bytes at most. For the closing call both texts are null and offset is
 * the block's size. */
typedef void (*MemoryLinePrinter)(uint64_t offset, const char *hex, const char *chars,
                                  void *context);

/* Sets up the registry's lock and starts the thread that gives emptied memory back to the
 * system (without it, memory goes back from the allocation paths). Returns 1 on success, 0 on
 * failure. Call it first. */
FX_API int MemoryRuntimeInit(void);
/* Stops that thread, releases every live block and tears the lock down. Returns 1 when the
 * lock was destroyed. */
FX_API int MemoryRuntimeDestroy(void);

/* Returns zero-filled memory of size bytes recorded against file:line, or null when memory
 * is exhausted (or size is too large to record). Release it with MemoryFree. */
FX_API void *MemoryAllocate(size_t size, const char *file, int line);
/* Resizes a tracked block; the block becomes the newest. A null pointer allocates. Returns
 * null on failure (the old block stays valid and unchanged) and for a pointer the registry
 * does not know, after the hook has been told of it. Bytes beyond the old contents are not
 * cleared. */
FX_API void *MemoryReallocate(void *pointer, size_t size, const char *file, int line);
/* Releases a tracked block. Null does nothing; an unknown pointer is reported to the hook and
 * otherwise ignored. */
FX_API void MemoryFree(void *pointer, const char *file, int line);
/* Releases every live block without telling the hook; allocation goes on working. */
FX_API void MemoryFreeAll(void);

/* Returns the record of the live block whose user area starts at pointer, or null. Never
 * reads memory the registry does not own and never tells the hook. */
FX_API MemoryInfo *MemoryInfoGet(void *pointer);
/* The requested size; 0 for null. */
FX_API size_t MemoryInfoGetSize(MemoryInfo *info);
/* The call site of the last allocation (or the release being reported); null for null. */
FX_API const char *MemoryInfoGetFile(MemoryInfo *info);
/* The line of that call site; -1 for null. */
FX_API int MemoryInfoGetLine(MemoryInfo *info);
/* The block's user pointer; null for null. */
FX_API void *MemoryInfoGetPointer(MemoryInfo *info);

/* The sum of the requested sizes of all live blocks. */
FX_API size_t MemoryAllocated(void);
/* Calls visitor for every live block, newest first, after checking its guards (a damaged
 * block is reported as MEMORY_CORRUPTED_BLOCK and still visited). The visitor must not
 * release or reallocate blocks. A null visitor only checks. */
FX_API void MemoryIterate(MemoryVisitor visitor, void *context);
/* Replaces the hook and its data. Null switches reporting off entirely. */
FX_API void MemoryHook(MemoryHookFunction hook, void *data);
/* The initial hook: for a bad pointer or a corrupted block it writes one line to descriptor 2
 * ("Bad pointer: 0x<ptr> to 0x<size> bytes at <file>:0x<line>") and raises SIGSEGV; other
 * actions are ignored. */
FX_API void MemoryDefaultHook(MemoryAction action, MemoryInfo *info, void *data);

/* Renders a block's requested bytes as hex-dump lines through printer. Null does nothing. */
FX_API void MemoryHexDump(MemoryInfo *info, MemoryLinePrinter printer, void *context);
/* Appends a report of every live block, with hex dumps, to "<program>-leaked.txt" in the
 * working directory, the program being the last path component of argv[0]; without an
 * argv[0] the file is "program-leaked.txt". Does nothing when no block is live. */
FX_API void GenerateMemoryReport(int argc, char **argv);

#define FX_ALLOC(size) MemoryAllocate((size), __FILE__, __LINE__)
#define FX_REALLOC(pointer, size) MemoryReallocate((pointer), (size), __FILE__, __LINE__)
#define FX_FREE(pointer) MemoryFree((pointer), __FILE__, __LINE__)

FX_END_DECLS

#endif
