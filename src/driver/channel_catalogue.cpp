/*
 * Builds the fixed catalogue of channels and the maker name as 20-byte name fields padded with NUL
 * bytes, and looks an entry up by index. LookupChannel returns either a reference into the
 * catalogue or, for any index outside 0 to 18, a reference to a static entry with no name and the
 * triple 0, -1, 0, so bring-up and the info record never read past the array.
 */
#include "src/driver/channel_catalogue.h"

#include <string_view>

namespace morvantis {
namespace {

// Copies at most 19 characters, so the last byte always stays NUL: "LAPcan(II) C1 S1" (16
// characters) is followed by 4 NUL bytes, and longer text is cut.
constexpr NameField ToNameField(std::string_view text)
{
    NameField field{};
    for (std::size_t i = 0; i < text.size() && i + 1 < field.size(); ++i) {
        field[i] = text[i];
    }
    return field;
}

} // namespace

// Hardware types: 1 virtual, 2 LAPcan(II), 48 Leaf-USB, 11 USBcan,
// 42 USBcan II, 9 PCIcan, 40 PCIcan II. "C<n>" is hardware channel n-1,
// "S<n>" hardware index n-1.
const std::array<ChannelEntry, kChannelCount> kChannelCatalogue = {{
    {ToNameField("Virtual C1"), 1, 0, 0},       {ToNameField("Virtual C2"), 1, 0, 1},
    {ToNameField("LAPcan(II) C1 S1"), 2, 0, 0}, {ToNameField("LAPcan(II) C2 S1"), 2, 0, 1},
    {ToNameField("LAPcan(II) C1 S2"), 2, 1, 0}, {ToNameField("LAPcan(II) C2 S2"), 2, 1, 1},
    {ToNameField("Leaf-USB"), 48, 0, 0},        {ToNameField("USBcan C1"), 11, 0, 0},
    {ToNameField("USBcan C2"), 11, 0, 1},       {ToNameField("USBcan II C1"), 42, 0, 0},
    {ToNameField("USBcan II C2"), 42, 0, 1},    {ToNameField("PCIcan C1"), 9, 0, 0},
    {ToNameField("PCIcan C2"), 9, 0, 1},        {ToNameField("PCIcan C3"), 9, 0, 2},
    {ToNameField("PCIcan C4"), 9, 0, 3},        {ToNameField("PCIcan II C1"), 40, 0, 0},
    {ToNameField("PCIcan II C2"), 40, 0, 1},    {ToNameField("PCIcan II C3"), 40, 0, 2},
    {ToNameField("PCIcan II C4"), 40, 0, 3},
}};

const NameField kHardwareMaker = ToNameField("Kvaser");

const ChannelEntry& LookupChannel(std::int32_t index)
{
    // Static, so the reference it returns stays valid after the call.
    static constexpr ChannelEntry kNoChannel{NameField{}, 0, -1, 0};
    // Unsigned, so that every negative index is outside too.
    if (static_cast<std::uint32_t>(index) >= kChannelCatalogue.size()) {
        return kNoChannel;
    }
    return kChannelCatalogue[static_cast<std::size_t>(index)];
}

} // namespace morvantis
