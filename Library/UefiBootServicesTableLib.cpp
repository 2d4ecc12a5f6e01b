#include "UefiBootServicesTableLib.h"
#include "DebugLib.h"

EFI_HANDLE         gImageHandle = nullptr;
EFI_SYSTEM_TABLE   *gST         = nullptr;
EFI_BOOT_SERVICES  *gBS         = nullptr;

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != NULL);

  gST = SystemTable;
  ASSERT (gST != NULL);

  // A firmware that passes no system table gets no boot services either,
  // rather than a read through a null pointer.
  gBS = (SystemTable != nullptr) ? SystemTable->BootServices : nullptr;
  ASSERT (gBS != NULL);

  return EFI_SUCCESS;
}
