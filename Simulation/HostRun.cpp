#include "HostRun.h"

#include "Library/UefiApplicationEntryPoint.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

Outcome
RunOnHost (const Scenario &Case)
{
  SimulatedFirmware        Firmware;
  std::vector<EFI_STATUS>  Status;

  Prepare (Case, gChipset, Firmware);
  for (int Run = 0; Run < Case.Runs; Run++) {
    ResetSupportLibraryGlobals ();    // a freshly loaded image starts with empty globals
    Status.push_back (ModuleEntryPoint (Case.Firmware.NoImageHandle ? nullptr : Firmware.ImageHandle (),
                                         Case.Firmware.NoSystemTable ? nullptr : &Firmware.SystemTable));
  }
  ResetSupportLibraryGlobals ();

  return Observe (Status, gChipset, Firmware);
}

