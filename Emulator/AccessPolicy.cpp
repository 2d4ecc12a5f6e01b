/*
 * Decides whether the image may make a given access, from one fixed stack range and a list of
 * half-open regions that Allow extends and Forget shrinks. Refusal tries the stack first, where
 * the stack pointer decides, and then the regions in the order they were added. An empty string
 * means the access is permitted, so callers test the result for emptiness.
 */
#include "AccessPolicy.h"

#include <algorithm>

#include "Simulation/Scenarios.h"

void
AccessPolicy::Allow (uint64_t Start, uint64_t Size, bool Writable, const std::string &Name)
{
  if (Size != 0) {
    mRegions.push_back ({ Start, Start + Size, Writable, Name });
  }
}

void
AccessPolicy::Forget (uint64_t Start)
{
  mRegions.erase (std::remove_if (mRegions.begin (), mRegions.end (), [Start](const Region &One) { return One.Start == Start; }),
                  mRegions.end ());
}

bool
AccessPolicy::InStack (uint64_t Address, uint64_t Size) const
{
  return Within (Address, Size, mStackBottom, mStackTop);
}

std::string
AccessPolicy::Refusal (uint64_t Address, uint64_t Size, bool Write, uint64_t StackPointer) const
{
  const std::string  What = (Write ? "write of " : "read of ") + std::to_string (Size) + " bytes at " + Hex (Address);

  if (InStack (Address, Size)) {
    return Address >= StackPointer ? "" : What + ", below the stack pointer " + Hex (StackPointer);
  }
  // The first region that holds the whole access settles it, so an access that spans two adjoining
  // regions is refused.
  for (const Region &Allowed : mRegions) {
    if (Within (Address, Size, Allowed.Start, Allowed.End)) {
      return !Write || Allowed.Writable ? "" : What + ", in the read-only " + Allowed.Name;
    }
  }
  return What + ", outside the image's sections, its stack, the firmware tables and live pool buffers";
}
