// Errors as a node's controller reports them (SocketCAN's error frames),
// and the bounded queue in which they wait for the node to read them.
#pragma once

#include "socketcand/error_frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bus {

// An error as one node saw it: SocketCAN's error frame (its data[6] and
// data[7] the node's TEC and REC, at most 255), and when (bus time).
struct ErrorRecord {
    socketcand::ErrorFrame frame;
    std::int64_t micros = 0;
};

// A node's error records waiting to be read, each with its place among the
// bus's frames. When full, the newest are dropped and counted. Its room is
// taken only once a record comes, so a node that never asks costs nothing.
class ErrorQueue {
public:
    static constexpr std::size_t kCapacity = 256;
    struct Entry {
        ErrorRecord record;
        std::uint64_t position = 0; // frames carried before it
    };

    bool empty() const { return count_ == 0; }
    std::uint64_t lost() const { return lost_; }
    void push(const ErrorRecord& record, std::uint64_t position)
    {
        if (count_ == kCapacity) {
            ++lost_;
            return;
        }
        if (!entries_) {
            entries_ = std::make_unique<std::array<Entry, kCapacity>>();
        }
        (*entries_)[(head_ + count_) % kCapacity] = Entry{record, position};
        ++count_;
    }
    // Only when not empty.
    const Entry& front() const { return (*entries_)[head_]; }
    void pop()
    {
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    // Forgets what waits; with `release`, gives its room back too.
    void clear(bool release)
    {
        head_ = 0;
        count_ = 0;
        if (release) {
            entries_.reset();
        }
    }

private:
    std::unique_ptr<std::array<Entry, kCapacity>> entries_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t lost_ = 0;
};

} // namespace bus
