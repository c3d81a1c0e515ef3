/*
 * Plays queued steps back through the four callbacks of an Io handle and logs what each call asked
 * for. Read and Write fill two separate queues; Open passes the object itself to IoCreate as the
 * cookie, and each static slot casts that cookie back to reach the queues and logs. A step has to
 * be queued before the call that should meet it, since a call that finds its queue empty gets a
 * default result.
 */
#include "support/ScriptedIo.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fendralix::test {

ScriptedIo &ScriptedIo::Read(IoStep step)
{
    reads_.push_back(std::move(step));
    return *this;
}

ScriptedIo &ScriptedIo::Write(IoStep step)
{
    writeSteps_.push_back(std::move(step));
    return *this;
}

ScriptedIo &ScriptedIo::ReadFails(int error, int n)
{
    for (int i = 0; i < n; i++) {
        Read(IoStep::Fail(error));
    }
    return *this;
}

Io *ScriptedIo::Open()
{
    closed = false;
    return IoCreate(this, IoFunctions{ReadSlot, WriteSlot, SeekSlot, CloseSlot});
}

std::string ScriptedIo::Written() const { return written_; }

ssize_t ScriptedIo::ReadSlot(void *cookie, void *buffer, size_t size)
{
    auto *script = static_cast<ScriptedIo *>(cookie);
    script->readSizes.push_back(size);
    if (script->reads_.empty()) {
        return 0;
    }
    // Taken by reference so that erasing the delivered bytes shortens the queued step itself: with
    // "hello" queued and a size of 3, this call gives "hel" and the next one finds "lo".
    IoStep &step = script->reads_.front();
    switch (step.kind) {
    case IoStep::Kind::kBytes: {
        size_t n = std::min(size, step.bytes.size());
        memcpy(buffer, step.bytes.data(), n);
        step.bytes.erase(0, n);
        if (step.bytes.empty()) {
            script->reads_.pop_front();
        }
        return static_cast<ssize_t>(n);
    }
    case IoStep::Kind::kError:
        errno = step.error;
        script->reads_.pop_front();
        return -1;
    default:
        script->reads_.pop_front();
        return 0;
    }
}

ssize_t ScriptedIo::WriteSlot(void *cookie, const void *buffer, size_t size)
{
    auto *script = static_cast<ScriptedIo *>(cookie);
    script->writes.emplace_back(static_cast<const char *>(buffer), size);
    size_t n = size;
    if (!script->writeSteps_.empty()) {
        // Take(4) against an offer of 10 bytes appends 4 and returns 4, while writes has logged
        // all 10; an error step appends nothing.
        IoStep step = script->writeSteps_.front();
        script->writeSteps_.pop_front();
        if (step.kind == IoStep::Kind::kError) {
            errno = step.error;
            return -1;
        }
        n = std::min(size, step.count);
    }
    script->written_.append(static_cast<const char *>(buffer), n);
    return static_cast<ssize_t>(n);
}

int64_t ScriptedIo::SeekSlot(void *cookie, int64_t offset, int whence)
{
    auto *script = static_cast<ScriptedIo *>(cookie);
    script->seeks.emplace_back(offset, whence);
    return script->seekResult;
}

int ScriptedIo::CloseSlot(void *cookie)
{
    auto *script = static_cast<ScriptedIo *>(cookie);
    script->closed = true;
    return script->closeResult;
}

}  // namespace fendralix::test
