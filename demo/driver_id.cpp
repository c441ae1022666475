/*
 * Adds one to the split identifier, masked to its kind, and rejoins it: standard 7FF answers with
 * 000.
 */
#include "demo/driver_id.h"

#include "notation/can_text.h"

namespace demo {

std::uint32_t AnswerId(std::uint32_t id)
{
    const notation::SplitId split = notation::SplitDriverId(id);
    const std::uint32_t mask =
        split.extended ? notation::kExtendedIdMask : notation::kStandardIdMask;
    return notation::DriverId((split.id + 1) & mask, split.extended);
}

} // namespace demo
