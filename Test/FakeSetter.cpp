/*
 * Counts setter calls and keeps the last byte passed in.
 */
#include "FakeSetter.h"

#include "Cmos/CmosMap.h"

FakeSetter  gFakeSetter;

EFI_STATUS
SetUpdateBackupBiosFlag (UINT8 *Value)
{
  gFakeSetter.Calls++;
  gFakeSetter.Value = *Value;
  return gFakeSetter.Result;
}
