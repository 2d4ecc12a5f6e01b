// Image entry point of a UEFI application: runs the library constructors,
// then the module's main, and hands main's status back unchanged.
#ifndef UEFI_APPLICATION_ENTRY_POINT_H_
#define UEFI_APPLICATION_ENTRY_POINT_H_

#include "Uefi.h"

extern "C" EFI_STATUS EFIAPI ModuleEntryPoint (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Provided by the module (its constructor list and its main).
VOID       ProcessLibraryConstructorList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ProcessModuleEntryPointList (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#endif
