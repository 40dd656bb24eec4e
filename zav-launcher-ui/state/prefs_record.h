#pragma once

// The player's preferences as the launcher holds them: the one `Prefs`, with
// its file functions.
#include "zav-launcher-ui/config/prefs.h"
