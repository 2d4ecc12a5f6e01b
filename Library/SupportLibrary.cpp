/*
 * Runs the boot services constructor before the runtime services one, and on reset nulls the four
 * globals they fill without calling the firmware.
 */
#include "SupportLibrary.h"
#include "UefiBootServicesTableLib.h"
#include "UefiRuntimeServicesTableLib.h"

VOID
ProcessSupportLibraryConstructors (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
}

VOID
ResetSupportLibraryGlobals ()
{
  gImageHandle = nullptr;
  gST          = nullptr;
  gBS          = nullptr;
  gRT          = nullptr;
}
