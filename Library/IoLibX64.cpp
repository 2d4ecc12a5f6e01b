// IoLib on the processor: port instructions and volatile 32-bit accesses at
// the physical address (firmware runs identity-mapped). Each call is exactly
// one bus access; the compiler may not merge, reorder or drop them.
#include "IoLib.h"

UINT8
IoRead8 (UINTN Port)
{
  UINT8  Value = 0;

  __asm__ __volatile__ ("inb %w1, %b0" : "=a" (Value) : "Nd" ((UINT16) Port) : "memory");
  return Value;
}

UINT8
IoWrite8 (UINTN Port, UINT8 Value)
{
  __asm__ __volatile__ ("outb %b0, %w1" : : "a" (Value), "Nd" ((UINT16) Port) : "memory");
  return Value;
}

// An MMIO register is reached at its physical address, which arrives as an
// integer: the cast is the point of these two functions.
// NOLINTBEGIN(performance-no-int-to-ptr)
UINT32
MmioRead32 (UINTN Address)
{
  return *reinterpret_cast<volatile UINT32 *>(Address);
}

UINT32
MmioWrite32 (UINTN Address, UINT32 Value)
{
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
  return Value;
}
// NOLINTEND(performance-no-int-to-ptr)
