// Errors as a node's controller reports them (SocketCAN's error frames),
// and the bounded queue in which they wait for the node to read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bus {

// SocketCAN's error classes (can_id bits of an error frame) and the
// meanings of its data bytes, as the bus reports them.
inline constexpr std::uint32_t kErrorAck = 0x020;
inline constexpr std::uint32_t kErrorBusOff = 0x040;
inline constexpr std::uint32_t kErrorBusError = 0x080;
inline constexpr std::uint32_t kErrorRestarted = 0x100;
inline constexpr std::uint32_t kErrorController = 0x004;
inline constexpr std::uint32_t kErrorProtocol = 0x008;
// Set in the class of every record to a node that asked for its counters.
inline constexpr std::uint32_t kErrorCounters = 0x200;
// data[1], the controller's state.
inline constexpr std::uint8_t kCtrlRxWarning = 0x04;
inline constexpr std::uint8_t kCtrlTxWarning = 0x08;
inline constexpr std::uint8_t kCtrlRxPassive = 0x10;
inline constexpr std::uint8_t kCtrlTxPassive = 0x20;
inline constexpr std::uint8_t kCtrlActive = 0x40;
// data[2], the protocol violation; data[3], where in the frame.
inline constexpr std::uint8_t kProtBit = 0x01;
inline constexpr std::uint8_t kProtForm = 0x02;
inline constexpr std::uint8_t kProtTx = 0x80;
inline constexpr std::uint8_t kLocAck = 0x19;

// An error as one node saw it: SocketCAN's class and 8 data bytes (data[6]
// and data[7] the node's TEC and REC, at most 255), and when (bus time).
struct ErrorRecord {
    std::uint32_t errorClass = 0;
    std::array<std::uint8_t, 8> data{};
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
