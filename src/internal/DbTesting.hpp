// Test seam of the flat database: faults injected at the steps of writing an object back and
// of creating one. Internal: never exported from the shared library.
#pragma once

namespace fendralix::internal {

// The system calls of DbUnlock, in order, then those of DbCreate, then the completion of an
// interrupted rewrite by DbLock, then the removal of a held object by DbDeleteRef.
enum class DbStep {
    kSidecarOpen,       // create "<file>.new", for an object without one
    kSidecarNameSync,   // fsync the directory, while the sidecar's name is not known durable
    kObjectReserve,     // allocate room for the object file's new length, when it grows
    kObjectExtend,      // or else write the new text's bytes past its end
    kSidecarWrite,      // write the record over the sidecar
    kSidecarTruncate,   // cut the sidecar to the record, when it was longer
    kSidecarSync,       // fdatasync the sidecar: the commit
    kObjectWrite,       // write the changed bytes over the object file
    kObjectTruncate,    // cut the object file to the new length, when that changes
    kObjectSync,        // fdatasync the object file
    kSidecarIdle,       // empty the sidecar (also at the end of DbCreate and DbLock's completion)
    kObjectClose,       // close the object file
    kCreateOpen,        // open the temporary file of a new object
    kCreateWrite,       // write "{}" to it
    kCreateSync,        // fsync it
    kCreateLink,        // link it to the object's name
    kCreateUnlink,      // remove the temporary name
    kCreateSidecar,     // create the new object's sidecar
    kCreateSyncParents,    // fsync the directories above it, when some were made
    kCreateSyncDirectory,  // fsync its directory
    kRecoverWrite,     // DbLock: write a sidecar's text over the object file
    kRecoverTruncate,  // DbLock: cut the object file to that length
    kRecoverSync,      // DbLock: fsync the object file
    kLockOpened,       // DbLock: between opening the object file and locking it
    kRemoveSidecar,    // DbDeleteRef: remove "<file>.new" (and "<file>.tmp")
    kRemoveObject,     // DbDeleteRef: remove the object file
    kRemoveSync,       // DbDeleteRef: fsync its directory
};

enum class DbFault {
    kFail,  // the call fails with the given errno; a write first stores half its bytes
    kKill,  // raise(SIGKILL) just before the call
    kHalfThenKill,  // a write stores half its bytes, then raise(SIGKILL); other calls: kKill
    kCall,          // the function given to DbFaultCall runs, and the call goes ahead
};

// Arms one fault: the occurrence-th time (1: the next) that step is reached, fault happens.
// Arming again replaces the fault; DbFaultClear disarms. Meant for one thread at a time.
void DbFaultInject(DbStep step, DbFault fault, int error = 0, unsigned occurrence = 1);
void DbFaultClear();
// The function a kCall fault runs (on the thread that reaches the step), with argument.
void DbFaultCall(void (*function)(void *), void *argument);
// Whether the armed fault has happened.
bool DbFaultDelivered();

}  // namespace fendralix::internal
