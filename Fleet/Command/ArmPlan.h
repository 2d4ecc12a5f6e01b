// What arm will do to the boot manager, decided from what it read and
// nothing else: which entry starts the launcher, under which number, what
// BootOrder becomes and which entries of ours are stale.
#ifndef FLEET_ARM_PLAN_H_
#define FLEET_ARM_PLAN_H_

#include "BootManager.h"

struct ArmPlan {
  uint16_t                              Entry = 0;
  bool                                  NewEntry = false;   // Entry is to be made
  std::vector<uint16_t>                 Stale;              // other entries of ours: removed once armed
  std::optional<std::vector<uint16_t>>  Order;              // BootOrder to write; nothing: as it is
  std::optional<uint16_t>               Foreign;            // another tool's BootNext, which arm would replace
  std::optional<uint16_t>               ReplacedNext;       // a BootNext other than Entry, which arm replaces
};

// How the firmware starts the launcher: the file it loads on this machine's
// ESP (the launcher, or shim), and what the entry hands that file (shim's
// second stage: the launcher's path).
struct LauncherStart {
  Bytes  FilePath;
  Bytes  OptionalData;
};

// What stops the arming (no number is free), or empty.
std::string PlanArm (const BootState &State, const LauncherStart &Start, ArmPlan &Plan);

#endif
