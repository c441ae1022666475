// The lists the setup dialog shows, as an application's user sees them: the
// native test of the dialog's logic and the Windows test of the real dialog
// expect the same entries.
#pragma once

#include <string>
#include <vector>

namespace morvantis::expected {

inline const std::vector<std::string> kChannelNames = {
    "Virtual C1",       "Virtual C2",   "LAPcan(II) C1 S1", "LAPcan(II) C2 S1", "LAPcan(II) C1 S2",
    "LAPcan(II) C2 S2", "Leaf-USB",     "USBcan C1",        "USBcan C2",        "USBcan II C1",
    "USBcan II C2",     "PCIcan C1",    "PCIcan C2",        "PCIcan C3",        "PCIcan C4",
    "PCIcan II C1",     "PCIcan II C2", "PCIcan II C3",     "PCIcan II C4"};

inline const std::vector<std::string> kBitrates = {"10",  "20",  "40",  "50",  "100",
                                                   "125", "250", "500", "1000"};

} // namespace morvantis::expected
