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
  for (int Run = 0; Run < Case.Runs; Run++) {
    ResetSupportLibraryGlobals ();    // a freshly loaded image starts with empty globals
    if (setjmp (Reset) == 0) {
      Status.push_back (ModuleEntryPoint (Firmware.PassImageHandle ? Firmware.ImageHandle () : nullptr,
                                           Firmware.PassSystemTable ? &Firmware.SystemTable : nullptr));
    }
  }
  ResetSupportLibraryGlobals ();

  return Observe (Status, gChipset, Firmware);
}
