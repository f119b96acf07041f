/*
 * Fills the shared windows once, during static initialization.
 */
#include "parallel/made_up_windows.h"

namespace disc {

// Const, yet linked externally through the header's extern.
const MadeUpWindows made_up_windows;

}  // namespace disc
