/*
 * Checks when storing the flag byte must also move the checksum, and by how much. The setter runs
 * over a fake access layer that logs calls as text and serves chosen values, so call order is
 * compared as well as the final state. One test uses the product map through
 * SetUpdateBackupBiosFlag; the others hand their own rows to SetCmosFlagWithMap. The fake is a
 * global that collects calls, so the fixture replaces it before each test.
 */
#include <gtest/gtest.h>

#include "Cmos/CmosMap.h"
#include "Cmos/CmosMapInternal.h"
#include "FakeCmosAccess.h"

namespace {

using Calls = std::vector<std::string>;

class CmosMapTest : public ::testing::Test {
protected:
  void SetUp () override { gFakeCmos = FakeCmosAccess (); }
};

// The product map lists the flag location as outside the checksum: one
// write, no read of the old byte, the checksum untouched.
TEST_F (CmosMapTest, ProductMapWritesFlagOnly)
{
  UINT8  Value = UPDATE_BACKUP_BIOS_FLAG_SET;

  // Differs from the fake's default of 0, so a checksum that was reset or adjusted would show.
  gFakeCmos.Checksum = 0xBEEF;

  EXPECT_EQ (SetUpdateBackupBiosFlag (&Value), EFI_SUCCESS);

  EXPECT_EQ (gFakeCmos.Calls, (Calls{ "WriteCmosFlag 0x55" }));
  EXPECT_EQ (gFakeCmos.Checksum, 0xBEEF);
  EXPECT_EQ (Value, 0x55);
}

// Which maps make the flag location covered: only the first row for 0x54,
// within the entry count, decides, and only by attribute bit 0.
struct LookupCase {
  const char                   *Name;
  std::vector<CMOS_MAP_ENTRY>  Map;
  // Passed separately from the vector's size, so rows can lie beyond the count. EmptyMap holds a
  // covering row for 0x54 but passes 0: a lookup that read the row anyway would adjust the
  // checksum and fail the case.
  UINTN                        EntryCount;
  bool                         Covered;
};

void PrintTo (const LookupCase &Case, std::ostream *Out) { *Out << Case.Name; }

class MapLookupTest : public CmosMapTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P (MapLookupTest, DecidesWhetherChecksumIsKept)
{
  const LookupCase  &Case  = GetParam ();
  UINT8             Value  = 0x55;

  EXPECT_EQ (SetCmosFlagWithMap (Case.Map.data (), Case.EntryCount, &Value), EFI_SUCCESS);

  Calls  WriteOnly = { "WriteCmosFlag 0x55" };
  // The fresh fake starts with flag 0 and checksum 0, so the change is 0x55 - 0 and the new
  // checksum is 0x0055, logged with two digits as 0x55.
  Calls  Adjusted  = { "ReadCmosFlag", "WriteCmosFlag 0x55", "ReadCmosChecksum", "WriteCmosChecksum 0x55" };
  EXPECT_EQ (gFakeCmos.Calls, Case.Covered ? Adjusted : WriteOnly);
}

// Attribute 0x02 leaves bit 0 clear, so the location is covered; 0x03 has it set, so it is
// excluded. A location with no row counts as not covered.
INSTANTIATE_TEST_SUITE_P (
  Maps,
  MapLookupTest,
  ::testing::Values (
    LookupCase{ "Missing",            { { 0x53, 0, 0x00 }, { 0x55, 0, 0x00 } }, 2, false },
    LookupCase{ "Excluded",           { { 0x54, 0, 0x01 } }, 1, false },
    LookupCase{ "CoveredBit1Only",    { { 0x54, 0, 0x02 } }, 1, true },
    LookupCase{ "CoveredNoBits",      { { 0x54, 0, 0x00 } }, 1, true },
    LookupCase{ "FirstRowExcludes",   { { 0x54, 0, 0x03 }, { 0x54, 0, 0x00 } }, 2, false },
    LookupCase{ "FirstRowCovers",     { { 0x54, 0, 0x00 }, { 0x54, 0, 0x01 } }, 2, true },
    LookupCase{ "BeyondEntryCount",   { { 0x60, 0, 0x00 }, { 0x54, 0, 0x00 } }, 1, false },
    LookupCase{ "EmptyMap",           { { 0x54, 0, 0x00 } }, 0, false }),
  [](const ::testing::TestParamInfo<LookupCase> &Info) { return std::string (Info.param.Name); });

// The checksum moves by the byte's change, in 16 bits.
struct ChecksumCase {
  const char  *Name;
  UINT16      Before;
  UINT8       Old;
  UINT8       New;
  UINT16      After;
};

void PrintTo (const ChecksumCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ChecksumArithmeticTest : public CmosMapTest, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P (ChecksumArithmeticTest, ReadsOldWritesNewThenAdjusts)
{
  const ChecksumCase    &Case    = GetParam ();
  const CMOS_MAP_ENTRY  Covered[] = { { 0x54, 0, 0x00 } };
  UINT8                 Value     = Case.New;
  char                  Written[48];

  // Both values must be in place before the call, since the setter takes its old byte and old
  // checksum from the fake.
  gFakeCmos.Flag     = Case.Old;
  gFakeCmos.Checksum = Case.Before;

  EXPECT_EQ (SetCmosFlagWithMap (Covered, 1, &Value), EFI_SUCCESS);

  std::snprintf (Written, sizeof (Written), "WriteCmosFlag 0x%02X", Case.New);
  EXPECT_EQ (gFakeCmos.Calls.size (), 4u);
  EXPECT_EQ (gFakeCmos.Calls[0], "ReadCmosFlag");
  EXPECT_EQ (gFakeCmos.Calls[1], Written);
  EXPECT_EQ (gFakeCmos.Calls[2], "ReadCmosChecksum");
  // The fourth call is checked by its effect: the fake stores the checksum it is given.
  EXPECT_EQ (gFakeCmos.Checksum, Case.After);
}

// Rises: 0x12FF + 0x55 = 0x1354. BorrowWraps: 0x0005 - 0x10 is -11, kept as 0xFFF5. CarryWraps:
// 0xFFF0 + 0x55 = 0x10045, cut to 0x0045. SameValue changes nothing, yet the four calls are still
// expected.
INSTANTIATE_TEST_SUITE_P (
  Arithmetic,
  ChecksumArithmeticTest,
  ::testing::Values (
    ChecksumCase{ "Rises",         0x12FF, 0x00, 0x55, 0x1354 },
    ChecksumCase{ "BorrowWraps",   0x0005, 0x10, 0x00, 0xFFF5 },
    ChecksumCase{ "CarryWraps",    0xFFF0, 0x00, 0x55, 0x0045 },
    ChecksumCase{ "SameValue",     0x1234, 0x55, 0x55, 0x1234 }),
  [](const ::testing::TestParamInfo<ChecksumCase> &Info) { return std::string (Info.param.Name); });

// Any status but EFI_SUCCESS from the old-value read, warnings included,
// is returned unchanged before anything is written.
TEST_F (CmosMapTest, FailingOldValueReadWritesNothing)
{
  const CMOS_MAP_ENTRY  Covered[] = { { 0x54, 0, 0x00 } };

  for (EFI_STATUS Status : { EFI_DEVICE_ERROR, EFI_WARN_WRITE_FAILURE, ENCODE_ERROR (0x7FFF) }) {
    UINT8  Value = 0x55;

    // Starts each status with an empty log; otherwise the calls of earlier rounds would still be
    // in it.
    gFakeCmos            = FakeCmosAccess ();
    gFakeCmos.Flag       = 0x11;
    gFakeCmos.Checksum   = 0x2222;
    gFakeCmos.ReadResult = Status;

    EXPECT_EQ (SetCmosFlagWithMap (Covered, 1, &Value), Status);
    EXPECT_EQ (gFakeCmos.Calls, (Calls{ "ReadCmosFlag" }));
    EXPECT_EQ (gFakeCmos.Flag, 0x11);
    EXPECT_EQ (gFakeCmos.Checksum, 0x2222);
  }
}

}  // namespace
