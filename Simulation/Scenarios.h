// The system scenarios: a chipset state and a firmware, with its faults, that
// the tool runs against. One table serves two executions, the host build of
// the sources and the image file on the emulator, and both must give the
// same Outcome.
#ifndef SCENARIOS_H_
#define SCENARIOS_H_

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "SimulatedChipset.h"
#include "SimulatedFirmware.h"

struct ChipsetState {
  uint8_t   LowerIndex;       // last value written to port 0x70, NMI bit included
  uint32_t  GeneralControl;
  bool      IndexReadback;    // the chipset returns port 0x70 in alternate access mode
};

struct FirmwareFaults {
  bool        NoImageHandle;
  bool        NoSystemTable;
  bool        NoBootServices;
  bool        NoRuntimeServices;
  bool        NoConOut;
  bool        NoStdErr;
  EFI_STATUS  ConOutResult;
  EFI_STATUS  StdErrResult;
  EFI_STATUS  AllocateResult;
  EFI_STATUS  FreeResult;
};

struct Scenario {
  const char      *Name;
  ChipsetState    Chipset;
  FirmwareFaults  Firmware;
  int             Runs;          // runs in a row, each a freshly loaded image
  const char      *Console;      // exact text expected on ConOut, all runs
  const char      *Diagnostics;  // StdErr, as a pattern: \d+ stands for a line number
};

extern const std::vector<Scenario>  gScenarios;

inline void PrintTo (const Scenario &Case, std::ostream *Out) { *Out << Case.Name; }

// A recognisable CMOS image: every byte differs from its neighbours and none
// is 0x55 at the flag location.
std::array<uint8_t, 256> SampleCmos ();

// Sets chipset and firmware up as the scenario says.
void Prepare (const Scenario &Case, SimulatedChipset &Chipset, SimulatedFirmware &Firmware);

// Everything a run leaves that anyone could observe.
struct Outcome {
  std::vector<EFI_STATUS>    Status;          // per run
  std::u16string             ConOut;
  std::u16string             StdErr;
  std::vector<Access>        Trace;
  std::array<uint8_t, 256>   Cmos{};
  uint8_t                    LowerIndex     = 0;
  uint32_t                   GeneralControl = 0;
  std::vector<PoolRequest>   Allocations;
  std::vector<UINTN>         PoolLeft;        // sizes of buffers never freed
  int                        FreeCalls = 0;
};

// Reads the outcome off the chipset and firmware after the runs.
Outcome Observe (const std::vector<EFI_STATUS> &Status, const SimulatedChipset &Chipset, const SimulatedFirmware &Firmware);

// Empty when both agree; otherwise one line per difference.
std::string Differences (const Outcome &Expected, const Outcome &Actual);

// ConOut text as readable ASCII: anything else escaped.
std::string Narrow (const std::u16string &Text);

// A number as 0x... in upper-case hex, for messages.
std::string Hex (uint64_t Value);

#endif
