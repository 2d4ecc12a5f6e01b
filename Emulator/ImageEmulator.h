// Runs an image file itself, as the firmware would, on an emulated x86-64
// processor (Unicorn): loaded at a base other than its preferred one, each
// section mapped with its own permissions, entered with the Microsoft x64
// convention. Its port and register accesses reach the simulated chipset,
// its firmware calls the simulated firmware, so that what it does is
// comparable with what the host build of its sources does.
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
#include "Simulation/SimulatedChipset.h"
#include "Simulation/SimulatedFirmware.h"

struct ImageRun {
  EFI_STATUS   Status = EFI_SUCCESS;   // what the entry point returned
  bool         Reset  = false;         // it reset the machine instead of returning
  std::string  Failure;                // empty when the run ended cleanly
  uint64_t     Instructions = 0;
  uint64_t     StackBytes   = 0;       // deepest stack use, return address included
};

// One load and run of the image on the chipset and firmware as they are;
// both keep what it did.
ImageRun RunImage (const PeFile &Image, SimulatedChipset &Chipset, SimulatedFirmware &Firmware);

#endif
