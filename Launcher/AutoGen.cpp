// The launcher module's glue to its entry point library: the support
// layer's constructors, as the tool's, and its own main.
#include "Library/SupportLibrary.h"
#include "Library/UefiApplicationEntryPoint.h"
#include "UpdateBackupBiosFlagLauncher.h"

VOID
ProcessLibraryConstructorList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  ProcessSupportLibraryConstructors (ImageHandle, SystemTable);
}

EFI_STATUS
ProcessModuleEntryPointList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  return UpdateBackupBiosFlagLauncherMain (ImageHandle, SystemTable);
}
