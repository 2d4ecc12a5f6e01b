/*
 * Takes one chipset and one firmware through a scenario's runs of the image, so each run meets the
 * state the last one left, until a run fails.
 */
#include "ImageScenarios.h"

#include <algorithm>

ImageScenarioRun
RunScenarioOnImage (const PeFile &Image, const Scenario &Case)
{
  SimulatedChipset         Chipset;
  SimulatedFirmware        Firmware;
  std::vector<EFI_STATUS>  Status;
  ImageScenarioRun         Run;

  Prepare (Case, Chipset, Firmware);
  for (int Index = 0; Index < Case.Runs && Run.Failure.empty (); Index++) {
    const ImageRun  One = RunImage (Image, Chipset, Firmware);
    // A run that ends in a reset adds no status.
    if (!One.Reset) {
      Status.push_back (One.Status);
    }
    Run.Failure       = One.Failure;
    Run.Instructions += One.Instructions;
    Run.StackBytes    = std::max (Run.StackBytes, One.StackBytes);
  }

  Run.Result = Observe (Status, Chipset, Firmware);
  return Run;
}
