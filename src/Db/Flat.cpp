// The flat-file engine: one file per object under a root directory, record-locked while
// held, rewritten in place under cover of a sidecar kept beside it, so that no crash can
// damage it. Built on DbBackend.h and the other public headers alone.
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
#include <sys/xattr.h>
#include <unistd.h>

using fendralix::engine::Decode;
using fendralix::engine::Encode;
using fendralix::engine::HandleHold;
using fendralix::engine::HandleLock;
using fendralix::engine::KeepErrno;
using fendralix::engine::LogError;
using fendralix::engine::MapNameByte;
using fendralix::engine::ReleaseHandle;
using fendralix::engine::Shown;
using fendralix::engine::Text;
using fendralix::internal::DbFault;
using fendralix::internal::DbStep;

namespace {

constexpr std::string_view kObjectSuffix = ".json";
constexpr std::string_view kSidecarSuffix = ".new";
// Where an earlier layout wrote each sidecar before renaming it: never committed, so a file
// of this name that a crash left is removed.
constexpr std::string_view kStagingSuffix = ".tmp";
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
    std::atomic<void (*)(void *)> call{nullptr};
    std::atomic<void *> argument{nullptr};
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
    if (fault.kind == DbFault::kCall) {
        if (auto *call = faultPlan.call.load()) {
            call(faultPlan.argument.load());
        }
        return {};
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

// Writes all of bytes at offset, completing short writes. False with errno on failure.
bool WriteAll(int fd, std::string_view bytes, off_t offset, DbStep step)
{
    Fault fault = Reach(step);
    size_t limit = fault.armed ? bytes.size() / 2 : bytes.size();
    size_t done = 0;
    while (done < limit) {
        const char *from = bytes.data() + done;
        ssize_t n = pwrite(fd, from, limit - done, offset + static_cast<off_t>(done));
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
        errno = ENOMEM;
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
    ~OwnedPath()
    {
        KeepErrno kept;
        FX_FREE(path_);
    }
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

// What a path that leads nowhere tells the caller: a component on the way that is no
// directory means that there is no such object or collection either.
int Missing(int error) { return error == ENOTDIR ? ENOENT : error; }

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

// How many bytes a and b have in common at their starts (at their ends, for the suffix), up
// to count. Whole blocks go to memcmp, which compares them far faster than a byte loop.
constexpr size_t kCompareBlock = 256;

size_t CommonPrefix(const char *a, const char *b, size_t count)
{
    size_t same = 0;
    while (count - same >= kCompareBlock && memcmp(a + same, b + same, kCompareBlock) == 0) {
        same += kCompareBlock;
    }
    while (same < count && a[same] == b[same]) {
        same++;
    }
    return same;
}

size_t CommonSuffix(const char *aEnd, const char *bEnd, size_t count)
{
    size_t same = 0;
    while (count - same >= kCompareBlock &&
           memcmp(aEnd - same - kCompareBlock, bEnd - same - kCompareBlock, kCompareBlock) == 0) {
        same += kCompareBlock;
    }
    while (same < count && *(aEnd - same - 1) == *(bEnd - same - 1)) {
        same++;
    }
    return same;
}

// ---- Sidecars --------------------------------------------------------------------------
//
// An object that has been written back has a sidecar beside it, "<file>.new", made once and
// then kept: rewriting it in place costs one flush, where making and removing a file for each
// rewrite cost two more (its directory's, and the removal's). Between rewrites it is empty,
// which says that the object file durably holds all that was committed through it, and costs
// no data block; its extended attribute "user.fendralix.named", when it holds the object
// file's inode number, says that the sidecar's name, and with it the object's in the same
// directory, is known to be durable too. Where a file system keeps no such attributes, an
// idle sidecar holds a mark instead (as every idle sidecar did in an earlier layout):
//
//     idle <inode> <named>\n
//
// inode naming the object file and named 1 or 0. Whatever follows the mark's line is left
// from a longer record and means nothing. To rewrite the object, the sidecar takes a record
// instead, cut to its length: a header line
//
//     <inode> <length> <offset> <digest>\n
//
// then the bytes the file gets from offset on. The file's bytes before offset stay; so do
// those after offset plus the bytes given, unless these reach length; the file is then cut
// to length. inode names the file it was made for, and digest (16 hexadecimal digits) is the
// digest of the whole new text, so that a record is applied only to the very text it was
// made from, and one torn by a crash, or mixed with the mark or the record it was written
// over, is never applied at all. Records keep the form "<file>.new" had when every rewrite
// made it afresh, so that what a crash left in a store written that way is completed as
// ever, and a build of the library that wrote it so completes a record of this one.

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

// The record of a rewrite: its header line, then its bytes. False (ENOMEM) when memory runs
// out.
bool FormatRecord(const Rewrite &rewrite, Text &out)
{
    char header[96];
    int length = snprintf(header, sizeof(header), "%llu %zu %zu %016llx\n",
                          static_cast<unsigned long long>(rewrite.inode), rewrite.length,
                          rewrite.offset, static_cast<unsigned long long>(rewrite.digest));
    return out.Reserve(static_cast<size_t>(length) + rewrite.bytes.size()) &&
           out.Append({header, static_cast<size_t>(length)}) && out.Append(rewrite.bytes);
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

bool ParseRecord(std::string_view content, Rewrite &rewrite)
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

constexpr std::string_view kIdleWord = "idle ";
constexpr size_t kIdleMarkMax = 48;  // "idle ", 20 digits, " 1\n", and room to spare

struct IdleMark {
    uint64_t inode = 0;
    bool named = false;
};

// Whether head begins with an idle mark.
bool ParseIdle(std::string_view head, IdleMark &mark)
{
    if (!head.starts_with(kIdleWord)) {
        return false;
    }
    head.remove_prefix(kIdleWord.size());
    if (!ParseNumber(head, 10, ' ', mark.inode) || head.size() < 2 ||
        (head[0] != '0' && head[0] != '1') || head[1] != '\n') {
        return false;
    }
    mark.named = head[0] == '1';
    return true;
}

// The rewrite that turns old into text: from the first byte that differs, to the last one
// when the length stays, else to the end.
Rewrite Plan(std::string_view old, std::string_view text, uint64_t inode)
{
    Rewrite rewrite;
    rewrite.inode = inode;
    rewrite.length = text.size();
    rewrite.digest = Digest(text);
    rewrite.offset = CommonPrefix(old.data(), text.data(), std::min(old.size(), text.size()));
    size_t end = text.size();
    if (old.size() == text.size()) {
        end -= CommonSuffix(old.data() + old.size(), text.data() + text.size(), end - rewrite.offset);
    }
    rewrite.bytes = text.substr(rewrite.offset, end - rewrite.offset);
    return rewrite;
}

bool ApplyToFile(int fd, const Rewrite &rewrite, DbStep write, DbStep truncate)
{
    return WriteAll(fd, rewrite.bytes, static_cast<off_t>(rewrite.offset), write) &&
           Truncate(fd, rewrite.length, truncate) == 0;
}

// The sidecar, as a holder of its object keeps it open from lock to unlock.
struct Sidecar {
    int fd = -1;            // -1: the object has none (yet)
    bool writable = false;  // else it is someone else's, to be replaced by one of our own
    bool named = false;     // its name (and the object's) known to be durable
    bool marked = false;    // its attribute known to say so
};

constexpr const char *kNamedAttribute = "user.fendralix.named";

// Whether the sidecar's attribute names the object file inode.
bool NamedFor(int fd, uint64_t inode)
{
    char value[24];
    ssize_t length = fgetxattr(fd, kNamedAttribute, value, sizeof(value) - 1);
    if (length <= 0) {
        return false;
    }
    value[length] = '\0';
    char *end = nullptr;
    return strtoull(value, &end, 10) == inode && *end == '\0';
}

// Marks the sidecar idle: the object file inode holds what the sidecar committed, durably.
// Not synced, nor needed to be: should the mark be lost, the record it replaces is found
// already applied, and applying it again changes nothing. False when it could not be
// made, which loses nothing for the same reason.
bool MarkIdle(Sidecar &sidecar, uint64_t inode)
{
    if (sidecar.fd < 0 || !sidecar.writable || Truncate(sidecar.fd, 0, DbStep::kSidecarIdle) != 0) {
        return false;
    }
    char number[24];
    snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(inode));
    if (sidecar.named != sidecar.marked) {
        int result = sidecar.named ? fsetxattr(sidecar.fd, kNamedAttribute, number,
                                               strlen(number), 0)
                                   : fremovexattr(sidecar.fd, kNamedAttribute);
        sidecar.marked = sidecar.named && result == 0;
        if (result != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP) && sidecar.named) {
            char mark[kIdleMarkMax];
            int length = snprintf(mark, sizeof(mark), "%s%s 1\n", kIdleWord.data(), number);
            return WriteAll(sidecar.fd, {mark, static_cast<size_t>(length)}, 0,
                            DbStep::kSidecarIdle);
        }
    }
    return true;
}

// Reads up to size bytes at offset; the count read, or -1 with errno.
ssize_t ReadAt(int fd, char *out, size_t size, off_t offset)
{
    ssize_t n;
    do {
        n = pread(fd, out, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

enum class Recovery { kNothing, kCompleted, kFailed };

// A descriptor closed at the end of the scope (keeping errno) unless released.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            int error = errno;
            close(fd_);
            errno = error;
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Run by a new holder of an object's record lock, with the file's text read. An idle
// sidecar of this file is kept open in sidecar for the unlock. A record is applied when it
// is whole and was made from this text (text then becomes the new text), and the sidecar is
// kept and marked idle; anything else was never committed, or belongs to some other file,
// and is removed.
Recovery Recover(int directory, const char *fileName, int fd, ino_t inode, Text &text,
                 Sidecar &sidecar)
{
    char name[NAME_MAX + 1];
    char staging[NAME_MAX + 1];
    if (!SidecarName(fileName, kSidecarSuffix, name) ||
        !SidecarName(fileName, kStagingSuffix, staging)) {
        return Recovery::kNothing;  // no sidecar of it can exist
    }
    // Non-blocking, so that a FIFO in the sidecar's place cannot hang the open.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int opened = openat(directory, name, O_RDWR | kFlags);
    bool writable = opened >= 0;
    if (!writable && errno == EACCES) {
        opened = openat(directory, name, O_RDONLY | kFlags);  // read it now, replace it later
    }
    // Anything but a regular file is no sidecar of ours, and holds nothing a rewrite committed.
    struct stat info;
    bool foreign = opened < 0 ? errno == ELOOP || errno == EISDIR || errno == ENXIO
                              : fstat(opened, &info) == 0 && !S_ISREG(info.st_mode);
    if (opened < 0 && errno != ENOENT && !foreign) {
        return Recovery::kFailed;
    }
    Descriptor found(opened);
    if (opened >= 0 && !foreign) {
        char head[kIdleMarkMax];
        ssize_t length = ReadAt(opened, head, sizeof(head), 0);
        if (length < 0) {
            return Recovery::kFailed;
        }
        if (length == 0) {
            bool named = NamedFor(opened, inode);
            sidecar = {found.Release(), writable, named, named};
            return Recovery::kNothing;  // as every rewrite leaves it
        }
        IdleMark mark;
        if (ParseIdle({head, static_cast<size_t>(length)}, mark) && mark.inode == inode) {
            sidecar = {found.Release(), writable, mark.named, false};
            return Recovery::kNothing;  // as a rewrite leaves it where attributes are not kept
        }
    }
    // What a crash left, or an earlier layout, whose sidecar still being written never
    // committed anything.
    unlinkat(directory, staging, 0);
    if (opened < 0 || foreign) {
        if (foreign) {
            unlinkat(directory, name, 0);
        }
        return Recovery::kNothing;
    }
    Text content;
    if (!ReadWhole(opened, content)) {
        return Recovery::kFailed;  // it stays for a holder that can read it
    }
    Rewrite rewrite;
    Text completed;
    bool fits = ParseRecord(content.View(), rewrite) && rewrite.inode == inode;
    errno = 0;
    if (fits && !rewrite.Apply(text.View(), completed)) {
        if (errno == ENOMEM) {
            return Recovery::kFailed;
        }
        fits = false;
    }
    if (!fits) {
        unlinkat(directory, name, 0);
        return Recovery::kNothing;
    }
    if (!ApplyToFile(fd, rewrite, DbStep::kRecoverWrite, DbStep::kRecoverTruncate) ||
        Sync(fd, DbStep::kRecoverSync, Durable::kData) != 0) {
        return Recovery::kFailed;
    }
    // Whether this sidecar's name is durable is not known: the next rewrite makes sure.
    sidecar = {found.Release(), writable, false, true};  // true: any attribute goes
    MarkIdle(sidecar, inode);
    text.Swap(completed);
    return Recovery::kCompleted;
}

// ---- References ------------------------------------------------------------------------

// A reference of this engine: the record the core knows, then what the engine keeps.
struct FlatRef {
    DbRef base;
    // The object file's path (for messages), the directory holding it and the file's name
    // within it (for the sidecar).
    char *path;
    int directory;
    const char *fileName;  // points into path
    // The object's text as read at lock time: an unlock rewrites only what differs.
    char *stored;
    size_t storedSize;
    Sidecar sidecar;
};

FlatRef *AsFlat(DbRef *ref) { return reinterpret_cast<FlatRef *>(ref); }

// What a reference is made of before it exists; whatever is left in it is released.
struct Parts {
    char *path = nullptr;
    int directory = -1;
    int fd = -1;
    Sidecar sidecar;
    Text text;  // the object file's content
    HashMap *tree = nullptr;
    Array *name = nullptr;
    FlatRef *ref = nullptr;

    Parts() = default;
    ~Parts()
    {
        KeepErrno kept;
        FX_FREE(ref);
        JsonFree(tree);
        StringArrayFree(name);
        for (int open : {fd, sidecar.fd, directory}) {
            if (open >= 0) {
                close(open);
            }
        }
        FX_FREE(path);
    }
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;

    // Builds the object file's path of a name; the empty name (the root itself, which is
    // no object) is refused with EINVAL. Returns the path's last component, or null.
    char *StartWith(const Db *db, const Array *components)
    {
        if (ArraySize(components) == 0) {
            errno = EINVAL;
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
            errno = ENOMEM;
            return false;
        }
        for (size_t i = 0; i < ArraySize(components); i++) {
            if (!StringArrayAppend(name, static_cast<const char *>(ArrayGet(components, i)))) {
                errno = ENOMEM;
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
        ref->sidecar = sidecar;
        DbRef *finished = &ref->base;
        ref = nullptr;
        tree = nullptr;
        name = nullptr;
        fd = -1;
        sidecar = {};
        directory = -1;
        path = nullptr;
        return finished;
    }
};

// Closes the object file, which releases the record lock, its sidecar and its directory.
// Returns 0, or the errno of a failed close of the object file (its descriptor is gone all
// the same).
int CloseFiles(FlatRef *ref)
{
    int error = Close(ref->base.descriptor, DbStep::kObjectClose) == 0 ? 0 : errno;
    if (ref->sidecar.fd >= 0) {
        close(ref->sidecar.fd);
    }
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
    char *fileName = parts.StartWith(db, name);
    if (!fileName) {
        return nullptr;
    }
    parts.directory = OpenDirectory(parts.path, fileName);
    if (parts.directory < 0) {
        errno = Missing(errno);
        return nullptr;
    }
    struct stat info;
    // The file may lose its name between its opening and its lock (its holder deleted it
    // with DbDeleteRef, or someone with DbDelete): a lock of it would hold what nobody else
    // sees, and its unlock would write nowhere, so the name is opened again.
    for (int attempt = 0;; attempt++) {
        parts.fd = openat(parts.directory, fileName, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (parts.fd < 0) {
            // A directory in the object's place holds no object.
            errno = errno == EISDIR ? EILSEQ : Missing(errno);
            return nullptr;
        }
        if (fstat(parts.fd, &info) != 0) {
            return nullptr;
        }
        // Nor does anything but a regular file (a FIFO, say), which could hang the reading.
        if (!S_ISREG(info.st_mode)) {
            errno = EILSEQ;
            return nullptr;
        }
        Reach(DbStep::kLockOpened);
        if (!LockRecord(parts.fd)) {
            // Held: by another reference, or by another program's classic lock.
            errno = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
            return nullptr;
        }
        if (fstat(parts.fd, &info) != 0) {
            return nullptr;
        }
        if (info.st_nlink > 0) {
            break;
        }
        close(parts.fd);
        parts.fd = -1;
        if (attempt + 1 == kCreateAttempts) {
            errno = EWOULDBLOCK;  // deleted and made again under every try: others hold it
            return nullptr;
        }
    }
    if (!ReadWhole(parts.fd, parts.text)) {
        return nullptr;
    }
    Recovery recovery =
        Recover(parts.directory, fileName, parts.fd, info.st_ino, parts.text, parts.sidecar);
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

// Makes a new, empty sidecar named name in directory, with the permissions mode gives
// (whatever the umask, so that whoever may write the object may also use its sidecar).
// -1 with errno on failure.
int MakeSidecar(int directory, const char *name, DbStep step, mode_t mode)
{
    if (Injected(step) != 0) {
        return -1;
    }
    int fd = openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    mode & 0777);
    if (fd >= 0) {
        fchmod(fd, mode & 0777);  // at worst the umask's permissions, which this user can use
    }
    return fd;
}

DbRef *FlatCreate(Db *db, Array *name)
{
    if (!db || !name) {
        return nullptr;
    }
    HandleHold hold(db);
    Parts parts;
    char *fileName = parts.StartWith(db, name);
    if (!fileName) {
        return nullptr;
    }
    char staging[NAME_MAX + 1];
    char sidecar[NAME_MAX + 1];
    // Refuse what could be created but never rewritten: its sidecar's name must fit too.
    if (strlen(parts.path) + kSidecarExtra >= PATH_MAX ||
        !SidecarName(fileName, kStagingSuffix, staging) ||
        !SidecarName(fileName, kSidecarSuffix, sidecar)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (struct stat existing; stat(parts.path, &existing) == 0) {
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
        if (!parts.tree) {
            errno = ENOMEM;
        }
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
    // before the name becomes durable, and the new object's own sidecar is made, so that one
    // sync makes both names durable. Nobody else can use them meanwhile, since the new file
    // is record-locked from birth. Without a sidecar (say, no inode was left for it) the
    // object is whole all the same, and its first rewrite makes one.
    unlinkat(parts.directory, staging, 0);
    unlinkat(parts.directory, sidecar, 0);
    parts.sidecar.fd = MakeSidecar(parts.directory, sidecar, DbStep::kCreateSidecar, info.st_mode);
    parts.sidecar.writable = parts.sidecar.fd >= 0;
    if (Sync(parts.directory, DbStep::kCreateSyncDirectory, Durable::kDirectory) != 0) {
        error = errno;
        unlinkat(parts.directory, fileName, 0);
        if (parts.sidecar.writable) {
            unlinkat(parts.directory, sidecar, 0);
        }
        errno = error;
        return nullptr;
    }
    parts.sidecar.named = parts.sidecar.writable;
    MarkIdle(parts.sidecar, info.st_ino);
    DbRef *ref = parts.Finish(db, 1, info);
    hold.KeepFor(ref);
    return ref;
}

// Where an unlock failed: the step, for the message, and errno.
struct WriteFailure {
    const char *step = nullptr;
    int error = 0;
};

WriteFailure Failed(const char *step) { return WriteFailure{step, errno}; }

// Cuts the object file to length, telling a failure in the log's words for it.
WriteFailure CutObject(FlatRef *ref, size_t length)
{
    if (Truncate(ref->base.descriptor, length, DbStep::kObjectTruncate) == 0) {
        return {};
    }
    WriteFailure failure = Failed("truncating the object file");
    char reason[128];
    Log(LOG_ERR, "Failed to truncate file on disk.");
    Log(LOG_ERR, "Error on fd %d: %s", ref->base.descriptor, ErrorText(failure.error, reason));
    return failure;
}

// A sidecar this reference may write, under a durable name; its length goes to length. On
// failure, the step that failed.
const char *ReadySidecar(FlatRef *ref, mode_t mode, size_t &length)
{
    Sidecar &sidecar = ref->sidecar;
    struct stat info;
    if (sidecar.fd >= 0 && fstat(sidecar.fd, &info) != 0) {
        return "examining the sidecar";
    }
    // One that a program heedless of the record lock removed meanwhile would hide the record.
    if (sidecar.fd >= 0 && info.st_nlink == 0) {
        close(sidecar.fd);
        sidecar = {};
    }
    length = sidecar.fd >= 0 ? static_cast<size_t>(info.st_size) : 0;
    if (sidecar.fd < 0 || !sidecar.writable) {
        char name[NAME_MAX + 1];
        char staging[NAME_MAX + 1];
        if (!SidecarName(ref->fileName, kSidecarSuffix, name) ||
            !SidecarName(ref->fileName, kStagingSuffix, staging)) {
            return "naming the sidecar";
        }
        if (sidecar.fd >= 0) {
            // Someone else's, which this process may only read: one of its own replaces it.
            close(sidecar.fd);
            sidecar = {};
            if (unlinkat(ref->directory, name, 0) != 0) {
                return "replacing the sidecar";
            }
        }
        unlinkat(ref->directory, staging, 0);  // of an earlier layout, never committed
        int fd = MakeSidecar(ref->directory, name, DbStep::kSidecarOpen, mode);
        if (fd < 0) {
            return "creating the sidecar";
        }
        sidecar = {fd, true, false, false};
        length = 0;
    }
    // A record must never be committed under a name that a power loss could take away.
    if (!sidecar.named) {
        if (Sync(ref->directory, DbStep::kSidecarNameSync, Durable::kDirectory) != 0) {
            return "syncing the directory";
        }
        sidecar.named = true;
    }
    return nullptr;
}

// Writes record over the sidecar (of length bytes), cut to its length, and syncs it: the
// commit. On failure the sidecar is emptied, or else goes, with what of the record it holds,
// so that the old content stays.
const char *CommitRecord(FlatRef *ref, std::string_view record, size_t length)
{
    Sidecar &sidecar = ref->sidecar;
    const char *step = nullptr;
    bool whole = false;
    if (!WriteAll(sidecar.fd, record, 0, DbStep::kSidecarWrite)) {
        step = "writing the sidecar";
    } else if (length > record.size() &&
               Truncate(sidecar.fd, record.size(), DbStep::kSidecarTruncate) != 0) {
        step = "truncating the sidecar";
    } else if (Sync(sidecar.fd, DbStep::kSidecarSync, Durable::kData) == 0) {
        return nullptr;
    } else {
        step = "syncing the sidecar";
        whole = true;
    }
    int error = errno;
    // A record written in part was never committed, and the sidecar is idle again once cut
    // (giving back the room it took, when the disk is full).
    if (!whole && ftruncate(sidecar.fd, 0) == 0) {
        errno = error;
        return step;
    }
    char name[NAME_MAX + 1];
    close(sidecar.fd);
    sidecar = {};
    if (SidecarName(ref->fileName, kSidecarSuffix, name) &&
        unlinkat(ref->directory, name, 0) == 0 && whole) {
        // A sync that failed may have written the whole record all the same: its removal is
        // made durable too, or a power loss could bring it back to be applied.
        fsync(ref->directory);
    }
    errno = error;
    return step;
}

// Makes sure that the object file can grow from size to text's length without running out
// of room once the rewrite is committed: a full disk or quota is met here, before anything
// is. The blocks are allocated past the file's end (its length and content stay), or, where
// the file system cannot do that, the new text's bytes past the end are written, which
// readers ignore and the rewrite covers. On failure the file is cut back to size, which
// releases whatever was allocated.
bool ReserveRoom(int fd, std::string_view text, size_t size)
{
    if (text.size() <= size) {
        return true;
    }
    int result = Injected(DbStep::kObjectReserve);
    if (result == 0) {
        do {
            result = fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                               static_cast<off_t>(text.size() - size));
        } while (result != 0 && errno == EINTR);
    }
    if (result == 0 || ((errno == EOPNOTSUPP || errno == ENOSYS) &&
                        WriteAll(fd, text.substr(size), static_cast<off_t>(size),
                                 DbStep::kObjectExtend))) {
        return true;
    }
    int error = errno;
    (void)!ftruncate(fd, static_cast<off_t>(size));
    errno = error;
    return false;
}

// Writes the reference's tree back as Db.h describes. Returns the failure, if any; one after
// the commit (committed set) has been logged and leaves the record for the next holder.
WriteFailure WriteBack(FlatRef *ref, bool &committed)
{
    committed = false;
    int fd = ref->base.descriptor;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return Failed("examining the object file");
    }
    if (info.st_nlink == 0) {
        return {};  // deleted while locked: there is nothing left to write to
    }
    std::string_view stored(ref->stored, ref->storedSize);
    // Room for a text the size of the stored one and some, so that encoding it grows no block.
    Text text;
    if (!text.Reserve(stored.size() + stored.size() / 8 + 1) || !Encode(ref->base.json, text)) {
        return Failed("encoding the object");
    }
    if (stored == text.View()) {
        // Nothing to rewrite: the file only shows that it was written back, and its content
        // is made durable in case whoever wrote it last did not.
        if (futimens(fd, nullptr) != 0) {
            return Failed("touching the object file");
        }
        if (Sync(fd, DbStep::kObjectSync, Durable::kData) != 0) {
            return Failed("syncing the object file");
        }
        return {};
    }
    Rewrite rewrite = Plan(stored, text.View(), info.st_ino);
    Text record;
    if (!FormatRecord(rewrite, record)) {
        return Failed("encoding the object");
    }
    size_t sidecarLength = 0;
    if (const char *step = ReadySidecar(ref, info.st_mode, sidecarLength)) {
        return Failed(step);
    }
    auto size = static_cast<size_t>(info.st_size);
    if (!ReserveRoom(fd, text.View(), size)) {
        return Failed("reserving room for the object file");
    }
    if (const char *step = CommitRecord(ref, record.View(), sidecarLength)) {
        WriteFailure failure = Failed(step);
        if (text.Size() > size) {
            (void)!ftruncate(fd, static_cast<off_t>(size));  // what was reserved goes
        }
        return failure;
    }
    // From here the new content is committed: whatever fails now, the next holder completes
    // the rewrite from the sidecar.
    committed = true;
    if (!WriteAll(fd, rewrite.bytes, static_cast<off_t>(rewrite.offset), DbStep::kObjectWrite)) {
        return Failed("writing the object file");
    }
    if (size != rewrite.length) {
        if (WriteFailure failure = CutObject(ref, rewrite.length); failure.step) {
            return failure;
        }
    }
    if (Sync(fd, DbStep::kObjectSync, Durable::kData) != 0) {
        return Failed("syncing the object file");
    }
    MarkIdle(ref->sidecar, info.st_ino);
    return {};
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

// Removes the held object's sidecars and then its file, while the record lock is still on
// it: nobody has locked or written it since its holder read it. Returns the failure, if any;
// removed says whether the object is gone (it may also have been gone already).
WriteFailure RemoveHeld(FlatRef *ref, bool &removed)
{
    removed = false;
    struct stat held;
    struct stat named;
    if (fstat(ref->base.descriptor, &held) != 0) {
        return Failed("examining the object file");
    }
    bool unnamed = fstatat(ref->directory, ref->fileName, &named, AT_SYMLINK_NOFOLLOW) != 0;
    if (unnamed && errno != ENOENT) {
        return Failed("examining the object's name");
    }
    // A DbDelete, which takes no lock, removed it meanwhile; the name, and the sidecars' with
    // it, may be another object's by now.
    if (unnamed || held.st_nlink == 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
        removed = true;
        return {};
    }
    // The sidecars go first, while the object file keeps its name, so that no new object of
    // the name can have made one yet. A held object's sidecar is idle (its lock completed any
    // record, and a failed unlock commits none), so nothing is lost should the file stay.
    for (std::string_view suffix : {kStagingSuffix, kSidecarSuffix}) {
        char name[NAME_MAX + 1];
        if (SidecarName(ref->fileName, suffix, name) &&
            (Injected(DbStep::kRemoveSidecar) != 0 || unlinkat(ref->directory, name, 0) != 0) &&
            errno != ENOENT) {
            return Failed("removing the sidecar");
        }
    }
    if (Injected(DbStep::kRemoveObject) != 0 || unlinkat(ref->directory, ref->fileName, 0) != 0) {
        return Failed("removing the object file");
    }
    removed = true;
    if (Sync(ref->directory, DbStep::kRemoveSync, Durable::kDirectory) != 0) {
        return Failed("syncing the directory");
    }
    return {};
}

// Ends a held reference by work, its write back or its removal, which sets stands once what
// it did takes effect whatever fails after. A failure before that fails the call, and the
// reference stays for a retry or a discard; one after it does not, since the caller must not
// be told of a failure whose effect stands: both are told by tell (reference, failure,
// stands). Otherwise the files are closed and the reference released: 1.
template <typename Work, typename Tell>
int End(Db *db, DbRef *base, const char *caller, Work work, Tell tell)
{
    if (!db || !base) {
        return 0;
    }
    FlatRef *ref = AsFlat(base);
    pthread_mutex_lock(&db->lock);
    bool stands = false;
    WriteFailure failure = work(ref, stands);
    if (failure.step) {
        tell(ref, failure, stands);
    }
    if (failure.step && !stands) {
        ReleaseHandle(db, base);
        errno = failure.error;
        return 0;
    }
    // What was done is durable: a failing close can no longer undo it, and the descriptor and
    // its record lock are gone either way, so it is told but does not fail the call.
    if (int error = CloseFiles(ref)) {
        char reason[128];
        Log(LOG_ERR, "%s(): Unable to close %s: %s", caller, Shown(ref->path).Text(),
            ErrorText(error, reason));
    }
    ReleaseHandle(db, base);
    FreeReference(ref);
    return 1;
}

int FlatUnlock(Db *db, DbRef *base)
{
    return End(db, base, "DbUnlock", WriteBack,
               [](FlatRef *ref, const WriteFailure &failure, bool committed) {
                   char reason[128];
                   if (!committed) {
                       Log(LOG_ERR, "DbUnlock(): Unable to write %s back: %s failed: %s",
                           Shown(ref->path).Text(), failure.step,
                           ErrorText(failure.error, reason));
                   } else {
                       Log(LOG_ERR, "DbUnlock(): Unable to complete the rewrite of %s: %s "
                                    "failed: %s; it is committed, and the next DbLock completes it",
                           Shown(ref->path).Text(), failure.step,
                           ErrorText(failure.error, reason));
                   }
               });
}

int FlatRemoveRef(Db *db, DbRef *base)
{
    return End(db, base, "DbDeleteRef", RemoveHeld,
               [](FlatRef *ref, const WriteFailure &failure, bool removed) {
                   char reason[128];
                   if (!removed) {
                       Log(LOG_ERR, "DbDeleteRef(): Unable to delete %s: %s failed: %s",
                           Shown(ref->path).Text(), failure.step,
                           ErrorText(failure.error, reason));
                   } else {
                       Log(LOG_ERR, "DbDeleteRef(): Unable to make the removal of %s durable: "
                                    "%s failed: %s",
                           Shown(ref->path).Text(), failure.step,
                           ErrorText(failure.error, reason));
                   }
               });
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
        errno = Missing(errno);
        return nullptr;
    }
    // A listing is whole or not at all: a failing read gives null, never a shorter list.
    int error = ENOMEM;
    Array *list = ArrayCreate();
    while (list) {
        errno = 0;
        dirent *entry = readdir(directory);
        if (!entry) {
            if (errno != 0) {
                error = errno;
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
    if (!list) {
        errno = error;
    }
    return list;
}

// Whether path exists; 0 with errno (ENOENT when it does not) otherwise.
int PathExists(const char *path)
{
    struct stat info;
    if (stat(path, &info) == 0) {
        return 1;
    }
    errno = Missing(errno);
    return 0;
}

int FlatExists(Db *db, Array *name)
{
    if (!db || !name) {
        return 0;
    }
    HandleLock guard(db);
    OwnedPath path(BuildPath(static_cast<const char *>(db->backend), name, PathKind::kObject));
    return path.Get() && PathExists(path.Get());
}

int FlatRemove(Db *db, Array *name)
{
    if (!db || !name) {
        return 0;
    }
    HandleLock guard(db);
    OwnedPath path(BuildPath(static_cast<const char *>(db->backend), name, PathKind::kObject,
                             kSidecarExtra));
    if (!path.Get() || !PathExists(path.Get()) || remove(path.Get()) != 0) {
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
    faultPlan.call.store(nullptr);
}

bool DbFaultDelivered() { return faultPlan.delivered.load(); }

void DbFaultCall(void (*function)(void *), void *argument)
{
    faultPlan.argument.store(argument);
    faultPlan.call.store(function);
}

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
        errno = ENOMEM;
        return nullptr;
    }
    DbInit(db);
    db->operations = {FlatLock, FlatCreate, FlatList, FlatUnlock, FlatRemove, FlatExists, nullptr};
    db->discard = FlatDiscard;
    db->removeRef = FlatRemoveRef;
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
