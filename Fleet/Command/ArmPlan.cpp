#include "ArmPlan.h"

std::string
PlanArm (const BootState &State, const LauncherStart &Start, ArmPlan &Plan)
{
  std::optional<uint16_t>  Reused;

  Plan = ArmPlan ();
  // Ours and usable: active, starting this launcher on this partition the
  // same way, and named as the firmware names entries. Any other of ours is
  // stale.
  for (const BootEntry &Candidate : State.Entries) {
    if (!State.IsOurs (Candidate)) {
      continue;
    }

    if (!Reused && (Candidate.Option->Attributes & LOAD_OPTION_ACTIVE) != 0 && Candidate.Option->FilePathList == Start.FilePath &&
        Candidate.Option->OptionalData == Start.OptionalData &&
        Candidate.Name == BootVariableName (Candidate.Number)) {
      Reused = Candidate.Number;
    } else {
      Plan.Stale.push_back (Candidate.Number);
    }
  }

  if (!Reused) {
    Reused = State.FreeNumber ();
    Plan.NewEntry = true;
  }

  if (!Reused) {
    return "no boot entry number is free";
  }

  // At the end of BootOrder: some firmware deletes entries that are not in
  // it, and BootNext with them. "armed" keeps it from ever looping there.
  Plan.Entry   = *Reused;
  Plan.Order   = State.OrderWith (Plan.Stale, Plan.Entry);
  Plan.Foreign = State.ForeignNext ();
  if (State.NextNumber && *State.NextNumber != Plan.Entry) {
    Plan.ReplacedNext = State.NextNumber;
  }

  return "";
}
