// The launcher module's glue to its entry point library: the same
// constructors as the tool, and its own main.
#include "Library/UefiApplicationEntryPoint.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "UpdateBackupBiosFlagLauncher.h"

VOID
ProcessLibraryConstructorList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
}

EFI_STATUS
ProcessModuleEntryPointList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  return UpdateBackupBiosFlagLauncherMain (ImageHandle, SystemTable);
}
