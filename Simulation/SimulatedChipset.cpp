/*
 * Simulates the chipset's CMOS index and data ports and its general control register, and logs
 * each access it answers. An access first passes Answers, then reads or changes the state, and is
 * then recorded in the trace. A refused access changes neither registers nor trace; only the first
 * refusal's text is kept.
 */
#include "SimulatedChipset.h"

#include <cstdio>

#include "Scenarios.h"

// Prepare replaces the contents of this object, not the object itself, so references to it stay
// valid from one scenario to the next.
SimulatedChipset  gChipset;

uint8_t
SimulatedChipset::ReadPort (uint64_t Port) const
{
  switch (Port) {
    case 0x70:
      // Write-only, except in alternate access mode on a chipset that has it.
      return (IndexReadback && (GeneralControl & kAlternateAccessMode) != 0) ? LowerIndex : 0xFF;
    case 0x71:
      // Bit 7 of the index is the NMI bit and selects no byte: index 0x8A reads byte 0x0A.
      return Cmos[LowerIndex & 0x7F];
    case 0x73:
      // The upper index is used without a mask, so values below 0x80 reach the same bytes as port
      // 0x71.
      return Cmos[UpperIndex];
    default:
      return 0xFF;                              // 0x72: write-only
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
  // The entry is added before the hook runs, so AfterAccess sees a trace that already includes
  // this access and, for a write, the new state.
  Trace.push_back ({ Kind, Address, Value });
  if (AfterAccess) {
    AfterAccess (*this);
  }
}

// Returns an empty text for an access the chipset answers, otherwise the reason it does not. Ports
// and memory addresses are checked separately, so a port number used as a memory address is
// refused.
std::string
SimulatedChipset::Refusal (AccessKind Kind, uint64_t Address)
{
  const bool  Port = Kind == AccessKind::IoRead8 || Kind == AccessKind::IoWrite8;
  const bool  Read = Kind == AccessKind::IoRead8 || Kind == AccessKind::MmioRead32;

  if (Port ? (Address >= kFirstRtcPort && Address <= kLastRtcPort) : Address == kGeneralControlAddress) {
    return "";
  }
  return std::string (Port ? (Read ? "byte read of port " : "byte write of port ")
                           : (Read ? "32-bit read at " : "32-bit write at ")) +
         Hex (Address) + (Port ? ": the chipset answers only ports " + Hex (kFirstRtcPort) + " to " + Hex (kLastRtcPort)
                               : ": the chipset answers only the general control register at " + Hex (kGeneralControlAddress));
}

bool
SimulatedChipset::Answers (AccessKind Kind, uint64_t Address)
{
  const std::string  Why = Refusal (Kind, Address);

  if (Why.empty ()) {
    return true;
  }
  // Keeps the first reason, since later refusals may only follow from it.
  if (Refused.empty ()) {
    Refused = Why;
  }
  if (OnRefused) {
    OnRefused ();                                // does not come back
  }
  // Reached only without a hook; the callers then drop the write or read all ones.
  return false;
}

uint8_t
SimulatedChipset::IoRead8 (uint64_t Port)
{
  if (!Answers (AccessKind::IoRead8, Port)) {
    return 0xFF;
  }

  // Taken before Record, so a hook that changes the chipset cannot alter what this read returns.
  uint8_t  Value = ReadPort (Port);

  Record (AccessKind::IoRead8, Port, Value);
  return Value;
}

void
SimulatedChipset::IoWrite8 (uint64_t Port, uint8_t Value)
{
  if (!Answers (AccessKind::IoWrite8, Port)) {
    return;
  }
  WritePort (Port, Value);
  Record (AccessKind::IoWrite8, Port, Value);
}

uint32_t
SimulatedChipset::MmioRead32 (uint64_t Address)
{
  if (!Answers (AccessKind::MmioRead32, Address)) {
    return 0xFFFFFFFF;
  }

  Record (AccessKind::MmioRead32, Address, GeneralControl);
  return GeneralControl;
}

void
SimulatedChipset::MmioWrite32 (uint64_t Address, uint32_t Value)
{
  if (!Answers (AccessKind::MmioWrite32, Address)) {
    return;
  }

  GeneralControl = Value;
  Record (AccessKind::MmioWrite32, Address, Value);
}

std::string
Describe (const Access &Entry)
{
  // Indexed by the numeric value of AccessKind, so the order must match the enumeration.
  static const char *const  kNames[] = { "IoRead8", "IoWrite8", "MmioRead32", "MmioWrite32" };
  const bool                Mmio     = Entry.Kind == AccessKind::MmioRead32 || Entry.Kind == AccessKind::MmioWrite32;
  const bool                Read     = Entry.Kind == AccessKind::IoRead8 || Entry.Kind == AccessKind::MmioRead32;
  char                      Line[80];

  // Both formats take the same four arguments. The extra blanks after a port make up for its
  // shorter address, so the arrows line up in a mixed trace.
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
