#include "MemoryAllocationLib.h"
#include "DebugLib.h"
#include "UefiBootServicesTableLib.h"

VOID *
AllocatePool (UINTN AllocationSize)
{
  VOID  *Memory = nullptr;

  if (gBS == nullptr) {
    return nullptr;
  }

  if (EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, AllocationSize, &Memory))) {
    return nullptr;
  }

  return Memory;
}

VOID
FreePool (VOID *Buffer)
{
  EFI_STATUS  Status = gBS->FreePool (Buffer);
  ASSERT_EFI_ERROR (Status);
}
