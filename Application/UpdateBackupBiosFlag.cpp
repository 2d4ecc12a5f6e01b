// Sets the update-backup-BIOS flag and tells the operator, in one line,
// whether it was set.
#include "UpdateBackupBiosFlag.h"
#include "Cmos/CmosMap.h"
#include "Library/UefiLib.h"

EFI_STATUS
EFIAPI
UpdateBackupBiosFlagMain (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  UINT8  Flag = UPDATE_BACKUP_BIOS_FLAG_SET;

  (void) ImageHandle;
  (void) SystemTable;

  // Anything but EFI_SUCCESS, warnings included, means the setter wrote
  // nothing, so it is reported and returned as a failure.
  EFI_STATUS  Status = SetUpdateBackupBiosFlag (&Flag);
  if (Status != EFI_SUCCESS) {
    Print (u"Failed to set update backup BIOS flag %r\n", Status);
    return Status;
  }

  Print (u"Set update backup BIOS flag successfully\n");
  return EFI_SUCCESS;
}
