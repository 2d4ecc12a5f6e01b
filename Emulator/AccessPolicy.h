// What an image run on the emulator may touch: one rule, used by the memory
// hook for the image's own loads and stores and by every firmware service
// that takes a pointer from it.
#ifndef ACCESS_POLICY_H_
#define ACCESS_POLICY_H_

#include <cstdint>
#include <string>
#include <vector>

class AccessPolicy {
public:
  AccessPolicy (uint64_t StackBottom, uint64_t StackTop) : mStackBottom (StackBottom), mStackTop (StackTop) {}

  // Memory besides the stack: the image's readable sections, the firmware's
  // tables and data, the general control register, live pool buffers.
  void Allow (uint64_t Start, uint64_t Size, bool Writable, const std::string &Name);
  void Forget (uint64_t Start);

  bool InStack (uint64_t Address, uint64_t Size) const;

  // Empty when the image may read (or write) [Address, Address + Size), its
  // live stack being [StackPointer, top); otherwise what it tried, in words.
  std::string Refusal (uint64_t Address, uint64_t Size, bool Write, uint64_t StackPointer) const;

private:
  struct Region {
    uint64_t     Start;
    uint64_t     End;
    bool         Writable;
    std::string  Name;
  };

  static bool Within (uint64_t Address, uint64_t Size, uint64_t Start, uint64_t End)
  {
    return Address >= Start && Address <= End && Size <= End - Address;
  }

  uint64_t             mStackBottom;
  uint64_t             mStackTop;
  std::vector<Region>  mRegions;
};

#endif
