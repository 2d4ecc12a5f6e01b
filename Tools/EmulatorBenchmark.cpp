// How long one scenario takes on the emulator, load included, and on the
// host build for comparison: make benchmark [IMAGE=path].
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ImageScenarios.h"
#include "Simulation/HostRun.h"

int
main (int Argc, char **Argv)
{
  // Initialize takes out of Argv the options it recognises and lowers Argc, so the count check
  // below has to come after it.
  benchmark::Initialize (&Argc, Argv);
  if (Argc != 2) {
    std::fprintf (stderr, "usage: %s [benchmark options] IMAGE\n", Argv[0]);
    return 2;
  }

  // Static storage lets the benchmark lambdas use Image without capturing it.
  static PeFile  Image;
  std::string    Error;
  if (!LoadPeFile (Argv[1], Image, Error)) {
    std::fprintf (stderr, "%s: %s\n", Argv[1], Error.c_str ());
    return 2;
  }

  for (const Scenario &Case : gScenarios) {
    // Capturing Case by reference is sound because it names an element of gScenarios, not a loop
    // copy: the lambda first runs in RunSpecifiedBenchmarks, after this loop has ended.
    benchmark::RegisterBenchmark ((std::string ("Image/") + Case.Name).c_str (), [&Case](benchmark::State &State) {
      for (auto _ : State) {
        benchmark::DoNotOptimize (RunScenarioOnImage (Image, Case));
      }
    })->Unit (benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark ("Host/HealthyNmiMasked", [](benchmark::State &State) {
    for (auto _ : State) {
      benchmark::DoNotOptimize (RunOnHost (gScenarios.front ()));
    }
  })->Unit (benchmark::kMillisecond);

  benchmark::RunSpecifiedBenchmarks ();
  return 0;
}
