// IoLib on the processor: port instructions, and 32-bit loads and stores at
// the physical address (firmware runs identity-mapped). Each accessor is one
// instruction in inline assembly, so each call is exactly one bus access of
// its width: the compiler can neither merge, reorder or drop it nor fold a
// read and the write that follows into one read-modify-write instruction.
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

UINT32
MmioRead32 (UINTN Address)
{
  UINT32  Value = 0;

  __asm__ __volatile__ ("movl (%1), %0" : "=r" (Value) : "r" (Address) : "memory");
  return Value;
}

UINT32
MmioWrite32 (UINTN Address, UINT32 Value)
{
  __asm__ __volatile__ ("movl %0, (%1)" : : "r" (Value), "r" (Address) : "memory");
  return Value;
}
