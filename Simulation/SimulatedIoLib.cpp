// IoLib instance for host builds: every access goes to the simulated chipset.
#include "Library/IoLib.h"
#include "SimulatedChipset.h"

UINT8
IoRead8 (UINTN Port)
{
  return gChipset.IoRead8 (Port);
}

UINT8
IoWrite8 (UINTN Port, UINT8 Value)
{
  gChipset.IoWrite8 (Port, Value);
  return Value;
}

UINT32
MmioRead32 (UINTN Address)
{
  return gChipset.MmioRead32 (Address);
}

UINT32
MmioWrite32 (UINTN Address, UINT32 Value)
{
  gChipset.MmioWrite32 (Address, Value);
  return Value;
}
