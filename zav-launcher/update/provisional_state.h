#pragma once
// The update layer's view of the state document: the state module's record and
// its save.

#include "zav-launcher/state/state_document.h"
#include "zav-launcher/state/state_store.h"
