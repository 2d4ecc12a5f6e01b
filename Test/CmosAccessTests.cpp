#include <gtest/gtest.h>

#include <algorithm>

#include "Cmos/CmosAccess.h"
#include "Simulation/AccessBuilders.h"

namespace {

class CmosAccessTest : public ::testing::Test {
protected:
  void SetUp () override { gChipset = SimulatedChipset (); }
};

struct SelectionCase {
  const char  *Name;
  uint8_t     IndexBefore;     // last value written to port 0x70
  uint32_t    ControlBefore;
  uint8_t     IndexWritten;
  uint32_t    ControlWithMode;
  uint32_t    ControlAfter;
};

void PrintTo (const SelectionCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FlagSelectionTest : public CmosAccessTest, public ::testing::WithParamInterface<SelectionCase> {};

// What makes a flag write right, for each NMI state and each state of the
// alternate-access bit before the run. The exact listing of the sequence is
// kept once, as the preview's golden listing (Test/Preview/Golden.txt).
TEST_P (FlagSelectionTest, WriteKeepsNmiBitAndLeavesAlternateAccessOff)
{
  const SelectionCase  &Case = GetParam ();

  gChipset.LowerIndex     = Case.IndexBefore;
  gChipset.GeneralControl = Case.ControlBefore;

  WriteCmosFlag (0x55);

  const std::vector<Access>  &Trace = gChipset.Trace;
  ASSERT_EQ (Trace.size (), 8u) << Describe (Trace);

  // Two register writes, each on the value just read: bit 4 set, then clear.
  std::vector<size_t>  Writes;
  for (size_t Index = 0; Index < Trace.size (); Index++) {
    if (Trace[Index].Kind == AccessKind::MmioWrite32) {
      Writes.push_back (Index);
    }
  }
  ASSERT_EQ (Writes.size (), 2u) << Describe (Trace);
  ASSERT_GT (Writes[0], 0u);
  EXPECT_EQ (Trace[Writes[0] - 1], ControlRead (Case.ControlBefore));
  EXPECT_EQ (Trace[Writes[0]], ControlWrite (Case.ControlWithMode));
  EXPECT_EQ (Trace[Writes[1] - 1], ControlRead (Case.ControlWithMode));
  EXPECT_EQ (Trace[Writes[1]], ControlWrite (Case.ControlAfter));

  // Port 0x70 read once, while the mode is on and after a register read-back.
  const auto  IndexRead = std::find (Trace.begin (), Trace.end (), PortRead (0x70, Case.IndexBefore));
  ASSERT_NE (IndexRead, Trace.end ()) << Describe (Trace);
  const size_t  At = static_cast<size_t>(IndexRead - Trace.begin ());
  EXPECT_GT (At, Writes[0] + 1);
  EXPECT_LT (At, Writes[1] - 1);

  // Then, with the mode off: the location with the kept NMI bit, the value.
  EXPECT_EQ (Trace[6], PortWrite (0x70, Case.IndexWritten));
  EXPECT_EQ (Trace[7], PortWrite (0x71, 0x55));
  EXPECT_EQ (gChipset.Cmos[0x54], 0x55);
  EXPECT_EQ (gChipset.NmiMasked (), (Case.IndexBefore & 0x80) != 0);
  EXPECT_EQ (gChipset.GeneralControl, Case.ControlAfter);
}

INSTANTIATE_TEST_SUITE_P (
  NmiAndModeStates,
  FlagSelectionTest,
  ::testing::Values (
    SelectionCase{ "NmiMaskedModeOff", 0x8A, 0x00000000, 0xD4, 0x00000010, 0x00000000 },
    SelectionCase{ "NmiOpenModeOff",   0x0A, 0x00000000, 0x54, 0x00000010, 0x00000000 },
    SelectionCase{ "NmiMaskedModeOn",  0x8A, 0xA5A5A5B5, 0xD4, 0xA5A5A5B5, 0xA5A5A5A5 },
    SelectionCase{ "NmiOpenModeOn",    0x0A, 0x00000010, 0x54, 0x00000010, 0x00000000 },
    SelectionCase{ "OtherBitsKept",    0xFF, 0xFFFFFFEF, 0xD4, 0xFFFFFFFF, 0xFFFFFFEF }),
  [](const ::testing::TestParamInfo<SelectionCase> &Info) { return std::string (Info.param.Name); });

// The clearing write starts from a fresh read: a bit another agent changed
// after the mode was switched on is written back as it now reads.
TEST_F (CmosAccessTest, ClearingWriteStartsFromFreshRead)
{
  gChipset.AfterAccess = [](SimulatedChipset &Chipset) {
    if (Chipset.Trace.size () == 3) {     // after the read-back of the enabling write
      Chipset.GeneralControl |= 0x00000001;
    }
  };

  WriteCmosFlag (0x55);

  ASSERT_EQ (gChipset.Trace.size (), 8u);
  EXPECT_EQ (Describe (gChipset.Trace[5]), Describe (ControlWrite (0x00000001)));
}

TEST_F (CmosAccessTest, ReadSelectsFlagAndReadsDataPort)
{
  UINT8  Value = 0;

  gChipset.Cmos[0x54]  = 0xA7;
  gChipset.LowerIndex  = 0x80;

  EXPECT_EQ (ReadCmosFlag (&Value), EFI_SUCCESS);

  EXPECT_EQ (Value, 0xA7);
  ASSERT_EQ (gChipset.Trace.size (), 8u);
  EXPECT_EQ (Describe (gChipset.Trace[6]), Describe (PortWrite (0x70, 0xD4)));
  EXPECT_EQ (Describe (gChipset.Trace[7]), Describe (PortRead (0x71, 0xA7)));
}

TEST_F (CmosAccessTest, ChecksumReadIsHighByteFirst)
{
  gChipset.Cmos[0xFF] = 0x12;
  gChipset.Cmos[0xFE] = 0xFF;

  EXPECT_EQ (ReadCmosChecksum (), 0x12FF);

  std::vector<Access>  Expected = {
    PortWrite (0x72, 0xFF), PortRead (0x73, 0x12),
    PortWrite (0x72, 0xFE), PortRead (0x73, 0xFF),
  };
  EXPECT_EQ (Describe (gChipset.Trace), Describe (Expected));
}

TEST_F (CmosAccessTest, ChecksumWriteIsLowByteFirstWithoutAlternateAccess)
{
  gChipset.LowerIndex = 0x8D;

  WriteCmosChecksum (0x1354);

  std::vector<Access>  Expected = {
    PortWrite (0x72, 0xFE), PortWrite (0x73, 0x54),
    PortWrite (0x72, 0xFF), PortWrite (0x73, 0x13),
  };
  EXPECT_EQ (Describe (gChipset.Trace), Describe (Expected));
  EXPECT_EQ (gChipset.Cmos[0xFE], 0x54);
  EXPECT_EQ (gChipset.Cmos[0xFF], 0x13);
  EXPECT_EQ (gChipset.LowerIndex, 0x8D);     // the NMI port is not touched
}

}  // namespace
