// The tool's table: chipset states and firmware faults, one by one and in
// the pairs that interact.
#include "Scenarios.h"

namespace {

// Order matters here: these strings are built at start-up in the order they are declared, kSuccess
// and kTwice point into their buffers, and gScenarios uses those pointers when it is built in
// turn.
const std::string  mSuccessLine = std::string (Contract::kSuccessLine) + "\r\n";
const std::string  mTwiceLine   = mSuccessLine + mSuccessLine;
const char         *kSuccess    = mSuccessLine.c_str ();
const char         *kTwice      = mTwiceLine.c_str ();
// Diagnostics of the tool's own faults, by their shape as in Scenarios.h.
constexpr const char  *kNoConsole   = R"(ASSERT Library/UefiLib\.cpp\(\d+\): \w+ != \(\(void \*\) 0\)\r\n)";
// Two asserts are expected one after the other, the second of the same shape as kNoConsole. In
// these regular expressions \d+ takes any line number and \w+ any variable name, so moving an
// assert within its file doesn't upset the match.
constexpr const char  *kNoBootSvc   = R"(ASSERT Library/UefiBootServicesTableLib\.cpp\(\d+\): gBS != \(\(void \*\) 0\)\r\n)"
                                      R"(ASSERT Library/UefiLib\.cpp\(\d+\): \w+ != \(\(void \*\) 0\)\r\n)";
// The words Invalid Parameter follow from the status that kFreeFails gives to FreePool, so the two
// must change together. The first part is not a raw string, hence its doubled backslashes.
constexpr const char  *kFreeFailed  = "\r\nASSERT_EFI_ERROR \\(\\w+ = Invalid Parameter\\)\r\n"
                                      R"(ASSERT Library/UefiMemoryAllocationLib\.cpp\(\d+\): !EFI_ERROR \(\w+\)\r\n)";

// Chipset states.
constexpr ChipsetState  kNmiMasked     = { 0x8A, 0x00000001, true };
// The first value is the index latch: 0x0A has bit 7 clear, which NmiMasked reads as unmasked,
// while 0x8A above is the same index with that bit set.
constexpr ChipsetState  kNmiUnmasked   = { 0x0A, 0x00000001, true };
constexpr ChipsetState  kModeAlreadyOn = { 0x8A, 0x00000031, true };
// All 32 control bits are set, the alternate access bit among them, with the NMI left unmasked.
constexpr ChipsetState  kControlOnes   = { 0x0A, 0xFFFFFFFF, true };
// With false as the last value, port 0x70 reads 0xFF even in alternate access mode, so the 0x0A
// set here can't be read back.
constexpr ChipsetState  kNoReadback    = { 0x0A, 0x00000000, false };

// A firmware without faults, and the faults one column at a time.
constexpr FirmwareFaults  kHealthy{};

// Takes the faults by value and returns the changed copy, so kHealthy stays as it is and calls can
// build on each other: kNoConOut passed in with NoStdErr gives a firmware with both consoles
// missing. The member pointer's type picks between this overload and the one for service results.
constexpr FirmwareFaults
With (FirmwareFaults Faults, bool FirmwareFaults::*Missing)
{
  Faults.*Missing = true;
  return Faults;
}

constexpr FirmwareFaults
With (FirmwareFaults Faults, EFI_STATUS FirmwareFaults::*Service, EFI_STATUS Result)
{
  Faults.*Service = Result;
  return Faults;
}

constexpr FirmwareFaults  kNoConOut   = With (kHealthy, &FirmwareFaults::NoConOut);
constexpr FirmwareFaults  kNoStdErr   = With (kHealthy, &FirmwareFaults::NoStdErr);
constexpr FirmwareFaults  kFreeFails  = With (kHealthy, &FirmwareFaults::FreeResult, EFI_INVALID_PARAMETER);
constexpr FirmwareFaults  kAllocFails = With (kHealthy, &FirmwareFaults::AllocateResult, EFI_OUT_OF_RESOURCES);

}  // namespace

// A diagnostic line is formatted in a 512-byte stack buffer, so that it
// works without pool memory; the rest leaves room for a modest change.
const uint64_t  gStackBudget = 1536;

// The paired rows show which effect remains when two faults meet. FreeFailsConOutRejects still
// expects the free diagnostic although the console took nothing, while FreeFailsStdErrRejects
// keeps the success line and loses the diagnostic. NoConOut reports its assert, but
// NoConsolesAtAll expects silence, as there is nowhere left to write it.
const std::vector<Scenario>  gScenarios = {
  //  name                      chipset          firmware                                                                 runs  console    diagnostics
  { "HealthyNmiMasked",         kNmiMasked,      kHealthy,                                                                  1,  kSuccess,  "" },
  { "HealthyNmiUnmasked",       kNmiUnmasked,    kHealthy,                                                                  1,  kSuccess,  "" },
  { "ModeAlreadyOn",            kModeAlreadyOn,  kHealthy,                                                                  1,  kSuccess,  "" },
  { "ControlAllOnes",           kControlOnes,    kHealthy,                                                                  1,  kSuccess,  "" },
  { "NoIndexReadback",          kNoReadback,     kHealthy,                                                                  1,  kSuccess,  "" },
  { "TwoRunsInARow",            kNmiMasked,      kHealthy,                                                                  2,  kTwice,    "" },
  { "NoImageHandle",            kNmiMasked,      With (kHealthy, &FirmwareFaults::NoImageHandle),                           1,  kSuccess,  "" },
  { "NoSystemTable",            kNmiMasked,      With (kHealthy, &FirmwareFaults::NoSystemTable),                           1,  "",        "" },
  { "NoBootServices",           kNmiMasked,      With (kHealthy, &FirmwareFaults::NoBootServices),                          1,  "",        kNoBootSvc },
  { "NoRuntimeServices",        kNmiMasked,      With (kHealthy, &FirmwareFaults::NoRuntimeServices),                       1,  kSuccess,  kAssertNoRuntimeServices },
  { "NoConOut",                 kNmiMasked,      kNoConOut,                                                                 1,  "",        kNoConsole },
  { "NoStdErr",                 kNmiMasked,      kNoStdErr,                                                                 1,  kSuccess,  "" },
  { "NoConsolesAtAll",          kNmiMasked,      With (kNoConOut, &FirmwareFaults::NoStdErr),                               1,  "",        "" },
  { "ConOutRejects",            kNmiMasked,      With (kHealthy, &FirmwareFaults::ConOutResult, EFI_DEVICE_ERROR),          1,  "",        "" },
  { "NoConOutStdErrRejects",    kNmiMasked,      With (kNoConOut, &FirmwareFaults::StdErrResult, EFI_DEVICE_ERROR),         1,  "",        "" },
  { "AllocateFails",            kNmiMasked,      kAllocFails,                                                               1,  "",        kAssertNoPrintBuffer },
  { "AllocateFailsNoStdErr",    kNmiMasked,      With (kAllocFails, &FirmwareFaults::NoStdErr),                             1,  "",        "" },
  { "FreeFails",                kNmiMasked,      kFreeFails,                                                                1,  kSuccess,  kFreeFailed },
  { "FreeFailsConOutRejects",   kNmiMasked,      With (kFreeFails, &FirmwareFaults::ConOutResult, EFI_DEVICE_ERROR),        1,  "",        kFreeFailed },
  { "FreeFailsStdErrRejects",   kNmiMasked,      With (kFreeFails, &FirmwareFaults::StdErrResult, EFI_DEVICE_ERROR),        1,  kSuccess,  "" },
};
