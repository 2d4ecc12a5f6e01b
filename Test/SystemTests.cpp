#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "Cmos/CmosMapInternal.h"
#include "Library/UefiApplicationEntryPoint.h"
#include "Simulation/AccessBuilders.h"
#include "Simulation/HostRun.h"

namespace {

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

  EFI_STATUS Run () { return ModuleEntryPoint (Firmware.ImageHandle (), &Firmware.SystemTable); }
};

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

// The chipset answers its four RTC ports and the control register's
// address, nothing next to them: an access elsewhere reaches nothing, is
// named, and ends the run where the host run gives it a way to.
TEST_F (SystemTest, ChipsetRefusesWhatItDoesNotModel)
{
  const struct {
    AccessKind  Kind;
    uint64_t    Address;
  } Refused[] = {
    { AccessKind::IoRead8, 0x6F }, { AccessKind::IoWrite8, 0x74 }, { AccessKind::IoWrite8, 0x80 },
    { AccessKind::MmioRead32, kGeneralControlAddress + 4 }, { AccessKind::MmioWrite32, kGeneralControlAddress - 4 },
    { AccessKind::MmioRead32, kGeneralControlAddress + 1 },
  };

  for (const auto &Access : Refused) {
    SCOPED_TRACE (Hex (Access.Address));
    gChipset                = SimulatedChipset ();
    gChipset.GeneralControl = 0x10;
    int  Stops = 0;
    gChipset.OnRefused = [&Stops]() { Stops++; };

    switch (Access.Kind) {
      case AccessKind::IoRead8:     EXPECT_EQ (gChipset.IoRead8 (Access.Address), 0xFF); break;
      case AccessKind::IoWrite8:    gChipset.IoWrite8 (Access.Address, 0x54); break;
      case AccessKind::MmioRead32:  EXPECT_EQ (gChipset.MmioRead32 (Access.Address), 0xFFFFFFFFu); break;
      case AccessKind::MmioWrite32: gChipset.MmioWrite32 (Access.Address, 0); break;
    }
    EXPECT_EQ (Stops, 1);
    EXPECT_NE (gChipset.Refused.find (Hex (Access.Address)), std::string::npos) << gChipset.Refused;
    EXPECT_TRUE (gChipset.Trace.empty ());
    EXPECT_EQ (gChipset.GeneralControl, 0x10u);
    EXPECT_EQ (gChipset.LowerIndex, 0);
    gChipset.OnRefused = nullptr;
  }

  // Its own ports and register stay answered after a refusal; the first
  // refusal is the one kept.
  const std::string  First = gChipset.Refused;
  EXPECT_EQ (gChipset.MmioRead32 (kGeneralControlAddress), 0x10u);
  gChipset.IoWrite8 (kLastRtcPort, 1);
  gChipset.IoRead8 (0x61);
  EXPECT_EQ (gChipset.Refused, First);
  EXPECT_EQ (gChipset.Trace.size (), 2u);
}

}  // namespace

namespace {

// Every scenario of the shared table: chipset states and firmware faults, one
// by one and in the pairs that interact. Whatever the firmware does, each run
// writes the flag exactly once with the NMI bit and the control register
// kept, returns EFI_SUCCESS, reports what it can and leaves at most a buffer
// the firmware refused to free.
class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

std::string Text (const std::u16string &Console) { return std::string (Console.begin (), Console.end ()); }

TEST_P (ScenarioTest, FlagIsWrittenOnceAndFaultIsReportedWherePossible)
{
  const Scenario  &Case  = GetParam ();
  const Outcome   Result = RunOnHost (Case);

  EXPECT_EQ (Result.Refused, "");
  EXPECT_EQ (Result.Status, std::vector<EFI_STATUS> (Case.Runs, EFI_SUCCESS));
  EXPECT_EQ (Result.Trace.size (), 8u * Case.Runs);
  // The flag as the contract has it, which the Linux command writes too.
  EXPECT_EQ (std::count (Result.Trace.begin (), Result.Trace.end (), PortWrite (Contract::kRtcDataPort, Contract::kFlagValue)), Case.Runs);
  std::array<uint8_t, 256>  Cmos = SampleCmos ();
  Cmos[Contract::kFlagIndex] = Contract::kFlagValue;
  EXPECT_EQ (Result.Cmos, Cmos);

  // The NMI bit as the chipset let the tool read it: a chipset without
  // read-back answers 0xFF, which masks NMIs.
  const bool  NmiWasMasked = !Case.Chipset.IndexReadback || (Case.Chipset.LowerIndex & 0x80) != 0;
  EXPECT_EQ (Result.LowerIndex, (NmiWasMasked ? Contract::kNmiMaskBit : 0) | Contract::kFlagIndex);
  EXPECT_EQ (Result.GeneralControl, Case.Chipset.GeneralControl & ~kAlternateAccessMode);

  EXPECT_EQ (Text (Result.ConOut), Case.Console);
  EXPECT_TRUE (MatchesPattern (Text (Result.StdErr), Case.Diagnostics)) << Text (Result.StdErr);
  EXPECT_LE (Result.Allocations.size (), static_cast<size_t>(Case.Runs));
  EXPECT_EQ (Result.PoolLeft.size (), Case.Firmware.FreeResult == EFI_SUCCESS ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P (Table, ScenarioTest, ::testing::ValuesIn (gScenarios),
                          [](const ::testing::TestParamInfo<Scenario> &Info) { return std::string (Info.param.Name); });

}  // namespace
