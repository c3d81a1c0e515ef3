// The flat-file engine: one file per object under a root directory, record-locked while
// held, rewritten in place under cover of a sidecar so that no crash can damage it. Built on
// DbBackend.h and the other public headers alone.
#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/DbBackend.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Io.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>

#include "Db/Engine.hpp"
#include "internal/DbTesting.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using fendralix::engine::Decode;
using fendralix::engine::Encode;
using fendralix::engine::HandleHold;
using fendralix::engine::HandleLock;
using fendralix::engine::MapNameByte;
using fendralix::engine::ReleaseHandle;
using fendralix::engine::Shown;
using fendralix::engine::Text;
using fendralix::internal::DbFault;
using fendralix::internal::DbStep;

namespace {

constexpr std::string_view kObjectSuffix = ".json";
constexpr std::string_view kStagingSuffix = ".tmp";  // a sidecar being written
constexpr std::string_view kSidecarSuffix = ".new";  // a committed sidecar
static_assert(kStagingSuffix.size() == kSidecarSuffix.size());
constexpr size_t kSidecarExtra = kSidecarSuffix.size();
constexpr int kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0666;  // as fopen makes files, less the umask
constexpr std::string_view kNewObject = "{}";
constexpr int kCreateAttempts = 64;

// ---- Fault injection -------------------------------------------------------------------

struct FaultPlan {
    std::atomic<int> step{-1};
    std::atomic<int> fault{0};
    std::atomic<int> error{0};
    std::atomic<unsigned> remaining{0};
    std::atomic<bool> delivered{false};
};

FaultPlan faultPlan;

struct Fault {
    bool armed = false;
    DbFault kind = DbFault::kFail;
    int error = 0;
};

// Whether the armed fault happens now, at step. A plain kill happens right here.
Fault Reach(DbStep step)
{
    if (faultPlan.step.load(std::memory_order_relaxed) != static_cast<int>(step)) {
        return {};
    }
    if (faultPlan.remaining.fetch_sub(1) != 1) {
        return {};
    }
    faultPlan.step.store(-1);
    faultPlan.delivered.store(true);
    Fault fault{true, static_cast<DbFault>(faultPlan.fault.load()), faultPlan.error.load()};
    if (fault.kind == DbFault::kKill) {
        raise(SIGKILL);
    }
    return fault;
}

// 0 when the call at step is to go ahead, else -1 with errno set as the fault says.
int Injected(DbStep step)
{
    Fault fault = Reach(step);
    if (!fault.armed) {
        return 0;
    }
    if (fault.kind == DbFault::kHalfThenKill) {
        raise(SIGKILL);
    }
    errno = fault.error;
    return -1;
}

// ---- System calls, checked and complete ------------------------------------------------

// Writes all of bytes at offset (or at the file position when offset is negative),
// completing short writes. False with errno on failure.
bool WriteAll(int fd, std::string_view bytes, off_t offset, DbStep step)
{
    Fault fault = Reach(step);
    size_t limit = fault.armed ? bytes.size() / 2 : bytes.size();
    size_t done = 0;
    while (done < limit) {
        const char *from = bytes.data() + done;
        ssize_t n = offset < 0 ? write(fd, from, limit - done)
                               : pwrite(fd, from, limit - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (fault.armed) {
        if (fault.kind != DbFault::kFail) {
            raise(SIGKILL);
        }
        errno = fault.error;
        return false;
    }
    return true;
}

enum class Durable {
    kData,      // a file's content and what reading it needs (its length), not its times
    kDirectory  // a directory's entries
};

int Sync(int fd, DbStep step, Durable what)
{
    if (Injected(step) != 0) {
        return -1;
    }
    int result;
    do {
        result = what == Durable::kData ? fdatasync(fd) : fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

int Truncate(int fd, size_t length, DbStep step)
{
    if (Injected(step) != 0) {
        return -1;
    }
    int result;
    do {
        result = ftruncate(fd, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result;
}

// close is not retried: Linux releases the descriptor even when it reports EINTR.
int Close(int fd, DbStep step)
{
    if (Injected(step) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return close(fd);
}

// The exclusive whole-file lock, owned by the open file description, asked without waiting.
bool LockRecord(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

uint64_t Millis(const struct timespec &time)
{
    return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}

const char *ErrorText(int error, char (&buffer)[128])
{
    return strerror_r(error, buffer, sizeof(buffer));
}

// ---- Paths -----------------------------------------------------------------------------

enum class PathKind {
    kObject,      // R/c1/.../cn.json; R/ for the empty name
    kCollection,  // R/c1/.../cn/
};

// The path of name under root, each component mapped ("." to "-", "/" to "_"), with extra
// spare bytes after the terminator; null for a null component or when memory is exhausted.
char *BuildPath(const char *root, const Array *name, PathKind kind, size_t extra = 0)
{
    size_t count = ArraySize(name);
    size_t length = strlen(root) + 1;
    for (size_t i = 0; i < count; i++) {
        const char *component = static_cast<const char *>(ArrayGet(name, i));
        if (!component) {
            errno = EINVAL;
            return nullptr;
        }
        length += strlen(component) + 1;
    }
    length += kObjectSuffix.size() + extra;
    auto *path = static_cast<char *>(FX_ALLOC(length + 1));
    if (!path) {
        return nullptr;
    }
    char *end = stpcpy(path, root);
    *end++ = '/';
    for (size_t i = 0; i < count; i++) {
        for (const char *c = static_cast<const char *>(ArrayGet(name, i)); *c; c++) {
            *end++ = MapNameByte(*c);
        }
        if (kind == PathKind::kCollection || i + 1 < count) {
            *end++ = '/';
        }
    }
    if (kind == PathKind::kObject && count > 0) {
        end = stpcpy(end, kObjectSuffix.data());
    }
    *end = '\0';
    return path;
}

// A path block released at the end of the scope.
class OwnedPath {
public:
    explicit OwnedPath(char *path) : path_(path) {}
    ~OwnedPath() { FX_FREE(path_); }
    OwnedPath(const OwnedPath &) = delete;
    OwnedPath &operator=(const OwnedPath &) = delete;

    char *Get() const { return path_; }

private:
    char *path_;
};

// The name of the object file within its directory: everything after the last "/", which
// no mapped component contains.
char *FileName(char *path) { return strrchr(path, '/') + 1; }

// A file name with a sidecar suffix, in a buffer of the caller's; false (ENAMETOOLONG) when
// the result would be longer than a file name may be.
bool SidecarName(const char *fileName, std::string_view suffix, char (&out)[NAME_MAX + 1])
{
    size_t length = strlen(fileName);
    if (length + suffix.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out, fileName, length);
    memcpy(out + length, suffix.data(), suffix.size());
    out[length + suffix.size()] = '\0';
    return true;
}

// Opens the directory part of an object path, that is, up to its file name.
int OpenDirectory(char *path, char *fileName)
{
    char saved = *fileName;
    *fileName = '\0';
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *fileName = saved;
    return fd;
}

// fsync of a directory by path; a directory that cannot be opened is passed over.
bool SyncDirectoryAt(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    bool synced = Sync(fd, DbStep::kCreateSyncParents, Durable::kDirectory) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return synced;
}

// Makes the entries of freshly made directories durable: every directory on the way to
// directory (a path ending in "/"), from the working directory or "/" down.
bool SyncDirectoryChain(char *directory)
{
    if (directory[0] != '/' && !SyncDirectoryAt(".")) {
        return false;
    }
    for (char *at = directory; (at = strchr(at, '/')); at++) {
        char saved = at[1];
        at[1] = '\0';
        bool synced = SyncDirectoryAt(directory);
        at[1] = saved;
        if (!synced) {
            return false;
        }
    }
    return true;
}

// ---- Reading and digests --------------------------------------------------------------

// Reads a regular file from its current position to its end; false with errno on failure
// (EINVAL when it is no regular file).
bool ReadWhole(int fd, Text &text)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // One byte more than the file holds, so that its end is seen without growing.
    if (!text.Reserve(static_cast<size_t>(info.st_size) + 1)) {
        return false;
    }
    for (;;) {
        if (text.Room() == 0 && !text.Reserve(4096)) {
            return false;
        }
        ssize_t n = read(fd, text.End(), text.Room());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.Grow(static_cast<size_t>(n));
    }
}

// A 64-bit digest of bytes: enough to tell one object text from another that is not the
// one a sidecar was made for.
uint64_t Digest(std::string_view bytes)
{
    uint64_t hash = 0x9E3779B97F4A7C15ULL ^ bytes.size();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        memcpy(&word, bytes.data() + i, 8);
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDULL;
        hash ^= hash >> 32;
    }
    for (; i < bytes.size(); i++) {
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xC4CEB9FE1A85EC53ULL;
    return hash ^ (hash >> 33);
}

// ---- Sidecars --------------------------------------------------------------------------
//
// A sidecar describes one rewrite of one object file: a header line
//
//     <inode> <length> <offset> <digest>\n
//
// then the bytes the file gets from offset on. The file's bytes before offset stay; so do
// those after offset plus the bytes given, unless these reach length; the file is then cut
// to length. inode names the file it was made for, and digest (16 hexadecimal digits) is the
// digest of the whole new text, so that a sidecar is applied only to the very text it was
// made from.

struct Rewrite {
    uint64_t inode = 0;
    size_t length = 0;  // of the new text
    size_t offset = 0;
    uint64_t digest = 0;
    std::string_view bytes;  // the new text from offset on, as far as it differs

    // Whether the rewrite is whole and was made from the old text: the new text then goes
    // to out.
    bool Apply(std::string_view old, Text &out) const
    {
        size_t end = offset + bytes.size();
        if (offset > old.size() || end > length || (end < length && old.size() < length)) {
            return false;
        }
        if (!out.Reserve(length) || !out.Append(old.substr(0, offset)) || !out.Append(bytes) ||
            (end < length && !out.Append(old.substr(end, length - end)))) {
            return false;
        }
        return Digest(out.View()) == digest;
    }
};

int FormatHeader(const Rewrite &rewrite, char (&out)[96])
{
    return snprintf(out, sizeof(out), "%llu %zu %zu %016llx\n",
                                        static_cast<unsigned long long>(rewrite.inode),
                                        rewrite.length, rewrite.offset,
                                        static_cast<unsigned long long>(rewrite.digest));
}

// Parses a number in base 10 or 16 ended by stop at at, advancing past stop.
bool ParseNumber(std::string_view &at, unsigned base, char stop, uint64_t &value)
{
    value = 0;
    size_t i = 0;
    for (; i < at.size(); i++) {
        char c = at[i];
        unsigned digit = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                         : base == 16 && c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                              : base;
        if (digit >= base) {
            break;
        }
        if (value > (UINT64_MAX - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    if (i == 0 || i == at.size() || at[i] != stop) {
        return false;
    }
    at.remove_prefix(i + 1);
    return true;
}

bool ParseSidecar(std::string_view content, Rewrite &rewrite)
{
    uint64_t length = 0;
    uint64_t offset = 0;
    if (!ParseNumber(content, 10, ' ', rewrite.inode) || !ParseNumber(content, 10, ' ', length) ||
        !ParseNumber(content, 10, ' ', offset) || !ParseNumber(content, 16, '\n', rewrite.digest) ||
        length > SIZE_MAX || offset > length) {
        return false;
    }
    rewrite.length = static_cast<size_t>(length);
    rewrite.offset = static_cast<size_t>(offset);
    rewrite.bytes = content;
    return true;
}

// The rewrite that turns old (when known) into text: from the first byte that differs, to
// the last one when the length stays, else to the end.
Rewrite Plan(std::string_view old, bool known, std::string_view text, uint64_t inode)
{
    Rewrite rewrite;
    rewrite.inode = inode;
    rewrite.length = text.size();
    rewrite.digest = Digest(text);
    size_t end = text.size();
    if (known) {
        size_t common = std::min(old.size(), text.size());
        size_t &offset = rewrite.offset;
        while (offset < common && old[offset] == text[offset]) {
            offset++;
        }
        if (old.size() == text.size()) {
            while (end > offset && old[end - 1] == text[end - 1]) {
                end--;
            }
        }
    }
    rewrite.bytes = text.substr(rewrite.offset, end - rewrite.offset);
    return rewrite;
}

bool ApplyToFile(int fd, const Rewrite &rewrite, DbStep write, DbStep truncate)
{
    return WriteAll(fd, rewrite.bytes, static_cast<off_t>(rewrite.offset), write) &&
           Truncate(fd, rewrite.length, truncate) == 0;
}

enum class Recovery { kNothing, kCompleted, kFailed };

// Run by a new holder of an object's record lock, with the file's text read: removes an
// uncommitted sidecar, and completes the rewrite a committed one describes (text then
// becomes the new text), or discards it when it does not belong to this file and text.
Recovery Recover(int directory, const char *fileName, int fd, ino_t inode, Text &text)
{
    char staging[NAME_MAX + 1];
    char sidecar[NAME_MAX + 1];
    if (!SidecarName(fileName, kStagingSuffix, staging) ||
        !SidecarName(fileName, kSidecarSuffix, sidecar)) {
        return Recovery::kNothing;  // no sidecar of it can exist
    }
    unlinkat(directory, staging, 0);
    // Non-blocking, so that a FIFO in a sidecar's place cannot hang the open.
    int sidecarFd = openat(directory, sidecar, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (sidecarFd < 0) {
        return errno == ENOENT ? Recovery::kNothing : Recovery::kFailed;
    }
    Text content;
    bool read = ReadWhole(sidecarFd, content);
    int error = errno;
    close(sidecarFd);
    if (!read && error != EINVAL) {
        return Recovery::kFailed;  // it stays for a holder that can read it
    }
    Rewrite rewrite;
    Text completed;
    bool fits = read && ParseSidecar(content.View(), rewrite) && rewrite.inode == inode;
    errno = 0;
    if (fits && !rewrite.Apply(text.View(), completed)) {
        if (errno == ENOMEM) {
            return Recovery::kFailed;
        }
        fits = false;
    }
    if (!fits) {
        unlinkat(directory, sidecar, 0);
        return Recovery::kNothing;
    }
    if (!ApplyToFile(fd, rewrite, DbStep::kRecoverWrite, DbStep::kRecoverTruncate) ||
        Sync(fd, DbStep::kRecoverSync, Durable::kData) != 0) {
        return Recovery::kFailed;
    }
    // Should this fail, the sidecar stays, and the next holder finds it already applied:
    // applying it again changes nothing.
    unlinkat(directory, sidecar, 0);
    text.Swap(completed);
    return Recovery::kCompleted;
}

// ---- References ------------------------------------------------------------------------

// A reference of this engine: the record the core knows, then what the engine keeps.
struct FlatRef {
    DbRef base;
    // The object file's path (for messages), the directory holding it and the file's name
    // within it (for the sidecars), and the file's content as read at lock time, while it is
    // known to be unchanged (an unlock rewrites only what differs).
    char *path;
    int directory;
    const char *fileName;  // points into path
    char *stored;
    size_t storedSize;
    bool storedKnown;
};

FlatRef *AsFlat(DbRef *ref) { return reinterpret_cast<FlatRef *>(ref); }

// What a reference is made of before it exists; whatever is left in it is released.
struct Parts {
    char *path = nullptr;
    int directory = -1;
    int fd = -1;
    Text text;  // the object file's content
    HashMap *tree = nullptr;
    Array *name = nullptr;
    FlatRef *ref = nullptr;

    Parts() = default;
    ~Parts()
    {
        FX_FREE(ref);
        JsonFree(tree);
        StringArrayFree(name);
        if (fd >= 0) {
            close(fd);
        }
        if (directory >= 0) {
            close(directory);
        }
        FX_FREE(path);
    }
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;

    // Builds the object file's path of a name; the empty name (the root itself) is refused
    // with rootError. Returns the path's last component, or null.
    char *StartWith(const Db *db, const Array *components, int rootError)
    {
        if (ArraySize(components) == 0) {
            errno = rootError;
            return nullptr;
        }
        path = BuildPath(static_cast<const char *>(db->backend), components, PathKind::kObject);
        return path ? FileName(path) : nullptr;
    }

    // Makes the record and a copy of the components: all Finish needs. False when memory
    // runs out.
    bool Prepare(const Array *components)
    {
        ref = static_cast<FlatRef *>(FX_ALLOC(sizeof(FlatRef)));
        name = ArrayCreate();
        if (!ref || !name) {
            return false;
        }
        for (size_t i = 0; i < ArraySize(components); i++) {
            if (!StringArrayAppend(name, static_cast<const char *>(ArrayGet(components, i)))) {
                return false;
            }
        }
        return true;
    }

    // The prepared reference, which takes everything over.
    DbRef *Finish(Db *db, int intent, const struct stat &info)
    {
        DbRefInit(db, &ref->base);
        ref->base.intent = intent;
        ref->base.timestamp = Millis(info.st_mtim);
        ref->base.json = tree;
        ref->base.name = name;
        ref->base.descriptor = fd;
        ref->path = path;
        ref->directory = directory;
        ref->fileName = FileName(path);
        ref->stored = text.Release(&ref->storedSize);
        ref->storedKnown = true;
        DbRef *finished = &ref->base;
        ref = nullptr;
        tree = nullptr;
        name = nullptr;
        fd = -1;
        directory = -1;
        path = nullptr;
        return finished;
    }
};

// Closes the object file, which releases the record lock, and its directory. Returns 0, or
// the errno of a failed close of the object file (its descriptor is gone all the same).
int CloseFiles(FlatRef *ref)
{
    int error = Close(ref->base.descriptor, DbStep::kObjectClose) == 0 ? 0 : errno;
    close(ref->directory);
    return error;
}

void FreeReference(FlatRef *ref)
{
    JsonFree(ref->base.json);
    StringArrayFree(ref->base.name);
    FX_FREE(ref->stored);
    FX_FREE(ref->path);
    FX_FREE(ref);
}

// ---- Operations ------------------------------------------------------------------------

DbRef *FlatLock(Db *db, int intent, Array *name)
{
    if (!db || !name) {
        return nullptr;
    }
    HandleHold hold(db);
    Parts parts;
    // The root, a directory, cannot be opened for writing.
    char *fileName = parts.StartWith(db, name, EISDIR);
    if (!fileName) {
        return nullptr;
    }
    parts.directory = OpenDirectory(parts.path, fileName);
    if (parts.directory < 0) {
        return nullptr;
    }
    parts.fd = openat(parts.directory, fileName, O_RDWR | O_CLOEXEC | O_NOCTTY);
    struct stat info;
    if (parts.fd < 0 || fstat(parts.fd, &info) != 0) {
        return nullptr;
    }
    // Anything but a regular file (a FIFO, say) could hang the reading.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!LockRecord(parts.fd) || !ReadWhole(parts.fd, parts.text)) {
        return nullptr;
    }
    Recovery recovery = Recover(parts.directory, fileName, parts.fd, info.st_ino, parts.text);
    if (recovery == Recovery::kFailed ||
        (recovery == Recovery::kCompleted && fstat(parts.fd, &info) != 0)) {
        return nullptr;
    }
    parts.tree = Decode(parts.text.View());
    if (!parts.tree || !parts.Prepare(name)) {
        return nullptr;
    }
    DbRef *ref = parts.Finish(db, intent, info);
    hold.KeepFor(ref);
    return ref;
}

// A fresh name for the temporary file of a new object: ".create-<pid>-<n>.tmp". No mapped
// component contains ".", so it can never be an object's or a collection's name.
void CreateName(char (&out)[64])
{
    static std::atomic<uint64_t> sequence{0};
    snprintf(out, sizeof(out), ".create-%ld-%llu.tmp",
                                 static_cast<long>(getpid()),
                                 static_cast<unsigned long long>(sequence.fetch_add(1)));
}

// Makes the directory that is to hold a new object (path cut after its last "/"), and makes
// the entries of any directory it had to make durable.
bool MakeDirectory(char *directory)
{
    struct stat info;
    bool existed = stat(directory, &info) == 0;
    return UtilMkdir(directory, kDirectoryMode) == 0 && (existed || SyncDirectoryChain(directory));
}

// Opens a fresh temporary file in directory for a new object; its name goes to name.
int OpenTemporary(int directory, char (&name)[64])
{
    for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
        CreateName(name);
        if (Injected(DbStep::kCreateOpen) != 0) {
            return -1;
        }
        int fd = openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

DbRef *FlatCreate(Db *db, Array *name)
{
    if (!db || !name) {
        return nullptr;
    }
    HandleHold hold(db);
    Parts parts;
    char *fileName = parts.StartWith(db, name, EEXIST);  // the root
    if (!fileName) {
        return nullptr;
    }
    char staging[NAME_MAX + 1];
    char sidecar[NAME_MAX + 1];
    // Refuse what could be created but never rewritten: its sidecars' names must fit too.
    if (strlen(parts.path) + kSidecarExtra >= PATH_MAX ||
        !SidecarName(fileName, kStagingSuffix, staging) ||
        !SidecarName(fileName, kSidecarSuffix, sidecar)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (UtilLastModified(parts.path) != 0) {
        errno = EEXIST;
        return nullptr;
    }
    char first = *fileName;
    *fileName = '\0';
    bool made = MakeDirectory(parts.path);
    *fileName = first;
    if (!made) {
        return nullptr;
    }
    parts.directory = OpenDirectory(parts.path, fileName);
    if (parts.directory < 0) {
        return nullptr;
    }
    // The new object is written, record-locked and made durable under a temporary name, and
    // everything its reference needs is made, before it is linked into place: link refuses
    // an existing name, so two creators never truncate each other's object, no crash leaves
    // an empty object file behind, and no one can lock the object before its creator.
    char temporary[64];
    parts.fd = OpenTemporary(parts.directory, temporary);
    if (parts.fd < 0) {
        return nullptr;
    }
    struct stat info;
    bool ready = LockRecord(parts.fd) && WriteAll(parts.fd, kNewObject, 0, DbStep::kCreateWrite) &&
                 Sync(parts.fd, DbStep::kCreateSync, Durable::kData) == 0 &&
                 fstat(parts.fd, &info) == 0;
    if (ready) {
        parts.tree = HashMapCreate();
        ready = parts.tree && parts.text.Append(kNewObject) && parts.Prepare(name);
    }
    bool linked = ready && Injected(DbStep::kCreateLink) == 0 &&
                  linkat(parts.directory, temporary, parts.directory, fileName, 0) == 0;
    int error = errno;
    if (Injected(DbStep::kCreateUnlink) == 0) {
        unlinkat(parts.directory, temporary, 0);
    }
    if (!linked) {
        errno = error;
        return nullptr;
    }
    // Sidecars left by a deleted object of this name describe some other file: they go
    // before the name becomes durable. Nobody else can use them meanwhile, since the new
    // file is record-locked from birth.
    unlinkat(parts.directory, staging, 0);
    unlinkat(parts.directory, sidecar, 0);
    if (Sync(parts.directory, DbStep::kCreateSyncDirectory, Durable::kDirectory) != 0) {
        error = errno;
        unlinkat(parts.directory, fileName, 0);
        errno = error;
        return nullptr;
    }
    DbRef *ref = parts.Finish(db, 1, info);
    hold.KeepFor(ref);
    return ref;
}

// Where an unlock failed: the step, for the message, and errno.
struct WriteFailure {
    const char *step = nullptr;
    int error = 0;
};

// Writes the reference's tree back as Db.h describes. Returns the failure, if any.
WriteFailure WriteBack(FlatRef *ref)
{
    auto failed = [](const char *step) { return WriteFailure{step, errno}; };
    struct stat info;
    if (fstat(ref->base.descriptor, &info) != 0) {
        return failed("examining the object file");
    }
    if (info.st_nlink == 0) {
        return {};  // deleted while locked: there is nothing left to write to
    }
    Text text;
    if (!Encode(ref->base.json, text)) {
        return failed("encoding the object");
    }
    std::string_view stored(ref->stored, ref->storedSize);
    if (ref->storedKnown && stored == text.View()) {
        // Nothing to rewrite: the file only shows that it was written back, and its content
        // is made durable in case whoever wrote it last did not.
        if (futimens(ref->base.descriptor, nullptr) != 0) {
            return failed("touching the object file");
        }
        if (Sync(ref->base.descriptor, DbStep::kObjectSync, Durable::kData) != 0) {
            return failed("syncing the object file");
        }
        return {};
    }
    char staging[NAME_MAX + 1];
    char sidecar[NAME_MAX + 1];
    if (!SidecarName(ref->fileName, kStagingSuffix, staging) ||
        !SidecarName(ref->fileName, kSidecarSuffix, sidecar)) {
        return failed("naming the sidecar");
    }
    Rewrite rewrite = Plan(stored, ref->storedKnown, text.View(), info.st_ino);
    char header[96];
    int headerLength = FormatHeader(rewrite, header);
    if (Injected(DbStep::kStagingOpen) != 0) {
        return failed("creating the sidecar");
    }
    int fd = openat(ref->directory, staging, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    info.st_mode & 0777);
    if (fd < 0) {
        return failed("creating the sidecar");
    }
    bool written =
        WriteAll(fd, {header, static_cast<size_t>(headerLength)}, -1, DbStep::kStagingWrite) &&
        WriteAll(fd, rewrite.bytes, -1, DbStep::kStagingWrite);
    if (!written || Sync(fd, DbStep::kStagingSync, Durable::kData) != 0) {
        WriteFailure failure = failed(written ? "syncing the sidecar" : "writing the sidecar");
        close(fd);
        unlinkat(ref->directory, staging, 0);
        return failure;
    }
    if (Close(fd, DbStep::kStagingClose) != 0) {
        WriteFailure failure = failed("closing the sidecar");
        unlinkat(ref->directory, staging, 0);
        return failure;
    }
    if (Injected(DbStep::kCommit) != 0 ||
        renameat(ref->directory, staging, ref->directory, sidecar) != 0) {
        WriteFailure failure = failed("committing the sidecar");
        unlinkat(ref->directory, staging, 0);
        return failure;
    }
    // From here the new content is committed: whatever happens, the next holder finds the
    // sidecar and completes the rewrite, so no failure removes it. The file's content is no
    // longer known for sure, so a retry rewrites all of it.
    ref->storedKnown = false;
    // Until the sidecar's name is durable, the object file must not change.
    if (Sync(ref->directory, DbStep::kCommitSync, Durable::kDirectory) != 0) {
        return failed("syncing the directory");
    }
    if (!WriteAll(ref->base.descriptor, rewrite.bytes, static_cast<off_t>(rewrite.offset),
                  DbStep::kObjectWrite)) {
        return failed("writing the object file");
    }
    if (Truncate(ref->base.descriptor, rewrite.length, DbStep::kObjectTruncate) != 0) {
        WriteFailure failure = failed("truncating the object file");
        char reason[128];
        Log(LOG_ERR, "Failed to truncate file on disk.");
        Log(LOG_ERR, "Error on fd %d: %s", ref->base.descriptor, ErrorText(failure.error, reason));
        return failure;
    }
    if (Sync(ref->base.descriptor, DbStep::kObjectSync, Durable::kData) != 0) {
        return failed("syncing the object file");
    }
    if (Injected(DbStep::kSidecarRemove) != 0 || unlinkat(ref->directory, sidecar, 0) != 0) {
        return failed("removing the sidecar");
    }
    return {};
}

int FlatUnlock(Db *db, DbRef *base)
{
    if (!db || !base) {
        return 0;
    }
    FlatRef *ref = AsFlat(base);
    pthread_mutex_lock(&db->lock);
    WriteFailure failure = WriteBack(ref);
    char reason[128];
    if (failure.step) {
        Log(LOG_ERR, "DbUnlock(): Unable to write %s back: %s failed: %s", Shown(ref->path).Text(),
            failure.step, ErrorText(failure.error, reason));
        ReleaseHandle(db, base);
        return 0;
    }
    // The content is durable: a failing close can no longer lose it, and the descriptor and
    // its record lock are gone either way, so it is told but does not fail the unlock.
    if (int error = CloseFiles(ref)) {
        Log(LOG_ERR, "DbUnlock(): Unable to close %s: %s", Shown(ref->path).Text(),
            ErrorText(error, reason));
    }
    ReleaseHandle(db, base);
    FreeReference(ref);
    return 1;
}

void FlatDiscard(Db *db, DbRef *base)
{
    if (!db || !base) {
        return;
    }
    pthread_mutex_lock(&db->lock);
    CloseFiles(AsFlat(base));
    ReleaseHandle(db, base);
    FreeReference(AsFlat(base));
}

Array *FlatList(Db *db, Array *name)
{
    if (!db || !name) {
        return nullptr;
    }
    HandleLock guard(db);
    OwnedPath path(BuildPath(static_cast<const char *>(db->backend), name, PathKind::kCollection));
    if (!path.Get()) {
        return nullptr;
    }
    DIR *directory = opendir(path.Get());
    if (!directory) {
        return nullptr;
    }
    Array *list = ArrayCreate();
    while (list) {
        errno = 0;
        dirent *entry = readdir(directory);
        if (!entry) {
            if (errno != 0) {
                StringArrayFree(list);
                list = nullptr;
            }
            break;
        }
        std::string_view file(entry->d_name);
        if (file.size() <= kObjectSuffix.size() || !file.ends_with(kObjectSuffix)) {
            continue;
        }
        char object[NAME_MAX + 1];
        size_t length = file.size() - kObjectSuffix.size();
        memcpy(object, file.data(), length);
        object[length] = '\0';
        if (!StringArrayAppend(list, object)) {
            StringArrayFree(list);
            list = nullptr;
        }
    }
    closedir(directory);
    return list;
}

int FlatExists(Db *db, Array *name)
{
    if (!db || !name) {
        return 0;
    }
    HandleLock guard(db);
    OwnedPath path(BuildPath(static_cast<const char *>(db->backend), name, PathKind::kObject));
    return path.Get() && UtilLastModified(path.Get()) != 0;
}

int FlatRemove(Db *db, Array *name)
{
    if (!db || !name) {
        return 0;
    }
    HandleLock guard(db);
    OwnedPath path(BuildPath(static_cast<const char *>(db->backend), name, PathKind::kObject,
                             kSidecarExtra));
    if (!path.Get() || UtilLastModified(path.Get()) == 0 || remove(path.Get()) != 0) {
        return 0;
    }
    // The object goes first: should this stop half-way, a sidecar without its object is
    // harmless (a new object of the name clears it), while the reverse could leave an
    // interrupted rewrite without the sidecar that completes it.
    if (ArraySize(name) > 0) {
        char *end = path.Get() + strlen(path.Get());
        int error = errno;
        for (std::string_view suffix : {kStagingSuffix, kSidecarSuffix}) {
            memcpy(end, suffix.data(), suffix.size() + 1);
            unlink(path.Get());
        }
        errno = error;
    }
    return 1;
}

}  // namespace

namespace fendralix::internal {

void DbFaultInject(DbStep step, DbFault fault, int error, unsigned occurrence)
{
    faultPlan.step.store(-1);
    faultPlan.fault.store(static_cast<int>(fault));
    faultPlan.error.store(error);
    faultPlan.remaining.store(occurrence ? occurrence : 1);
    faultPlan.delivered.store(false);
    faultPlan.step.store(static_cast<int>(step));
}

void DbFaultClear()
{
    faultPlan.step.store(-1);
    faultPlan.delivered.store(false);
}

bool DbFaultDelivered() { return faultPlan.delivered.load(); }

}  // namespace fendralix::internal

extern "C" {

Db *DbOpen(const char *root, size_t cache)
{
    (void)cache;  // sets no limit; DbMaxCacheSet does
    if (!root) {
        errno = EINVAL;
        return nullptr;
    }
    auto *db = static_cast<Db *>(FX_ALLOC(sizeof(Db)));
    if (!db) {
        return nullptr;
    }
    DbInit(db);
    db->operations = {FlatLock, FlatCreate, FlatList, FlatUnlock, FlatRemove, FlatExists, nullptr};
    db->discard = FlatDiscard;
    db->backend = const_cast<char *>(root);
    return db;
}

Db *DbOpenLMDB(const char *root, size_t cache)
{
    (void)root;
    (void)cache;
    Log(LOG_ERR, "LMDB support is not enabled. Please compile with --use-lmdb");
    return nullptr;
}

}  // extern "C"
