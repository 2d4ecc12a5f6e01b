// Vets an image file before it goes onto boards: runs it on the emulator
// against every system scenario and compares each outcome, byte for byte,
// with the host build of this tree's sources. Built once per application,
// each with its host build and its table: CheckImage for the tool,
// CheckLauncherImage for the launcher.
//
//   CheckImage IMAGE
//
// Exit status: 0 when every scenario agrees, 1 on any difference or any
// run the emulator had to stop, 2 when the file is not a PE32+ x64 EFI
// application (nothing is run then).
#include <cstdio>
#include <string>

#include "ImageScenarios.h"
#include "Simulation/HostRun.h"


int
main (int Argc, char **Argv)
{
  if (Argc != 2) {
    std::fprintf (stderr, "usage: %s IMAGE\n", Argv[0]);
    return 2;
  }

  PeFile       Image;
  std::string  Error;
  if (!LoadPeFile (Argv[1], Image, Error)) {
    std::printf ("%s: %s\n", Argv[1], Error.c_str ());
    return 2;
  }

  int       Failed       = 0;
  uint64_t  DeepestStack = 0;
  for (const Scenario &Case : gScenarios) {
    const Outcome           Host    = RunOnHost (Case);
    const ImageScenarioRun  Emulated = RunScenarioOnImage (Image, Case);
    std::string             Problem = Emulated.Failure.empty () ? Differences (Host, Emulated.Result) : Emulated.Failure + "\n";

    DeepestStack = std::max (DeepestStack, Emulated.StackBytes);
    std::printf ("%-5s %-24s %5llu instructions, %4llu bytes of stack\n", Problem.empty () ? "ok" : "FAIL", Case.Name,
                 static_cast<unsigned long long>(Emulated.Instructions), static_cast<unsigned long long>(Emulated.StackBytes));
    if (!Problem.empty ()) {
      std::printf ("%s", Problem.c_str ());
      Failed++;
    }
  }

  std::printf ("Stack high-water mark: %llu bytes (budget %llu)\n", static_cast<unsigned long long>(DeepestStack),
               static_cast<unsigned long long>(gStackBudget));
  std::printf ("%s: %d of %zu scenarios differ from the host build\n", Argv[1], Failed, gScenarios.size ());
  if (DeepestStack > gStackBudget) {
    std::printf ("FAIL: the image uses more stack than its budget\n");
    return 1;
  }
  return Failed == 0 ? 0 : 1;
}
