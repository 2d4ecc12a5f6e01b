/*
 * Records the runtime services table in a global, which stays null if no system table is given.
 */
#include "UefiRuntimeServicesTableLib.h"
#include "DebugLib.h"

EFI_RUNTIME_SERVICES  *gRT = nullptr;

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  (void) ImageHandle;

  gRT = (SystemTable != nullptr) ? SystemTable->RuntimeServices : nullptr;
  ASSERT (gRT != NULL);

  return EFI_SUCCESS;
}
