#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>

#include "AccessBuilders.h"
#include "Cmos/CmosMapInternal.h"
#include "Library/UefiApplicationEntryPoint.h"
#include "SimulatedFirmware.h"

namespace {

// A recognisable CMOS image: every byte differs from its neighbours and
// none of them is already 0x55 at the flag location.
std::array<uint8_t, 256>
SampleCmos ()
{
  std::array<uint8_t, 256>  Cmos{};

  for (size_t Index = 0; Index < Cmos.size (); Index++) {
    Cmos[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }

  return Cmos;
}

class SystemTest : public ::testing::Test {
protected:
  SimulatedFirmware  Firmware;

  void SetUp () override
  {
    ResetSupportLibraryGlobals ();
    gChipset                = SimulatedChipset ();
    gChipset.Cmos           = SampleCmos ();
    gChipset.LowerIndex     = 0x8A;          // NMIs masked, some clock register selected
    gChipset.GeneralControl = 0x00000001;
  }

  void TearDown () override { ResetSupportLibraryGlobals (); }

  EFI_STATUS Run () { return _ModuleEntryPoint (Firmware.ImageHandle (), &Firmware.SystemTable); }
};

// The whole promise of a default run, as the chipset sees it: eight
// accesses, one CMOS byte changed, NMI mask and control register as found.
TEST_F (SystemTest, DefaultRunWritesFlagOnlyInEightAccesses)
{
  EXPECT_EQ (Run (), EFI_SUCCESS);

  std::vector<Access>  Expected = {
    ControlRead (0x00000001), ControlWrite (0x00000011), ControlRead (0x00000011),
    PortRead (0x70, 0x8A),
    ControlRead (0x00000011), ControlWrite (0x00000001),
    PortWrite (0x70, 0xD4), PortWrite (0x71, 0x55),
  };
  EXPECT_EQ (Describe (gChipset.Trace), Describe (Expected));

  std::array<uint8_t, 256>  Cmos = SampleCmos ();
  Cmos[0x54] = 0x55;
  EXPECT_EQ (gChipset.Cmos, Cmos);
  EXPECT_TRUE (gChipset.NmiMasked ());
  EXPECT_EQ (gChipset.GeneralControl, 0x00000001u);

  EXPECT_EQ (Firmware.ConOut.Ascii (), "Set update backup BIOS flag successfully\r\n");
  EXPECT_EQ (Firmware.StdErr.Ascii (), "");
  EXPECT_TRUE (Firmware.Outstanding.empty ());
}

TEST_F (SystemTest, SecondRunRepeatsTheFirst)
{
  EXPECT_EQ (Run (), EFI_SUCCESS);
  const std::vector<Access>       FirstTrace = gChipset.Trace;
  const std::array<uint8_t, 256>  FirstCmos  = gChipset.Cmos;
  const std::string               FirstText  = Firmware.ConOut.Ascii ();

  gChipset.Trace.clear ();
  Firmware.ConOut.Text.clear ();
  ResetSupportLibraryGlobals ();
  EXPECT_EQ (Run (), EFI_SUCCESS);

  // The second run selects through an index port the first left at 0xD4.
  std::vector<Access>  Second = FirstTrace;
  Second[3] = PortRead (0x70, 0xD4);
  EXPECT_EQ (Describe (gChipset.Trace), Describe (Second));
  EXPECT_EQ (gChipset.Cmos, FirstCmos);
  EXPECT_EQ (Firmware.ConOut.Ascii (), FirstText);
}

// A covered location, through the real access layer: two selections (read,
// then write), then the checksum read high-first and written low-first.
TEST_F (SystemTest, CoveredLocationKeepsChecksumOnTheBus)
{
  const CMOS_MAP_ENTRY  Covered[] = { { 0x54, 0, 0x02 } };
  UINT8                 Value     = 0x55;

  gChipset.LowerIndex     = 0x0A;
  gChipset.GeneralControl = 0;
  gChipset.Cmos[0x54]     = 0x00;
  gChipset.Cmos[0xFF]     = 0x12;
  gChipset.Cmos[0xFE]     = 0xFF;

  EXPECT_EQ (SetCmosFlagWithMap (Covered, 1, &Value), EFI_SUCCESS);

  std::vector<Access>  Selection = {
    ControlRead (0), ControlWrite (0x10), ControlRead (0x10),
    PortRead (0x70, 0x54),
    ControlRead (0x10), ControlWrite (0),
    PortWrite (0x70, 0x54),
  };
  std::vector<Access>  Expected = Selection;
  Expected[3] = PortRead (0x70, 0x0A);
  Expected.push_back (PortRead (0x71, 0x00));
  Expected.insert (Expected.end (), Selection.begin (), Selection.end ());
  Expected.insert (Expected.end (), {
    PortWrite (0x71, 0x55),
    PortWrite (0x72, 0xFF), PortRead (0x73, 0x12), PortWrite (0x72, 0xFE), PortRead (0x73, 0xFF),
    PortWrite (0x72, 0xFE), PortWrite (0x73, 0x54), PortWrite (0x72, 0xFF), PortWrite (0x73, 0x13),
  });
  EXPECT_EQ (Describe (gChipset.Trace), Describe (Expected));
  EXPECT_EQ (gChipset.Cmos[0x54], 0x55);
}

}  // namespace

namespace {

// Firmware faults, one by one and in the pairs that interact. Whatever the
// firmware does, the flag is written exactly once, the run returns the
// setter's status, and nothing crashes.
struct FirmwareFault {
  const char  *Name;
  bool        NoSystemTable;
  bool        NoConOut;
  bool        NoStdErr;
  EFI_STATUS  ConOutResult;
  EFI_STATUS  StdErrResult;
  EFI_STATUS  AllocateResult;
  EFI_STATUS  FreeResult;
  const char  *Console;       // exact text on ConOut
  const char  *Diagnostics;   // StdErr, as a pattern: \d+ stands for a line number
};

void PrintTo (const FirmwareFault &Fault, std::ostream *Out) { *Out << Fault.Name; }

constexpr EFI_STATUS  OK = EFI_SUCCESS;
constexpr const char  *kSuccessLine  = "Set update backup BIOS flag successfully\r\n";
constexpr const char  *kNoConsole    = R"(ASSERT Library/UefiLib\.cpp\(\d+\): Console != \(\(void \*\) 0\)\r\n)";
constexpr const char  *kNoBuffer     = R"(ASSERT Library/UefiLib\.cpp\(\d+\): Buffer != \(\(void \*\) 0\)\r\n)";
constexpr const char  *kFreeFailed   = "\r\nASSERT_EFI_ERROR \\(Status = Invalid Parameter\\)\r\n"
                                       R"(ASSERT Library/UefiMemoryAllocationLib\.cpp\(\d+\): !EFI_ERROR \(Status\)\r\n)";

class FirmwareFaultTest : public SystemTest, public ::testing::WithParamInterface<FirmwareFault> {};

TEST_P (FirmwareFaultTest, FlagIsWrittenOnceAndFaultIsReportedWherePossible)
{
  const FirmwareFault  &Fault = GetParam ();

  if (Fault.NoConOut) {
    Firmware.SystemTable.ConOut = nullptr;
  }
  if (Fault.NoStdErr) {
    Firmware.SystemTable.StdErr = nullptr;
  }
  Firmware.ConOut.Result  = Fault.ConOutResult;
  Firmware.StdErr.Result  = Fault.StdErrResult;
  Firmware.AllocateResult = Fault.AllocateResult;
  Firmware.FreeResult     = Fault.FreeResult;

  EFI_STATUS  Status = _ModuleEntryPoint (Firmware.ImageHandle (), Fault.NoSystemTable ? nullptr : &Firmware.SystemTable);

  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (std::count (gChipset.Trace.begin (), gChipset.Trace.end (), PortWrite (0x71, 0x55)), 1);
  EXPECT_EQ (gChipset.Trace.size (), 8u);
  EXPECT_EQ (gChipset.Cmos[0x54], 0x55);
  EXPECT_EQ (Firmware.ConOut.Ascii (), Fault.Console);
  EXPECT_TRUE (std::regex_match (Firmware.StdErr.Ascii (), std::regex (Fault.Diagnostics))) << Firmware.StdErr.Ascii ();
  EXPECT_LE (Firmware.Allocations.size (), 1u);
  EXPECT_EQ (Firmware.Outstanding.size (), Fault.FreeResult == OK ? 0u : 1u);   // a refused free is all that may stay behind
}

INSTANTIATE_TEST_SUITE_P (
  Matrix,
  FirmwareFaultTest,
  ::testing::Values (
    //             name                       noST   noOut  noErr  ConOut            StdErr            Allocate              Free                   console        diagnostics
    FirmwareFault{ "Healthy",                 false, false, false, OK,               OK,               OK,                   OK,                    kSuccessLine,  "" },
    FirmwareFault{ "NoSystemTable",           true,  false, false, OK,               OK,               OK,                   OK,                    "",            "" },
    FirmwareFault{ "NoConOut",                false, true,  false, OK,               OK,               OK,                   OK,                    "",            kNoConsole },
    FirmwareFault{ "NoStdErr",                false, false, true,  OK,               OK,               OK,                   OK,                    kSuccessLine,  "" },
    FirmwareFault{ "NoConsolesAtAll",         false, true,  true,  OK,               OK,               OK,                   OK,                    "",            "" },
    FirmwareFault{ "ConOutRejects",           false, false, false, EFI_DEVICE_ERROR, OK,               OK,                   OK,                    "",            "" },
    FirmwareFault{ "NoConOutStdErrRejects",   false, true,  false, OK,               EFI_DEVICE_ERROR, OK,                   OK,                    "",            "" },
    FirmwareFault{ "AllocateFails",           false, false, false, OK,               OK,               EFI_OUT_OF_RESOURCES, OK,                    "",            kNoBuffer },
    FirmwareFault{ "AllocateFailsNoStdErr",   false, false, true,  OK,               OK,               EFI_OUT_OF_RESOURCES, OK,                    "",            "" },
    FirmwareFault{ "FreeFails",               false, false, false, OK,               OK,               OK,                   EFI_INVALID_PARAMETER, kSuccessLine,  kFreeFailed },
    FirmwareFault{ "FreeFailsConOutRejects",  false, false, false, EFI_DEVICE_ERROR, OK,               OK,                   EFI_INVALID_PARAMETER, "",            kFreeFailed },
    FirmwareFault{ "FreeFailsStdErrRejects",  false, false, false, OK,               EFI_DEVICE_ERROR, OK,                   EFI_INVALID_PARAMETER, kSuccessLine,  "" }),
  [](const ::testing::TestParamInfo<FirmwareFault> &Info) { return std::string (Info.param.Name); });

}  // namespace
