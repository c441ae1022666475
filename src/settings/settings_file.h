// The settings file: section "MORVANTIS" of an INI file holding the six
// persistent fields of the settings.
#pragma once

#include "src/state/library_state.h"

namespace morvantis {

// The library's settings file, in the current directory.
inline constexpr const char* kSettingsFileName = ".\\MORVANTIS.INI";

// The settings in `fileName`, each key the file lacks (or a file that cannot
// be read) taking its field from `defaults`. Nothing is reported.
CanSettings LoadSettings(const char* fileName, const CanSettings& defaults);

// Writes the six fields of `settings` into `fileName`. Nothing is reported:
// a file that cannot be written stays as it was.
void SaveSettings(const char* fileName, const CanSettings& settings);

} // namespace morvantis
