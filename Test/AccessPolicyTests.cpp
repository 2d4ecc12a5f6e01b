/*
 * Checks that an access policy allows or refuses a memory access by its address, size, direction
 * and the current stack pointer. A stack range and three regions are set up once, a table of
 * accesses is judged against them, and one region is then forgotten to see its address refused.
 */
#include <gtest/gtest.h>

#include "Emulator/AccessPolicy.h"

namespace {

constexpr uint64_t  kStackBottom = 0x20000000;
constexpr uint64_t  kStackTop    = 0x20010000;

// The one rule the memory hook and every firmware service judge by.
TEST (AccessPolicy, OneRuleForStackRegionsAndPoolBuffers)
{
  AccessPolicy  Policy (kStackBottom, kStackTop);
  Policy.Allow (0x10001000, 0x200, false, "section .rdata");
  Policy.Allow (0x10002000, 0x100, true, "section .data");
  Policy.Allow (0x50000000, 24, true, "pool buffer");

  struct Case {
    const char  *Name;
    uint64_t    Address;
    uint64_t    Size;
    bool        Write;
    uint64_t    StackPointer;
    const char  *Refused;    // nullptr: allowed; otherwise a part of the reason
  };
  // StackStraddlesPointer starts four bytes under the pointer and ends four above it;
  // PoolBufferPastEnd covers offsets 16 to 31 of a 24-byte buffer. In SizeWrapsAround address plus
  // size overflows to 0x100010FF, back inside .rdata, so a plain sum compared with the region's
  // end would let it through.
  const Case  Cases[] = {
    { "StackAtPointer",          kStackTop - 0x40,  8,  true,  kStackTop - 0x40, nullptr },
    { "StackBelowPointer",       kStackTop - 0x48,  8,  true,  kStackTop - 0x40, "below the stack pointer" },
    { "StackStraddlesPointer",   kStackTop - 0x44,  8,  false, kStackTop - 0x40, "below the stack pointer" },
    { "StackPastItsTop",         kStackTop - 4,     8,  false, kStackBottom,     "outside" },
    { "ReadOnlyRead",            0x10001100,        16, false, kStackTop,        nullptr },
    { "ReadOnlyWrite",           0x10001100,        16, true,  kStackTop,        "read-only section .rdata" },
    { "RegionLastByte",          0x100011FF,        1,  false, kStackTop,        nullptr },
    { "RegionOnePast",           0x100011FF,        2,  false, kStackTop,        "outside" },
    { "WritableWrite",           0x10002000,        8,  true,  kStackTop,        nullptr },
    { "PoolBufferWhole",         0x50000000,        24, true,  kStackTop,        nullptr },
    { "PoolBufferPastEnd",       0x50000010,        16, true,  kStackTop,        "outside" },
    { "SizeWrapsAround",         0x10001100,        ~uint64_t (0), false, kStackTop, "outside" },
    { "Nowhere",                 0x0,               8,  false, kStackTop,        "outside" },
  };

  for (const Case &One : Cases) {
    const std::string  Refusal = Policy.Refusal (One.Address, One.Size, One.Write, One.StackPointer);
    // A null Refused demands an empty reason; otherwise only a part of the text is looked for, so
    // the wording around it may change.
    if (One.Refused == nullptr) {
      EXPECT_EQ (Refusal, "") << One.Name;
    } else {
      EXPECT_NE (Refusal.find (One.Refused), std::string::npos) << One.Name << ": " << Refusal;
    }
  }

  // A freed buffer is no longer there.
  Policy.Forget (0x50000000);
  EXPECT_NE (Policy.Refusal (0x50000000, 8, false, kStackTop), "");
}

}  // namespace
