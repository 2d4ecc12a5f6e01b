// A scenario run on the image file, as the host build runs it: the same
// chipset and firmware, each run a fresh load of the file.
#ifndef IMAGE_SCENARIOS_H_
#define IMAGE_SCENARIOS_H_

#include "Emulator/ImageEmulator.h"
#include "Simulation/Scenarios.h"

struct ImageScenarioRun {
  Outcome      Result;
  std::string  Failure;          // empty when every run ended cleanly
  uint64_t     Instructions = 0; // all runs
  uint64_t     StackBytes   = 0; // deepest of any run
};

ImageScenarioRun RunScenarioOnImage (const PeFile &Image, const Scenario &Case);

#endif
