#include "CmosMap.h"
#include "CmosAccess.h"
#include "CmosMapInternal.h"

namespace {

constexpr UINTN  CMOS_MAP_ENTRY_COUNT = 29;

// This platform's CMOS map, in the platform's own (unsorted) order.
// Attribute bit 0 set: not covered by the checksum. Bit 1 is not used here.
constexpr CMOS_MAP_ENTRY  mCmosMap[] = {
  { 0x48, 0x00, 0x01 },
  { 0x49, 0x00, 0x01 },
  { 0x4A, 0x00, 0x01 },
  { 0x4B, 0x00, 0x01 },
  { 0x50, 0x00, 0x03 },
  { 0x51, 0x00, 0x03 },
  { 0x52, 0x00, 0x03 },
  { 0x53, 0x00, 0x03 },
  { 0x54, 0x00, 0x03 },
  { 0x55, 0x00, 0x03 },
  { 0x60, 0x00, 0x02 },
  { 0x65, 0x00, 0x02 },
  { 0x6E, 0x00, 0x02 },
  { 0x6F, 0x00, 0x02 },
  { 0x70, 0x00, 0x01 },
  { 0x71, 0x00, 0x03 },
  { 0x98, 0x00, 0x01 },
  { 0x9B, 0x00, 0x01 },
  { 0x9C, 0x00, 0x01 },
  { 0x99, 0x00, 0x01 },
  { 0xA1, 0x00, 0x01 },
  { 0xBD, 0x00, 0x01 },
  { 0xC8, 0x00, 0x01 },
  { 0xDC, 0x00, 0x01 },
  { 0xDD, 0x00, 0x01 },
  { 0xDE, 0x00, 0x01 },
  { 0xDF, 0x00, 0x01 },
  { 0xE0, 0x00, 0x03 },
  { 0xE5, 0x00, 0x03 },
};

// A row added or lost by mistake would otherwise change the look-up quietly
// (a shorter table would even be padded with { 0, 0, 0 } rows).
static_assert (ArrayCount (mCmosMap) == CMOS_MAP_ENTRY_COUNT, "the platform's CMOS map has exactly 29 rows");

// The first row for the location decides; a location the map does not list
// is outside the checksum.
BOOLEAN
IsCoveredByChecksum (const CMOS_MAP_ENTRY *Map, UINTN EntryCount, UINT8 Index)
{
  for (UINTN Row = 0; Row < EntryCount; Row++) {
    if (Map[Row].Index == Index) {
      return (Map[Row].Attribute & CMOS_EXCLUDE_FROM_CHECKSUM) == 0;
    }
  }

  return FALSE;
}

}  // namespace

EFI_STATUS
SetCmosFlagWithMap (const CMOS_MAP_ENTRY *Map, UINTN EntryCount, const UINT8 *Value)
{
  UINT8    Old     = 0;
  BOOLEAN  Covered = IsCoveredByChecksum (Map, EntryCount, UPDATE_BACKUP_BIOS_FLAG_INDEX);

  if (Covered) {
    EFI_STATUS  Status = ReadCmosFlag (&Old);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }

  WriteCmosFlag (*Value);

  if (Covered) {
    // Move the checksum by the byte's change; the carry out of 16 bits drops.
    WriteCmosChecksum ((UINT16) (ReadCmosChecksum () - Old + *Value));
  }

  return EFI_SUCCESS;
}

EFI_STATUS
SetUpdateBackupBiosFlag (UINT8 *Value)
{
  return SetCmosFlagWithMap (mCmosMap, CMOS_MAP_ENTRY_COUNT, Value);
}
