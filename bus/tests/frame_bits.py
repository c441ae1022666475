"""A classic CAN frame's length on the wire, worked out bit by bit, for the
tests that check the time a timed bus gives its frames."""


def frame_bits(ident, extended, remote, data):
    """A classic frame's length on the wire with its stuff bits, from start
    of frame to the end of the intermission."""
    def field(value, width):
        return format(value, f"0{width}b")
    rtr = "1" if remote else "0"
    if extended:
        bits = "0" + field(ident >> 18, 11) + "11" + field(ident & 0x3FFFF, 18) + rtr + "00"
    else:
        bits = "0" + field(ident, 11) + rtr + "00"
    bits += field(len(data), 4) + ("" if remote else "".join(field(b, 8) for b in data))
    crc = 0
    for bit in bits:
        crc = ((crc << 1) ^ (0x4599 if (int(bit) ^ (crc >> 14)) & 1 else 0)) & 0x7FFF
    bits += field(crc, 15)
    # Stuffing: after five equal bits one of the other value, which counts
    # towards the next run.
    stuffed, run, last = 0, 0, None
    for bit in bits:
        run = run + 1 if bit == last else 1
        last = bit
        if run == 5:
            stuffed += 1
            last = "1" if bit == "0" else "0"
            run = 1
    return len(bits) + stuffed + 1 + 2 + 7 + 3
