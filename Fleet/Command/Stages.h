// The stages a recorded result can have, in the command's words: every
// stage of the contract has a row (a test holds the table to the contract).
#ifndef FLEET_STAGES_H_
#define FLEET_STAGES_H_

#include <cstdint>

struct StageWords {
  uint64_t    Stage;
  const char  *Name;     // for --json
  const char  *Who;      // whose status it is; nullptr: the launcher could not start the tool
};

// The row for Stage, or nullptr for a stage this command does not know.
const StageWords *FindStage (uint64_t Stage);

#endif
