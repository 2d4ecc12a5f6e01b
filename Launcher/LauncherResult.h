// What the launcher leaves for the operating system: one non-volatile UEFI
// variable under the project's own vendor GUID. Linux shows it as
//   /sys/firmware/efi/efivars/UpdateBackupBiosFlagResult-9abfb484-9e9f-4469-a725-490205d814e4
// (four bytes of attributes, then the data below, little-endian).
#ifndef LAUNCHER_RESULT_H_
#define LAUNCHER_RESULT_H_

#include "Library/Uefi.h"

#define UPDATE_BACKUP_BIOS_FLAG_VENDOR_GUID \
  { 0x9ABFB484, 0x9E9F, 0x4469, { 0xA7, 0x25, 0x49, 0x02, 0x05, 0xD8, 0x14, 0xE4 } }

#define LAUNCHER_RESULT_VARIABLE_NAME  u"UpdateBackupBiosFlagResult"

// Written by the Linux command as its last step before BootNext, deleted by
// the launcher before it starts the tool: without it the launcher does
// nothing, so an entry that lands in BootOrder cannot loop.
#define LAUNCHER_ARMED_VARIABLE_NAME   u"UpdateBackupBiosFlagArmed"

// How far the launcher got, or who else wrote the result.
#define LAUNCHER_TOOL_RETURNED     1ULL   // Status is the tool's exit status
#define LAUNCHER_TOOL_NOT_STARTED  2ULL   // Status says why the tool could not be loaded or started
#define LAUNCHER_SET_FROM_LINUX    3ULL   // Status is the Linux command's set: Success or Device Error

// Every stage its own number: a number given twice is a duplicate case label,
// which does not compile.
constexpr bool
IsLauncherStage (UINT64 Stage)
{
  switch (Stage) {
    case LAUNCHER_TOOL_RETURNED:
    case LAUNCHER_TOOL_NOT_STARTED:
    case LAUNCHER_SET_FROM_LINUX:
      return true;
    default:
      return false;
  }
}

static_assert (IsLauncherStage (LAUNCHER_SET_FROM_LINUX) && !IsLauncherStage (0), "stages start at 1");

struct LAUNCHER_RESULT {
  UINT64  Stage;
  UINT64  Status;
};

static_assert (sizeof (LAUNCHER_RESULT) == 16, "the result's layout is read by the Linux command");

#endif
