/*
 * Buffers candump -L lines in a 64 KiB vector and writes them to a file opened for appending, on
 * flush() and from the destructor. add() flushes first when the free space could not hold the
 * longest line for this bus name, so a line never straddles two buffers. A failed write drops the
 * rest of the buffer, counts its lines in lost_ and keeps the first errno for trouble().
 */
#include "bus/log.h"

#include "bus/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace bus {

Log::Log(const std::string& path) : fd_(OpenAppending(path)), path_(path), buffer_(1 << 16)
{
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), path);
    }
}

Log::~Log()
{
    flush();
    CloseFile(fd_);
}

void Log::add(const Record& record, const std::string& bus)
{
    if (buffer_.size() - used_ < notation::MaxLogLine(bus.size())) {
        flush();
    }
    used_ += notation::WriteLogLine(buffer_.data() + used_, record.micros, bus, record.frame);
}

void Log::flush()
{
    std::size_t done = 0;
    while (done < used_) {
        // WriteSome may write less than asked; the loop resumes from done until the buffer is out.
        const std::ptrdiff_t written = WriteSome(fd_, buffer_.data() + done, used_ - done);
        if (written < 0) {
            if (error_ == 0) {
                error_ = errno;
                std::fprintf(stderr, "morvantis-bus: cannot write the log %s: %s; lines are lost\n",
                             path_.c_str(), std::strerror(error_));
            }
            // Every line not wholly written, a cut one included.
            lost_ += static_cast<std::uint64_t>(
                std::count(buffer_.data() + done, buffer_.data() + used_, '\n'));
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    // Reset even after a failure, so the lost lines are discarded and never retried.
    used_ = 0;
}

std::string Log::trouble() const
{
    if (lost_ == 0) {
        return {};
    }
    return "log " + path_ + ": " + std::to_string(lost_) + " lines lost (" + std::strerror(error_) +
           ")";
}

} // namespace bus
