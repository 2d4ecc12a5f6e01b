// Runs the image file itself, as the firmware would, on an emulated x86-64
// processor (Unicorn): loaded at a base other than its preferred one, each
// section mapped with its own permissions, entered with the Microsoft x64
// convention. Its port and register accesses reach the simulated chipset,
// its firmware calls the simulated firmware, so a scenario gives an Outcome
// comparable with the host build's.
//
// The run is strict: any access outside what the image may touch, any
// instruction it has no business executing, any firmware call with a
// misaligned stack and any callee-saved register not preserved for the
// firmware stops it with a one-line reason.
#ifndef IMAGE_EMULATOR_H_
#define IMAGE_EMULATOR_H_

#include <cstdint>
#include <string>

#include "PeFile.h"
#include "Simulation/Scenarios.h"

struct ImageRun {
  Outcome      Result;
  std::string  Failure;          // empty when every run returned cleanly
  uint64_t     Instructions = 0; // executed, all runs
  uint64_t     StackBytes   = 0; // deepest stack use of any run, return address included
};

ImageRun RunImage (const PeFile &Image, const Scenario &Case);

#endif
