// Boot services whose pool is the host heap, for host tests and fuzzers of
// library code that allocates; gRefuseHeapPool makes AllocatePool fail.
#ifndef HEAP_POOL_H_
#define HEAP_POOL_H_

#include <cstdlib>

#include "Library/Uefi.h"

inline bool  gRefuseHeapPool = false;

inline EFI_STATUS EFIAPI
HeapAllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  *Buffer = gRefuseHeapPool ? nullptr : std::malloc (Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI
HeapFreePool (VOID *Buffer)
{
  std::free (Buffer);
  return EFI_SUCCESS;
}

inline EFI_BOOT_SERVICES
HeapBootServices ()
{
  EFI_BOOT_SERVICES  Services{};

  Services.AllocatePool = HeapAllocatePool;
  Services.FreePool     = HeapFreePool;
  return Services;
}

#endif
