#include "SimulatedChipset.h"

#include <cstdio>

SimulatedChipset  gChipset;

uint8_t
SimulatedChipset::ReadPort (uint64_t Port) const
{
  switch (Port) {
    case 0x70:
      // Write-only, except in alternate access mode on a chipset that has it.
      return (IndexReadback && (GeneralControl & kAlternateAccessMode) != 0) ? LowerIndex : 0xFF;
    case 0x71:
      return Cmos[LowerIndex & 0x7F];
    case 0x73:
      return Cmos[UpperIndex];
    default:
      return 0xFF;
  }
}

void
SimulatedChipset::WritePort (uint64_t Port, uint8_t Value)
{
  switch (Port) {
    case 0x70:
      LowerIndex = Value;
      break;
    case 0x71:
      Cmos[LowerIndex & 0x7F] = Value;
      break;
    case 0x72:
      UpperIndex = Value;
      break;
    case 0x73:
      Cmos[UpperIndex] = Value;
      break;
    default:
      break;
  }
}

void
SimulatedChipset::Record (AccessKind Kind, uint64_t Address, uint32_t Value)
{
  Trace.push_back ({ Kind, Address, Value });
  if (AfterAccess) {
    AfterAccess (*this);
  }
}

uint8_t
SimulatedChipset::IoRead8 (uint64_t Port)
{
  uint8_t  Value = ReadPort (Port);

  Record (AccessKind::IoRead8, Port, Value);
  return Value;
}

void
SimulatedChipset::IoWrite8 (uint64_t Port, uint8_t Value)
{
  WritePort (Port, Value);
  Record (AccessKind::IoWrite8, Port, Value);
}

uint32_t
SimulatedChipset::MmioRead32 (uint64_t Address)
{
  uint32_t  Value = Address == kGeneralControlAddress ? GeneralControl : 0xFFFFFFFF;

  Record (AccessKind::MmioRead32, Address, Value);
  return Value;
}

void
SimulatedChipset::MmioWrite32 (uint64_t Address, uint32_t Value)
{
  if (Address == kGeneralControlAddress) {
    GeneralControl = Value;
  }
  Record (AccessKind::MmioWrite32, Address, Value);
}

std::string
Describe (const Access &Entry)
{
  static const char *const  kNames[] = { "IoRead8", "IoWrite8", "MmioRead32", "MmioWrite32" };
  const bool                Mmio     = Entry.Kind == AccessKind::MmioRead32 || Entry.Kind == AccessKind::MmioWrite32;
  const bool                Read     = Entry.Kind == AccessKind::IoRead8 || Entry.Kind == AccessKind::MmioRead32;
  char                      Line[80];

  std::snprintf (Line, sizeof (Line), Mmio ? "%-12s 0x%08llX  %s 0x%08X" : "%-12s 0x%02llX        %s 0x%02X",
                 kNames[static_cast<int>(Entry.Kind)], static_cast<unsigned long long>(Entry.Address),
                 Read ? "->" : "<-", Entry.Value);
  return Line;
}

std::string
Describe (const std::vector<Access> &Trace)
{
  std::string  Text;

  for (const Access &Entry : Trace) {
    Text += Describe (Entry) + "\n";
  }

  return Text;
}
