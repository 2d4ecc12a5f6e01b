// The hardware seam: byte-wide I/O ports and 32-bit memory-mapped registers.
// The image links the processor instance (IoLibX64.cpp); host tests link a
// simulated chipset instead.
#ifndef IO_LIB_H_
#define IO_LIB_H_

#include "Uefi.h"

UINT8  IoRead8 (UINTN Port);
UINT8  IoWrite8 (UINTN Port, UINT8 Value);
UINT32 MmioRead32 (UINTN Address);
UINT32 MmioWrite32 (UINTN Address, UINT32 Value);

#endif
