#include "bus/frame_bits.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace bus {
namespace {

// Bits of a frame, most significant first, for the CRC and stuffing.
class Bits {
public:
    void add(std::uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            bits_[size_++] = static_cast<std::uint8_t>((value >> i) & 1);
        }
    }
    std::size_t size() const { return size_; }
    std::uint8_t operator[](std::size_t i) const { return bits_[i]; }

private:
    std::array<std::uint8_t, 160> bits_{};
    std::size_t size_ = 0;
};

std::uint32_t Crc15(const Bits& bits)
{
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const std::uint32_t next = bits[i] ^ ((crc >> 14) & 1);
        crc = (crc << 1) & 0x7FFF;
        if (next != 0) {
            crc ^= 0x4599;
        }
    }
    return crc;
}

} // namespace

unsigned FrameBits(const Frame& frame)
{
    Bits bits;
    bits.add(0, 1); // start of frame
    const std::uint32_t rtr = frame.remote ? 1 : 0;
    if (frame.extended) {
        bits.add(frame.id >> 18, 11);
        bits.add(1, 1); // substitute remote request
        bits.add(1, 1); // identifier extension
        bits.add(frame.id & 0x3FFFF, 18);
        bits.add(rtr, 1);
        bits.add(0, 2); // r1, r0
    } else {
        bits.add(frame.id, 11);
        bits.add(rtr, 1);
        bits.add(0, 1); // identifier extension
        bits.add(0, 1); // r0
    }
    bits.add(frame.length, 4);
    if (!frame.remote) {
        for (std::size_t i = 0; i < std::min<std::size_t>(frame.length, 8); ++i) {
            bits.add(frame.data[i], 8);
        }
    }
    bits.add(Crc15(bits), 15);
    // After five equal bits the sender puts in one of the other value,
    // which counts towards the next run.
    unsigned stuffed = 0;
    unsigned run = 0;
    std::uint8_t last = 2;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == last) {
            ++run;
        } else {
            last = bits[i];
            run = 1;
        }
        if (run == 5) {
            ++stuffed;
            last = static_cast<std::uint8_t>(last ^ 1);
            run = 1;
        }
    }
    // CRC delimiter, acknowledge slot and delimiter, end of frame,
    // intermission.
    return static_cast<unsigned>(bits.size()) + stuffed + 1 + 2 + 7 + 3;
}

unsigned FailedBits(const Frame& frame)
{
    // FrameBits counts 11 bits after the acknowledgement slot: its
    // delimiter, the end of frame and the intermission.
    return FrameBits(frame) - 11 + kErrorFlagBits + kIntermissionBits;
}

std::uint32_t ArbitrationKey(const Frame& frame)
{
    // The arbitration field as it goes on the wire, 0 dominant: the top 11
    // identifier bits, then RTR (standard) or SRR (extended, recessive),
    // then IDE, then the extended frame's 18 low bits and its RTR.
    const std::uint32_t rtr = frame.remote ? 1 : 0;
    if (frame.extended) {
        return (frame.id >> 18) << 21 | 1u << 20 | 1u << 19 | (frame.id & 0x3FFFF) << 1 | rtr;
    }
    return frame.id << 21 | rtr << 20;
}

} // namespace bus
