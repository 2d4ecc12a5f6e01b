// The module's glue to its entry point library: which constructors run, in
// which order, and which function is main.
#include "UpdateBackupBiosFlag.h"
#include "Library/SupportLibrary.h"
#include "Library/UefiApplicationEntryPoint.h"

VOID
ProcessLibraryConstructorList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  ProcessSupportLibraryConstructors (ImageHandle, SystemTable);
}

EFI_STATUS
ProcessModuleEntryPointList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  return UpdateBackupBiosFlagMain (ImageHandle, SystemTable);
}
