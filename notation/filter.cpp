/*
 * Parses candump's "BUS,FILTER,..." argument into a bus name and a list of CanFilter, and tests
 * frames against such a list. Passes rebuilds SocketCAN's raw identifier, with the kind in the top
 * bits, so a filter's mask can select by kind as well as by bits.
 */
#include "notation/filter.h"

#include "notation/can_text.h"

namespace notation {
namespace {

// SocketCAN's marks in a raw identifier.
constexpr std::uint32_t kExtendedFlag = 0x80000000u;
// Bit 30; only Passes sets it, since a filter's ID text cannot mark a remote frame.
constexpr std::uint32_t kRemoteFlag = 0x40000000u;

} // namespace

std::optional<BusFilters> ParseBusFilters(std::string_view text, std::string& error)
{
    BusFilters result;
    // Without a comma the whole text is the bus name and no filters follow.
    const std::size_t comma = text.find(',');
    result.bus = std::string(text.substr(0, comma));
    if (result.bus.empty()) {
        error = "no bus name before the filters";
        return std::nullopt;
    }
    std::string_view rest =
        comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // The loop runs only when a comma was found and ends at the last item; an empty item, as after
    // a trailing comma, fails as a bad filter.
    while (comma != std::string_view::npos) {
        const std::size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        const std::size_t at = item.find_first_of(":~");
        CanFilter filter;
        if (at == std::string_view::npos || !ParseHex(item.substr(0, at), 8, filter.id) ||
            !ParseHex(item.substr(at + 1), 8, filter.mask)) {
            error = "filter \"" + std::string(item) + "\" is not ID:MASK or ID~MASK in hex";
            return std::nullopt;
        }
        filter.inverted = item[at] == '~';
        // An ID written with exactly 8 digits is extended: "1ABCDEF0~1FFFFFFF" gets bit 31 in its
        // ID, while the mask is left alone, so it compares only the lower 29 bits and passes both
        // kinds.
        if (at == 8) {
            filter.id |= kExtendedFlag;
        }
        result.filters.push_back(filter);
        if (next == std::string_view::npos) {
            break;
        }
        rest = rest.substr(next + 1);
    }
    return result;
}

bool Passes(const std::vector<CanFilter>& filters, const Frame& frame)
{
    if (filters.empty()) {
        return true;
    }
    const std::uint32_t id =
        frame.id | (frame.extended ? kExtendedFlag : 0) | (frame.remote ? kRemoteFlag : 0);
    for (const CanFilter& filter : filters) {
        const bool equal = (id & filter.mask) == (filter.id & filter.mask);
        // ID:MASK passes on a match and ID~MASK on a mismatch; the first filter that passes
        // decides.
        if (equal != filter.inverted) {
            return true;
        }
    }
    return false;
}

} // namespace notation
