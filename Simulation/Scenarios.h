// The system scenarios: a chipset state and a firmware, with its faults, that
// an application runs against. Each application has its table (the tool's,
// the launcher's), chosen at link time with the application's host build.
// One table serves two executions, the host build of the sources and the
// image file on the emulator, and both must give the same Outcome.
#ifndef SCENARIOS_H_
#define SCENARIOS_H_

#include <array>
#include <map>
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

struct Scenario {
  const char      *Name;
  ChipsetState    Chipset;
  FirmwareFaults  Firmware;
  int             Runs;          // runs in a row, each a freshly loaded image
  const char      *Console;      // exact text expected on ConOut, all runs
  const char      *Diagnostics;  // StdErr, as a pattern: \d+ stands for a line number
};

// Diagnostics the support layer prints, by their shape (file, a line, the
// condition); names local to a library's code are not part of it.
constexpr const char  *kAssertNoPrintBuffer      = R"(ASSERT Library/UefiLib\.cpp\(\d+\): \w+ != \(\(void \*\) 0\)\r\n)";
constexpr const char  *kAssertNoRuntimeServices  =
  R"(ASSERT Library/UefiRuntimeServicesTableLib\.cpp\(\d+\): gRT != \(\(void \*\) 0\)\r\n)";

// The linked application's table, and the most stack its image may use in
// any of them (return address included): the image check prints what it
// measured, and a change that needs more should say why.
extern const std::vector<Scenario>  gScenarios;
extern const uint64_t               gStackBudget;

inline void PrintTo (const Scenario &Case, std::ostream *Out) { *Out << Case.Name; }

// A recognisable CMOS image: every byte differs from its neighbours and none
// is 0x55 at the flag location.
std::array<uint8_t, 256> SampleCmos ();

// The device the simulated firmware loads images from, as a device path.
std::vector<uint8_t> SampleDevicePath ();

// Sets chipset and firmware up as the scenario says.
void Prepare (const Scenario &Case, SimulatedChipset &Chipset, SimulatedFirmware &Firmware);

// Everything a run leaves that anyone could observe.
struct Outcome {
  std::vector<EFI_STATUS>    Status;          // per run that returned (not reset)
  std::u16string             ConOut;
  std::u16string             StdErr;
  std::vector<Access>        Trace;
  std::array<uint8_t, 256>   Cmos{};
  uint8_t                    LowerIndex     = 0;
  uint32_t                   GeneralControl = 0;
  std::vector<PoolRequest>   Allocations;
  std::vector<UINTN>         PoolLeft;        // sizes of buffers never freed
  int                        FreeCalls = 0;
  std::vector<std::vector<uint8_t>>            Loaded;      // device paths given to LoadImage
  int                                          Started  = 0;
  int                                          Unloaded = 0;
  bool                                         ImageLeftLoaded = false;
  std::vector<VariableWrite>                   VariableWrites;
  std::map<std::u16string, SimulatedVariable>  Variables;   // the store afterwards
  std::vector<ResetRequest>                    Resets;
  std::string                                  Refused;     // the access the chipset did not answer
};

// Reads the outcome off the chipset and firmware after the runs.
Outcome Observe (const std::vector<EFI_STATUS> &Status, const SimulatedChipset &Chipset, const SimulatedFirmware &Firmware);

// Empty when both agree; otherwise one line per difference.
std::string Differences (const Outcome &Expected, const Outcome &Actual);

// The project's vendor GUID, as the launcher and the Linux command use it.
EFI_GUID VendorGuid ();

// Whether diagnostics text matches a pattern as the tables write them (a
// regular expression: \d+ stands for a line number); the one place the
// tests compile regular expressions. EscapePattern gives the pattern that
// matches a literal text.
bool MatchesPattern (const std::string &Text, const std::string &Pattern);
std::string EscapePattern (const std::string &Literal);

// ConOut text as readable ASCII: anything else escaped.
std::string Narrow (const std::u16string &Text);

// A number as 0x... in upper-case hex, for messages.
std::string Hex (uint64_t Value);

#endif
