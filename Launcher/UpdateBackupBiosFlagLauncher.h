/*
 * Gives the entry point glue the launcher's main.
 */
#ifndef UPDATE_BACKUP_BIOS_FLAG_LAUNCHER_H_
#define UPDATE_BACKUP_BIOS_FLAG_LAUNCHER_H_

#include "Library/Uefi.h"

/* Returns only if it started nothing or the reset failed. */
EFI_STATUS EFIAPI UpdateBackupBiosFlagLauncherMain (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#endif
