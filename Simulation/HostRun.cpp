#include "HostRun.h"

#include <csetjmp>

#include "Library/UefiApplicationEntryPoint.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

Outcome
RunOnHost (const Scenario &Case)
{
  SimulatedFirmware        Firmware;
  std::vector<EFI_STATUS>  Status;
  std::jmp_buf             Reset;

  // ResetSystem does not return: the run ends there, as the machine would.
  // Nothing between it and the entry point has anything to undo.
  Firmware.ResetHandler = [&Reset]() { std::longjmp (Reset, 1); };
  Prepare (Case, gChipset, Firmware);
  // So does an access the chipset does not answer, and it ends the scenario:
  // the emulator stops the image at the same access.
  gChipset.OnRefused = [&Reset]() { std::longjmp (Reset, 1); };
  for (int Run = 0; Run < Case.Runs && gChipset.Refused.empty (); Run++) {
    ResetSupportLibraryGlobals ();    // a freshly loaded image starts with empty globals
    if (setjmp (Reset) == 0) {
      Status.push_back (ModuleEntryPoint (Firmware.EntryImageHandle (), Firmware.EntrySystemTable ()));
    }
  }
  ResetSupportLibraryGlobals ();
  gChipset.OnRefused = nullptr;

  return Observe (Status, gChipset, Firmware);
}
