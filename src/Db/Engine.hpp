// What the storage engines share: the handle's lock as the engine contract of DbBackend.h
// has it, the mapping of name components, and object texts in memory. Built on the public
// headers alone, as the engines themselves are.
#pragma once

#include <Fendralix/DbBackend.h>
#include <Fendralix/HashMap.h>

#include <cerrno>
#include <cstddef>
#include <pthread.h>
#include <string_view>

namespace fendralix::engine {

// Restores errno at the end of a scope: cleanup (closing, freeing, logging) never changes
// the errno a failure leaves for the caller.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

private:
    int saved_;
};

// Log at LOG_ERR, keeping errno.
void LogError(const char *format, ...) FX_PRINTF(1, 2);

// The handle's lock for the length of a scope.
class HandleLock {
public:
    explicit HandleLock(Db *db) : db_(db) { pthread_mutex_lock(&db_->lock); }
    ~HandleLock() { pthread_mutex_unlock(&db_->lock); }
    HandleLock(const HandleLock &) = delete;
    HandleLock &operator=(const HandleLock &) = delete;

private:
    Db *db_;
};

// The handle's lock, taken by a lock or create: released at the end of the scope unless the
// new reference keeps it.
class HandleHold {
public:
    explicit HandleHold(Db *db) : db_(db) { pthread_mutex_lock(&db_->lock); }
    ~HandleHold()
    {
        KeepErrno kept;
        if (db_) {
            pthread_mutex_unlock(&db_->lock);
        }
    }
    HandleHold(const HandleHold &) = delete;
    HandleHold &operator=(const HandleHold &) = delete;

    // The new reference takes this count over.
    void KeepFor(DbRef *ref)
    {
        ref->holdsHandle = 1;
        db_ = nullptr;
    }

private:
    Db *db_;
};

// Ends an operation on a reference (an unlock, successful or not, or a discard), which took
// the handle's lock on entry: gives that count back, and the reference's own when it still
// holds one.
inline void ReleaseHandle(Db *db, DbRef *ref)
{
    if (ref->holdsHandle) {
        ref->holdsHandle = 0;
        pthread_mutex_unlock(&db->lock);
    }
    pthread_mutex_unlock(&db->lock);
}

// A byte of a name component as every engine stores it: "." is "-" and "/" is "_".
constexpr char MapNameByte(char c) { return c == '.' ? '-' : c == '/' ? '_' : c; }

// Copies text to out for a log line, with every control byte and "\" shown as \xNN, so that
// no name can forge or garble a line; out has room for kShownGrowth times the text's length,
// and one byte more. Returns the terminator's place.
constexpr size_t kShownGrowth = 4;
char *ShowForLog(const char *text, char *out);

// A text as ShowForLog shows it, in a block of its own for the length of a scope.
class Shown {
public:
    explicit Shown(const char *text);
    ~Shown();
    Shown(const Shown &) = delete;
    Shown &operator=(const Shown &) = delete;

    // The text shown, or a stand-in when memory ran out.
    const char *Text() const { return shown_ ? shown_ : "(an object)"; }

private:
    char *shown_;
};

// A growable tracked block of bytes.
class Text {
public:
    Text() = default;
    ~Text();
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;

    std::string_view View() const { return {data_, size_}; }
    const char *Data() const { return data_; }
    size_t Size() const { return size_; }

    // Room for at least more further bytes; false (ENOMEM) when memory runs out.
    bool Reserve(size_t more);
    // False (ENOMEM) when memory runs out.
    bool Append(std::string_view bytes);
    bool Append(char byte) { return Append(std::string_view(&byte, 1)); }

    char *End() { return data_ + size_; }
    size_t Room() const { return capacity_ - size_; }
    void Grow(size_t count) { size_ += count; }
    void Clear() { size_ = 0; }

    // Hands the block over (null when empty); the text is empty afterwards.
    char *Release(size_t *size);
    void Swap(Text &other);

private:
    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Encodes tree compactly, appending to text; false (ENOMEM) when memory runs out.
bool Encode(HashMap *tree, Text &text);
// The object at the start of bytes (whatever follows it is ignored), or null with errno:
// EILSEQ when the bytes hold no JSON object, ENOMEM when memory ran out on the way.
HashMap *Decode(std::string_view bytes);

}  // namespace fendralix::engine
