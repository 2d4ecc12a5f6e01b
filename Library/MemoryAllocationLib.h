// Pool memory from boot services.
#ifndef MEMORY_ALLOCATION_LIB_H_
#define MEMORY_ALLOCATION_LIB_H_

#include "Uefi.h"

// EfiBootServicesData; nullptr when the firmware cannot supply it.
VOID *AllocatePool (UINTN AllocationSize);
VOID FreePool (VOID *Buffer);

#endif
