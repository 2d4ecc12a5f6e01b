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

// Without boot services there is nothing to give the buffer back to (and
// AllocatePool cannot have handed one out).
VOID
FreePool (VOID *Buffer)
{
  if (gBS == nullptr) {
    return;
  }

  EFI_STATUS  Status = gBS->FreePool (Buffer);
  ASSERT_EFI_ERROR (Status);
}
