#include "src/api/dll_entry.h"

#include "src/settings/settings_file.h"
#include "src/state/library_state.h"

extern "C" int MORVANTIS_ENTRY_CALL DllEntryPoint(void* module, std::uint32_t reason,
                                                  void* /*reserved*/)
{
    if (reason == kProcessAttach) {
        morvantis::LibraryState& state = morvantis::libraryState;
        state.moduleHandle = module;
        // Keys the file lacks keep the settings a fresh load starts with.
        state.settings = morvantis::LoadSettings(morvantis::kSettingsFileName, state.settings);
    }
    return 1;
}
