// The flat-file engine: one file per object under a root directory, record-locked while
// held, rewritten in place under cover of a sidecar so that no crash can damage it.
#include <Fendralix/Array.h>
#include <Fendralix/Db.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Io.h>
#include <Fendralix/Json.h>
#include <Fendralix/Log.h>
#include <Fendralix/Memory.h>
#include <Fendralix/Stream.h>
#include <Fendralix/Util.h>

#include "internal/Db.hpp"
#include "internal/DbTesting.hpp"
#include "internal/Format.hpp"
#include "internal/Mutex.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using fendralix::internal::DbFault;
using fendralix::internal::DbRefInit;
using fendralix::internal::DbStep;
using fendralix::internal::MutexGuard;

namespace {

constexpr std::string_view kObjectSuffix = ".json";
constexpr std::string_view kStagingSuffix = ".tmp";  // a sidecar being written
constexpr std::string_view kSidecarSuffix = ".new";  // a committed sidecar
static_assert(kStagingSuffix.size() == kSidecarSuffix.size());
constexpr size_t kSidecarExtra = kSidecarSuffix.size();
constexpr int kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0666;  // as fopen makes files, less the umask
constexpr char kNewObject[] = "{}";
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

// Writes all size bytes at offset (or at the file position when offset is negative),
// completing short writes. False with errno on failure.
bool WriteAll(int fd, const char *data, size_t size, off_t offset, DbStep step)
{
    Fault fault = Reach(step);
    size_t limit = fault.armed ? size / 2 : size;
    size_t done = 0;
    while (done < limit) {
        ssize_t n = offset < 0 ? write(fd, data + done, limit - done)
                               : pwrite(fd, data + done, limit - done,
                                        offset + static_cast<off_t>(done));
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

int Sync(int fd, DbStep step)
{
    if (Injected(step) != 0) {
        return -1;
    }
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

int Truncate(int fd, off_t length, DbStep step)
{
    if (Injected(step) != 0) {
        return -1;
    }
    int result;
    do {
        result = ftruncate(fd, length);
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
            *end++ = *c == '.' ? '-' : *c == '/' ? '_' : *c;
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
    char *Release()
    {
        char *path = path_;
        path_ = nullptr;
        return path;
    }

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
    bool synced = Sync(fd, DbStep::kCreateSyncParents) == 0;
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

// ---- Texts in memory -------------------------------------------------------------------

// A growable block that an Io writes into.
struct TextBuffer {
    char *data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    TextBuffer() = default;
    ~TextBuffer() { FX_FREE(data); }
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
};

ssize_t TextWrite(void *cookie, const void *bytes, size_t size)
{
    auto *text = static_cast<TextBuffer *>(cookie);
    if (size > text->capacity - text->size) {
        size_t capacity = text->capacity ? text->capacity : 4096;
        while (capacity - text->size < size) {
            if (capacity > SIZE_MAX / 2) {
                errno = ENOMEM;
                return -1;
            }
            capacity *= 2;
        }
        auto *grown = static_cast<char *>(FX_REALLOC(text->data, capacity));
        if (!grown) {
            errno = ENOMEM;
            return -1;
        }
        text->data = grown;
        text->capacity = capacity;
    }
    memcpy(text->data + text->size, bytes, size);
    text->size += size;
    return static_cast<ssize_t>(size);
}

// Encodes tree compactly into text; false (ENOMEM) when memory runs out.
bool EncodeInto(HashMap *tree, TextBuffer &text)
{
    Io *io = IoCreate(&text, IoFunctions{nullptr, TextWrite, nullptr, nullptr});
    if (!io) {
        return false;
    }
    Stream *stream = StreamIo(io);
    if (!stream) {
        IoClose(io);
        return false;
    }
    bool encoded = JsonEncode(tree, stream, -1) >= 0 && StreamFlush(stream) == 0 &&
                   !StreamError(stream);
    StreamClose(stream);
    if (!encoded) {
        errno = ENOMEM;
    }
    return encoded;
}

struct TextReader {
    const char *data;
    size_t size;
    size_t position;
};

ssize_t TextRead(void *cookie, void *out, size_t size)
{
    auto *reader = static_cast<TextReader *>(cookie);
    size_t count = reader->size - reader->position;
    if (count > size) {
        count = size;
    }
    memcpy(out, reader->data + reader->position, count);
    reader->position += count;
    return static_cast<ssize_t>(count);
}

// The object that is exactly the given text, nothing before or after it; null otherwise.
HashMap *DecodeExactly(const char *data, size_t size)
{
    TextReader reader{data, size, 0};
    Io *io = IoCreate(&reader, IoFunctions{TextRead, nullptr, nullptr, nullptr});
    if (!io) {
        return nullptr;
    }
    Stream *stream = StreamIo(io);
    if (!stream) {
        IoClose(io);
        return nullptr;
    }
    HashMap *tree = JsonDecode(stream);
    if (tree && StreamGetc(stream) != -1) {
        JsonFree(tree);
        tree = nullptr;
    }
    StreamClose(stream);
    return tree;
}

// Reads a whole regular file; false with errno on failure.
bool ReadWhole(int fd, TextBuffer &text)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    size_t expected = static_cast<size_t>(info.st_size);
    text.data = static_cast<char *>(FX_ALLOC(expected + 1));
    if (!text.data) {
        errno = ENOMEM;
        return false;
    }
    text.capacity = expected + 1;
    while (text.size < text.capacity) {
        ssize_t n = read(fd, text.data + text.size, text.capacity - text.size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        text.size += static_cast<size_t>(n);
    }
    errno = EFBIG;  // it grew while being read: not a sidecar at rest
    return false;
}

// ---- Sidecars --------------------------------------------------------------------------
//
// A sidecar is a header line "<inode> <length>\n" naming the object file it was made for
// and the length of the text that follows, then that text: the object's new content.

// Formats the header for an object file and a text length; returns its length.
int SidecarHeader(char (&out)[64], ino_t inode, size_t length)
{
    return fendralix::internal::FormatC(out, sizeof(out), "%llu %zu\n",
                                        static_cast<unsigned long long>(inode), length);
}

// Parses a decimal number ended by stop at *at, advancing past stop.
bool ParseNumber(const char *&at, const char *end, char stop, uint64_t &value)
{
    value = 0;
    const char *start = at;
    for (; at < end && *at >= '0' && *at <= '9'; at++) {
        unsigned digit = static_cast<unsigned>(*at - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (at == start || at == end || *at != stop) {
        return false;
    }
    at++;
    return true;
}

// The text of a sidecar that is whole and was made for the object file of inode: its
// header names that inode and the exact length of what follows. (The sidecar is fsynced
// before it gets its name, so a whole one is exactly what its unlock wrote.)
bool SidecarText(const TextBuffer &sidecar, ino_t inode, std::string_view &text)
{
    const char *at = sidecar.data;
    const char *end = sidecar.data + sidecar.size;
    uint64_t madeFor = 0;
    uint64_t length = 0;
    if (!ParseNumber(at, end, ' ', madeFor) || !ParseNumber(at, end, '\n', length) ||
        madeFor != static_cast<uint64_t>(inode) || length != static_cast<uint64_t>(end - at)) {
        return false;
    }
    text = std::string_view(at, static_cast<size_t>(length));
    return true;
}

enum class Recovery { kNothing, kCompleted, kFailed };

// Run by a new holder of an object's record lock: removes an uncommitted sidecar, and
// completes the rewrite a committed one describes, or discards it when it does not belong
// to this file or is not whole. The completed tree goes to *tree (null when it cannot be
// decoded: the file then says what it holds).
Recovery Recover(int directory, const char *fileName, int fd, ino_t inode, HashMap **tree)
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
    TextBuffer content;
    bool read = ReadWhole(sidecarFd, content);
    int error = errno;
    close(sidecarFd);
    std::string_view text;
    if (!read && error != EINVAL) {
        return Recovery::kFailed;  // it stays for a holder that can read it
    }
    if (!read || !SidecarText(content, inode, text)) {
        unlinkat(directory, sidecar, 0);
        return Recovery::kNothing;
    }
    if (!WriteAll(fd, text.data(), text.size(), 0, DbStep::kRecoverWrite) ||
        Truncate(fd, static_cast<off_t>(text.size()), DbStep::kRecoverTruncate) != 0 ||
        Sync(fd, DbStep::kRecoverSync) != 0) {
        return Recovery::kFailed;
    }
    // Should this fail, the sidecar stays as whole as before and the next holder writes the
    // same text again.
    unlinkat(directory, sidecar, 0);
    *tree = DecodeExactly(text.data(), text.size());
    return Recovery::kCompleted;
}

// ---- References ------------------------------------------------------------------------

// The handle's mutex, held from construction; released at the end of the scope unless the
// new reference keeps it.
class HandleHold {
public:
    explicit HandleHold(Db *db) : db_(db) { pthread_mutex_lock(&db_->lock); }
    ~HandleHold()
    {
        if (db_) {
            pthread_mutex_unlock(&db_->lock);
        }
    }
    HandleHold(const HandleHold &) = delete;
    HandleHold &operator=(const HandleHold &) = delete;

    void KeepForReference() { db_ = nullptr; }

private:
    Db *db_;
};

// What a reference is made of before it exists; whatever is left in it is released.
struct Parts {
    char *path = nullptr;
    int directory = -1;
    int fd = -1;
    Stream *stream = nullptr;  // owns fd once set
    HashMap *tree = nullptr;
    Array *name = nullptr;
    DbRef *ref = nullptr;

    Parts() = default;
    ~Parts()
    {
        FX_FREE(ref);
        JsonFree(tree);
        StringArrayFree(name);
        if (stream) {
            StreamClose(stream);
        } else if (fd >= 0) {
            close(fd);
        }
        if (directory >= 0) {
            close(directory);
        }
        FX_FREE(path);
    }
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;

    // Makes the record, a copy of the components and the stream over fd: everything
    // Finish needs. False when memory runs out.
    bool Prepare(const Array *components)
    {
        ref = static_cast<DbRef *>(FX_ALLOC(sizeof(DbRef)));
        name = ArrayCreate();
        if (!ref || !name) {
            return false;
        }
        for (size_t i = 0; i < ArraySize(components); i++) {
            if (!StringArrayAppend(name, static_cast<const char *>(ArrayGet(components, i)))) {
                return false;
            }
        }
        stream = StreamFd(fd);
        return stream != nullptr;
    }

    // The prepared reference, which takes everything over.
    DbRef *Finish(Db *db, int intent, const struct stat &info)
    {
        DbRefInit(db, ref);
        ref->intent = intent;
        ref->timestamp = Millis(info.st_mtim);
        ref->json = tree;
        ref->name = name;
        ref->stream = stream;
        ref->descriptor = fd;
        ref->holdsHandle = true;
        ref->path = path;
        ref->directory = directory;
        ref->fileName = FileName(path);
        DbRef *finished = ref;
        ref = nullptr;
        tree = nullptr;
        name = nullptr;
        stream = nullptr;
        fd = -1;
        directory = -1;
        path = nullptr;
        return finished;
    }
};

// Closes the object file, which releases the record lock, and its directory. Returns 0, or
// the errno of a failed close of the object file (its descriptor is gone all the same).
int CloseFiles(DbRef *ref)
{
    int error = Injected(DbStep::kObjectClose) == 0 ? 0 : errno;
    if (StreamClose(ref->stream) != 0 && error == 0) {
        error = errno;
    }
    close(ref->directory);
    return error;
}

void FreeReference(DbRef *ref)
{
    JsonFree(ref->json);
    StringArrayFree(ref->name);
    FX_FREE(ref->path);
    FX_FREE(ref);
}

// Ends an operation on a reference: gives back the count of the handle's mutex the
// operation took, and the reference's own when it still holds one.
void ReleaseHandle(Db *db, DbRef *ref)
{
    if (ref->holdsHandle) {
        ref->holdsHandle = false;
        pthread_mutex_unlock(&db->lock);
    }
    pthread_mutex_unlock(&db->lock);
}

const char *ErrorText(int error, char (&buffer)[128])
{
    return strerror_r(error, buffer, sizeof(buffer));
}

// ---- Operations ------------------------------------------------------------------------

DbRef *FlatLock(Db *db, int intent, Array *name)
{
    if (!db || !name) {
        return nullptr;
    }
    HandleHold hold(db);
    if (ArraySize(name) == 0) {
        errno = EISDIR;  // the root, a directory, cannot be opened for writing
        return nullptr;
    }
    Parts parts;
    parts.path = BuildPath(static_cast<const char *>(db->backend), name, PathKind::kObject);
    if (!parts.path) {
        return nullptr;
    }
    char *fileName = FileName(parts.path);
    parts.directory = OpenDirectory(parts.path, fileName);
    if (parts.directory < 0) {
        return nullptr;
    }
    parts.fd = openat(parts.directory, fileName, O_RDWR | O_CLOEXEC | O_NOCTTY);
    struct stat info;
    if (parts.fd < 0 || fstat(parts.fd, &info) != 0) {
        return nullptr;
    }
    // Anything but a regular file (a FIFO, say) could hang the decoder.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    if (!LockRecord(parts.fd)) {
        return nullptr;
    }
    Recovery recovery = Recover(parts.directory, fileName, parts.fd, info.st_ino, &parts.tree);
    if (recovery == Recovery::kFailed || !parts.Prepare(name)) {
        return nullptr;
    }
    if (recovery == Recovery::kCompleted && fstat(parts.fd, &info) != 0) {
        return nullptr;
    }
    if (!parts.tree) {
        parts.tree = JsonDecode(parts.stream);
        if (!parts.tree) {
            return nullptr;
        }
    }
    hold.KeepForReference();
    return parts.Finish(db, intent, info);
}

// A fresh name for the temporary file of a new object: ".create-<pid>-<n>.tmp". No mapped
// component contains ".", so it can never be an object's or a collection's name.
void CreateName(char (&out)[64])
{
    static std::atomic<uint64_t> sequence{0};
    fendralix::internal::FormatC(out, sizeof(out), ".create-%ld-%llu.tmp",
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
    if (ArraySize(name) == 0) {
        errno = EEXIST;  // the root
        return nullptr;
    }
    Parts parts;
    parts.path = BuildPath(static_cast<const char *>(db->backend), name, PathKind::kObject);
    if (!parts.path) {
        return nullptr;
    }
    char *fileName = FileName(parts.path);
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
    bool ready = LockRecord(parts.fd) &&
                 WriteAll(parts.fd, kNewObject, sizeof(kNewObject) - 1, 0, DbStep::kCreateWrite) &&
                 Sync(parts.fd, DbStep::kCreateSync) == 0 && fstat(parts.fd, &info) == 0;
    if (ready) {
        parts.tree = HashMapCreate();
        ready = parts.tree && parts.Prepare(name);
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
    if (Sync(parts.directory, DbStep::kCreateSyncDirectory) != 0) {
        error = errno;
        unlinkat(parts.directory, fileName, 0);
        errno = error;
        return nullptr;
    }
    hold.KeepForReference();
    return parts.Finish(db, 1, info);
}

// Where an unlock failed: the step, for the message, and errno.
struct WriteFailure {
    const char *step = nullptr;
    int error = 0;
};

// Writes the reference's tree back as described in Db.h. Returns the failure, if any.
WriteFailure WriteBack(DbRef *ref)
{
    auto failed = [](const char *step) { return WriteFailure{step, errno}; };
    struct stat info;
    if (fstat(ref->descriptor, &info) != 0) {
        return failed("examining the object file");
    }
    if (info.st_nlink == 0) {
        return {};  // deleted while locked: there is nothing left to write to
    }
    TextBuffer text;
    if (!EncodeInto(ref->json, text)) {
        return failed("encoding the object");
    }
    char staging[NAME_MAX + 1];
    char sidecar[NAME_MAX + 1];
    if (!SidecarName(ref->fileName, kStagingSuffix, staging) ||
        !SidecarName(ref->fileName, kSidecarSuffix, sidecar)) {
        return failed("naming the sidecar");
    }
    char header[64];
    int headerLength = SidecarHeader(header, info.st_ino, text.size);
    if (Injected(DbStep::kStagingOpen) != 0) {
        return failed("creating the sidecar");
    }
    int fd = openat(ref->directory, staging, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    info.st_mode & 0777);
    if (fd < 0) {
        return failed("creating the sidecar");
    }
    bool written = WriteAll(fd, header, static_cast<size_t>(headerLength), -1, DbStep::kStagingWrite) &&
                   WriteAll(fd, text.data, text.size, -1, DbStep::kStagingWrite);
    if (!written || Sync(fd, DbStep::kStagingSync) != 0) {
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
    // sidecar and completes the rewrite, so no failure removes it (an earlier failed unlock
    // may have left the object file half-written, with only the sidecar to complete it).
    // Until the sidecar's name is durable, the object file must not change.
    if (Sync(ref->directory, DbStep::kCommitSync) != 0) {
        return failed("syncing the directory");
    }
    if (!WriteAll(ref->descriptor, text.data, text.size, 0, DbStep::kObjectWrite)) {
        return failed("writing the object file");
    }
    if (Truncate(ref->descriptor, static_cast<off_t>(text.size), DbStep::kObjectTruncate) != 0) {
        WriteFailure failure = failed("truncating the object file");
        char reason[128];
        Log(LOG_ERR, "Failed to truncate file on disk.");
        Log(LOG_ERR, "Error on fd %d: %s", ref->descriptor, ErrorText(failure.error, reason));
        return failure;
    }
    if (Sync(ref->descriptor, DbStep::kObjectSync) != 0) {
        return failed("syncing the object file");
    }
    if (Injected(DbStep::kSidecarRemove) != 0 || unlinkat(ref->directory, sidecar, 0) != 0) {
        return failed("removing the sidecar");
    }
    return {};
}

int FlatUnlock(Db *db, DbRef *ref)
{
    if (!db || !ref) {
        return 0;
    }
    pthread_mutex_lock(&db->lock);
    WriteFailure failure = WriteBack(ref);
    char reason[128];
    if (failure.step) {
        Log(LOG_ERR, "DbUnlock(): Unable to write %s back: %s failed: %s", ref->path, failure.step,
            ErrorText(failure.error, reason));
        ReleaseHandle(db, ref);
        return 0;
    }
    // The content is durable: a failing close can no longer lose it, and the descriptor and
    // its record lock are gone either way, so it is told but does not fail the unlock.
    if (int error = CloseFiles(ref)) {
        Log(LOG_ERR, "DbUnlock(): Unable to close %s: %s", ref->path, ErrorText(error, reason));
    }
    ReleaseHandle(db, ref);
    FreeReference(ref);
    return 1;
}

void FlatDiscard(Db *db, DbRef *ref)
{
    if (!db || !ref) {
        return;
    }
    pthread_mutex_lock(&db->lock);
    CloseFiles(ref);
    ReleaseHandle(db, ref);
    FreeReference(ref);
}

Array *FlatList(Db *db, Array *name)
{
    if (!db || !name) {
        return nullptr;
    }
    MutexGuard guard(db->lock);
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
    MutexGuard guard(db->lock);
    OwnedPath path(BuildPath(static_cast<const char *>(db->backend), name, PathKind::kObject));
    return path.Get() && UtilLastModified(path.Get()) != 0;
}

int FlatRemove(Db *db, Array *name)
{
    if (!db || !name) {
        return 0;
    }
    MutexGuard guard(db->lock);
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
    if (!fendralix::internal::DbInit(db)) {
        FX_FREE(db);
        return nullptr;
    }
    db->operations = {FlatLock, FlatCreate, FlatList, FlatUnlock, FlatRemove, FlatExists, nullptr,
                      FlatDiscard};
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
