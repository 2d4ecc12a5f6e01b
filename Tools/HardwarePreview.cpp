// Shows, before anyone runs the tool on a board, exactly what it will do to
// the hardware: the product's own code, from its entry point down, run
// against a simulated chipset that records every access.
//
//   HardwarePreview [--nmi masked|unmasked] [--control 0xVALUE]
//
// --nmi      the NMI-mask bit of the value last written to port 0x70
// --control  the chipset general control register before the run
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Library/UefiApplicationEntryPoint.h"
#include "SimulatedChipset.h"
#include "SimulatedFirmware.h"

namespace {

constexpr uint8_t  kIndexBeforeRun = 0x0D;    // a typical last selection: RTC status register D

int
Usage (const char *Program)
{
  std::fprintf (stderr, "usage: %s [--nmi masked|unmasked] [--control 0xVALUE]\n", Program);
  return 2;
}

const char *
NmiState (const SimulatedChipset &Chipset)
{
  return Chipset.NmiMasked () ? "NMI masked" : "NMI unmasked";
}

}  // namespace

int
main (int Argc, char **Argv)
{
  bool      NmiMasked = false;
  uint32_t  Control   = 0;

  for (int Index = 1; Index < Argc; Index++) {
    std::string  Option = Argv[Index];
    if (Index + 1 >= Argc) {
      return Usage (Argv[0]);
    }

    std::string  Value = Argv[++Index];
    char         *End  = nullptr;
    if (Option == "--nmi" && (Value == "masked" || Value == "unmasked")) {
      NmiMasked = Value == "masked";
    } else if (Option == "--control") {
      unsigned long  Parsed = std::strtoul (Value.c_str (), &End, 0);
      if (End == Value.c_str () || *End != '\0' || Parsed > 0xFFFFFFFFUL) {
        return Usage (Argv[0]);
      }
      Control = static_cast<uint32_t>(Parsed);
    } else {
      return Usage (Argv[0]);
    }
  }

  gChipset                = SimulatedChipset ();
  gChipset.LowerIndex     = static_cast<uint8_t>((NmiMasked ? 0x80 : 0x00) | kIndexBeforeRun);
  gChipset.GeneralControl = Control;
  const auto  Before      = gChipset.Cmos;

  std::printf ("Before: port 0x70 last written 0x%02X (%s), control register 0x%08llX = 0x%08X\n\n",
               gChipset.LowerIndex, NmiState (gChipset), static_cast<unsigned long long>(kGeneralControlAddress), Control);

  SimulatedFirmware  Firmware;
  EFI_STATUS         Status = _ModuleEntryPoint (Firmware.ImageHandle (), &Firmware.SystemTable);

  std::printf ("Accesses, in order:\n");
  for (size_t Index = 0; Index < gChipset.Trace.size (); Index++) {
    std::printf ("  %2zu  %s\n", Index + 1, Describe (gChipset.Trace[Index]).c_str ());
  }

  std::printf ("\nCMOS bytes changed:\n");
  for (size_t Index = 0; Index < Before.size (); Index++) {
    if (Before[Index] != gChipset.Cmos[Index]) {
      std::printf ("  0x%02zX: 0x%02X -> 0x%02X\n", Index, Before[Index], gChipset.Cmos[Index]);
    }
  }

  std::string  Console = Firmware.ConOut.Ascii ();
  while (!Console.empty () && (Console.back () == '\n' || Console.back () == '\r')) {
    Console.pop_back ();
  }

  std::printf ("\nAfter: port 0x70 last written 0x%02X (%s), control register = 0x%08X\n",
               gChipset.LowerIndex, NmiState (gChipset), gChipset.GeneralControl);
  std::printf ("Console: %s\n", Console.c_str ());
  std::printf ("Status: 0x%llX%s\n", static_cast<unsigned long long>(Status), Status == EFI_SUCCESS ? " (EFI_SUCCESS)" : "");
  return Status == EFI_SUCCESS ? 0 : 1;
}
