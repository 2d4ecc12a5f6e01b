#include "Scenarios.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr EFI_STATUS  OK = EFI_SUCCESS;
const std::string  mSuccessLine = std::string (Contract::kSuccessLine) + "\r\n";
const std::string  mTwiceLine   = mSuccessLine + mSuccessLine;
const char         *kSuccess    = mSuccessLine.c_str ();
const char         *kTwice      = mTwiceLine.c_str ();
// Diagnostics by their shape (file, a line, the condition); names local to
// a library's code are not part of it.
constexpr const char  *kNoConsole   = R"(ASSERT Library/UefiLib\.cpp\(\d+\): \w+ != \(\(void \*\) 0\)\r\n)";
constexpr const char  *kNoBuffer    = R"(ASSERT Library/UefiLib\.cpp\(\d+\): \w+ != \(\(void \*\) 0\)\r\n)";
constexpr const char  *kNoBootSvc   = R"(ASSERT Library/UefiBootServicesTableLib\.cpp\(\d+\): gBS != \(\(void \*\) 0\)\r\n)"
                                      R"(ASSERT Library/UefiLib\.cpp\(\d+\): \w+ != \(\(void \*\) 0\)\r\n)";
constexpr const char  *kNoRtSvc     = R"(ASSERT Library/UefiRuntimeServicesTableLib\.cpp\(\d+\): gRT != \(\(void \*\) 0\)\r\n)";
constexpr const char  *kFreeFailed  = "\r\nASSERT_EFI_ERROR \\(\\w+ = Invalid Parameter\\)\r\n"
                                      R"(ASSERT Library/UefiMemoryAllocationLib\.cpp\(\d+\): !EFI_ERROR \(\w+\)\r\n)";

// Chipset states.
constexpr ChipsetState  kNmiMasked     = { 0x8A, 0x00000001, true };
constexpr ChipsetState  kNmiUnmasked   = { 0x0A, 0x00000001, true };
constexpr ChipsetState  kModeAlreadyOn = { 0x8A, 0x00000031, true };
constexpr ChipsetState  kControlOnes   = { 0x0A, 0xFFFFFFFF, true };
constexpr ChipsetState  kNoReadback    = { 0x0A, 0x00000000, false };

// A firmware without faults, and the faults one column at a time.
constexpr FirmwareFaults  kHealthy = { false, false, false, false, false, false, OK, OK, OK, OK };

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
  { "NoRuntimeServices",        kNmiMasked,      With (kHealthy, &FirmwareFaults::NoRuntimeServices),                       1,  kSuccess,  kNoRtSvc },
  { "NoConOut",                 kNmiMasked,      kNoConOut,                                                                 1,  "",        kNoConsole },
  { "NoStdErr",                 kNmiMasked,      kNoStdErr,                                                                 1,  kSuccess,  "" },
  { "NoConsolesAtAll",          kNmiMasked,      With (kNoConOut, &FirmwareFaults::NoStdErr),                               1,  "",        "" },
  { "ConOutRejects",            kNmiMasked,      With (kHealthy, &FirmwareFaults::ConOutResult, EFI_DEVICE_ERROR),          1,  "",        "" },
  { "NoConOutStdErrRejects",    kNmiMasked,      With (kNoConOut, &FirmwareFaults::StdErrResult, EFI_DEVICE_ERROR),         1,  "",        "" },
  { "AllocateFails",            kNmiMasked,      kAllocFails,                                                               1,  "",        kNoBuffer },
  { "AllocateFailsNoStdErr",    kNmiMasked,      With (kAllocFails, &FirmwareFaults::NoStdErr),                             1,  "",        "" },
  { "FreeFails",                kNmiMasked,      kFreeFails,                                                                1,  kSuccess,  kFreeFailed },
  { "FreeFailsConOutRejects",   kNmiMasked,      With (kFreeFails, &FirmwareFaults::ConOutResult, EFI_DEVICE_ERROR),        1,  "",        kFreeFailed },
  { "FreeFailsStdErrRejects",   kNmiMasked,      With (kFreeFails, &FirmwareFaults::StdErrResult, EFI_DEVICE_ERROR),        1,  kSuccess,  "" },
};

std::array<uint8_t, 256>
SampleCmos ()
{
  std::array<uint8_t, 256>  Cmos{};

  for (size_t Index = 0; Index < Cmos.size (); Index++) {
    Cmos[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }

  return Cmos;
}

void
Prepare (const Scenario &Case, SimulatedChipset &Chipset, SimulatedFirmware &Firmware)
{
  Chipset                = SimulatedChipset ();
  Chipset.Cmos           = SampleCmos ();
  Chipset.LowerIndex     = Case.Chipset.LowerIndex;
  Chipset.GeneralControl = Case.Chipset.GeneralControl;
  Chipset.IndexReadback  = Case.Chipset.IndexReadback;

  const FirmwareFaults  &Faults = Case.Firmware;
  if (Faults.NoBootServices) {
    Firmware.SystemTable.BootServices = nullptr;
  }
  if (Faults.NoRuntimeServices) {
    Firmware.SystemTable.RuntimeServices = nullptr;
  }
  if (Faults.NoConOut) {
    Firmware.SystemTable.ConOut = nullptr;
  }
  if (Faults.NoStdErr) {
    Firmware.SystemTable.StdErr = nullptr;
  }
  Firmware.ConOut.Result  = Faults.ConOutResult;
  Firmware.StdErr.Result  = Faults.StdErrResult;
  Firmware.AllocateResult = Faults.AllocateResult;
  Firmware.FreeResult     = Faults.FreeResult;
}

Outcome
Observe (const std::vector<EFI_STATUS> &Status, const SimulatedChipset &Chipset, const SimulatedFirmware &Firmware)
{
  Outcome  Result;

  Result.Status         = Status;
  Result.ConOut         = Firmware.ConOut.Text;
  Result.StdErr         = Firmware.StdErr.Text;
  Result.Trace          = Chipset.Trace;
  Result.Cmos           = Chipset.Cmos;
  Result.LowerIndex     = Chipset.LowerIndex;
  Result.GeneralControl = Chipset.GeneralControl;
  Result.Allocations    = Firmware.Allocations;
  Result.FreeCalls      = Firmware.FreeCalls;
  for (const auto &Buffer : Firmware.Outstanding) {
    Result.PoolLeft.push_back (Buffer.second);
  }
  std::sort (Result.PoolLeft.begin (), Result.PoolLeft.end ());   // addresses differ between executions

  return Result;
}

std::string
Narrow (const std::u16string &Text)
{
  std::string  Result;

  for (char16_t Character : Text) {
    if (Character >= 0x20 && Character < 0x7F) {
      Result += static_cast<char>(Character);
    } else {
      char  Escape[8];
      std::snprintf (Escape, sizeof (Escape), Character < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(Character));
      Result += Escape;
    }
  }

  return Result;
}

std::string
Hex (uint64_t Value)
{
  char  Text[24];

  std::snprintf (Text, sizeof (Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

namespace {

template <typename T, typename Show>
std::string
Compare (const char *What, const std::vector<T> &Expected, const std::vector<T> &Actual, Show ShowOne)
{
  if (Expected == Actual) {
    return "";
  }

  std::string  Line = std::string (What) + ": expected [";
  for (const T &Item : Expected) {
    Line += " " + ShowOne (Item);
  }
  Line += " ], got [";
  for (const T &Item : Actual) {
    Line += " " + ShowOne (Item);
  }
  return Line + " ]\n";
}

}  // namespace

std::string
Differences (const Outcome &Expected, const Outcome &Actual)
{
  std::string  Text;

  Text += Compare ("status", Expected.Status, Actual.Status, Hex);
  if (Expected.ConOut != Actual.ConOut) {
    Text += "ConOut: expected \"" + Narrow (Expected.ConOut) + "\", got \"" + Narrow (Actual.ConOut) + "\"\n";
  }
  if (Expected.StdErr != Actual.StdErr) {
    Text += "StdErr: expected \"" + Narrow (Expected.StdErr) + "\", got \"" + Narrow (Actual.StdErr) + "\"\n";
  }
  if (!(Expected.Trace == Actual.Trace)) {
    Text += "bus trace differs:\n--- expected\n" + Describe (Expected.Trace) + "--- got\n" + Describe (Actual.Trace);
  }
  for (size_t Index = 0; Index < Expected.Cmos.size (); Index++) {
    if (Expected.Cmos[Index] != Actual.Cmos[Index]) {
      Text += "CMOS " + Hex (Index) + ": expected " + Hex (Expected.Cmos[Index]) + ", got " + Hex (Actual.Cmos[Index]) + "\n";
    }
  }
  if (Expected.LowerIndex != Actual.LowerIndex) {
    Text += "port 0x70 afterwards: expected " + Hex (Expected.LowerIndex) + ", got " + Hex (Actual.LowerIndex) + "\n";
  }
  if (Expected.GeneralControl != Actual.GeneralControl) {
    Text += "control register afterwards: expected " + Hex (Expected.GeneralControl) + ", got " + Hex (Actual.GeneralControl) + "\n";
  }
  Text += Compare ("pool requests (size)", Expected.Allocations, Actual.Allocations,
                   [](const PoolRequest &Request) { return Hex (Request.Size) + "/type " + std::to_string (Request.Type); });
  Text += Compare ("pool buffers left (size)", Expected.PoolLeft, Actual.PoolLeft, Hex);
  if (Expected.FreeCalls != Actual.FreeCalls) {
    Text += "FreePool calls: expected " + std::to_string (Expected.FreeCalls) + ", got " + std::to_string (Actual.FreeCalls) + "\n";
  }

  return Text;
}
