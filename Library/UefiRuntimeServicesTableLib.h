// The runtime services table of this run (recorded, never called).
#ifndef UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include "Uefi.h"

extern EFI_RUNTIME_SERVICES  *gRT;

EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#endif
