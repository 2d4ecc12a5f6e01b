// shim, the distribution's first stage under Secure Boot, names its own
// release in its file: "$Version: 16.1 $". From 16 on it verifies what its
// second stage loads with the firmware's LoadImage against the same keys
// (db and the MOKs), so that the launcher, started by shim, can start the
// tool; an older shim leaves that to the firmware, which trusts db alone.
#ifndef FLEET_SHIM_VERSION_H_
#define FLEET_SHIM_VERSION_H_

#include "Bytes.h"

#include <optional>
#include <string>

// The version text ("16.1"), or nothing when the file names none.
std::optional<std::string> ShimVersion (const Bytes &Image);

// Whether a shim of Version starts, for its second stage, images that only
// a MOK signed.
bool ShimLoadsForItsSecondStage (const std::string &Version);

#endif
