#include "UefiApplicationEntryPoint.h"

// The module declares no minimum UEFI revision and its libraries have no
// destructors, so there is nothing to check before main or undo after it.
extern "C" EFI_STATUS EFIAPI
ModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  ProcessLibraryConstructorList (ImageHandle, SystemTable);
  return ProcessModuleEntryPointList (ImageHandle, SystemTable);
}
