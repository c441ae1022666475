/*
 * Defines the one LibraryState instance, statically initialised from its members' defaults.
 */
#include "src/state/library_state.h"

namespace morvantis {

LibraryState libraryState;

} // namespace morvantis
