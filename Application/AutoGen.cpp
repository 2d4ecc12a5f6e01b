// The module's glue to its entry point library: which constructors run, in
// which order, and which function is main.
#include "UpdateBackupBiosFlag.h"
#include "Library/UefiApplicationEntryPoint.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

VOID
ProcessLibraryConstructorList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  // Neither constructor can fail; their status is always EFI_SUCCESS.
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
}

EFI_STATUS
ProcessModuleEntryPointList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  return UpdateBackupBiosFlagMain (ImageHandle, SystemTable);
}
