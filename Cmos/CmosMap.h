// The update-backup-BIOS flag and its setter.
#ifndef CMOS_MAP_H_
#define CMOS_MAP_H_

#include "Library/Uefi.h"

#define UPDATE_BACKUP_BIOS_FLAG_SET  ((UINT8) 0x55)

// Stores *Value at the flag location, keeping the CMOS checksum consistent
// when the platform's CMOS map says the location is covered by it.
// Returns EFI_SUCCESS once written; any other status means nothing was written.
EFI_STATUS SetUpdateBackupBiosFlag (UINT8 *Value);

#endif
