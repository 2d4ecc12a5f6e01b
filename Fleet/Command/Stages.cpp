/*
 * Looks up a recorded stage number in a small constant table and, at compile time, ties the
 * contract's numbers to the launcher's.
 */
#include "Stages.h"

#include "Contract.h"

#include <algorithm>
#include <iterator>

namespace {

// Who becomes the subject of a sentence, as in "the tool failed".
constexpr StageWords  mStages[] = {
  { Contract::kStageReturned,     "returned",       "the tool" },
  { Contract::kStageNotStarted,   "not-started",    nullptr },
  { Contract::kStageSetFromLinux, "set-from-linux", "set" },
};

}  // namespace

const StageWords *
FindStage (uint64_t Stage)
{
  const StageWords  *Row = std::find_if (std::begin (mStages), std::end (mStages), [Stage](const StageWords &Each) { return Each.Stage == Stage; });

  return (Row == std::end (mStages)) ? nullptr : Row;
}

// The firmware side's definitions come last: they define the UEFI base types.
#include "Launcher/LauncherResult.h"

// The contract repeats these values, so a change on one side alone must stop the build.
static_assert (Contract::kResultBytes == sizeof (LAUNCHER_RESULT), "the result's layout is the launcher's");
static_assert (Contract::kStageReturned == LAUNCHER_TOOL_RETURNED && Contract::kStageNotStarted == LAUNCHER_TOOL_NOT_STARTED &&
               Contract::kStageSetFromLinux == LAUNCHER_SET_FROM_LINUX, "the tooling's stages are the launcher's");
