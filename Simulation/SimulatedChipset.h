// A chipset as the tool sees it: RTC CMOS RAM (lower and upper bank), both
// index latches, the NMI-mask bit, the general control register with its
// alternate access mode, and an ordered trace of every access. The host
// tests reach it through the simulated IoLib instance; the emulator that
// runs the image file reaches it from the image's in/out instructions and
// register accesses.
#ifndef SIMULATED_CHIPSET_H_
#define SIMULATED_CHIPSET_H_

#include "Contract.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class AccessKind { IoRead8, IoWrite8, MmioRead32, MmioWrite32 };

struct Access {
  AccessKind  Kind;
  uint64_t    Address;
  uint32_t    Value;

  bool operator== (const Access &Other) const
  {
    return Kind == Other.Kind && Address == Other.Address && Value == Other.Value;
  }
};

// Readable one-line form for failure messages and the preview tool.
std::string Describe (const Access &Entry);
std::string Describe (const std::vector<Access> &Trace);

constexpr uint64_t  kGeneralControlAddress = Contract::kControlRegister;
constexpr uint32_t  kAlternateAccessMode   = Contract::kAlternateAccess;
constexpr uint16_t  kFirstRtcPort          = Contract::kRtcIndexPort;
constexpr uint16_t  kLastRtcPort           = Contract::kLastRtcPort;

struct SimulatedChipset {
  std::array<uint8_t, 256>  Cmos{};
  uint8_t                   LowerIndex       = 0;   // last value written to port 0x70, NMI bit included
  uint8_t                   UpperIndex       = 0;   // last value written to port 0x72
  uint32_t                  GeneralControl   = 0;
  bool                      IndexReadback    = true;   // false: port 0x70 reads 0xFF even in alternate access mode
  std::vector<Access>       Trace;

  // Runs after every access, with the access already in Trace: lets a test
  // play another agent that changes the hardware between two steps.
  std::function<void (SimulatedChipset &)>  AfterAccess;

  // The first access the chipset does not answer, in words; such an access
  // reaches nothing and is not traced. OnRefused then ends the run as the
  // emulator would (the host run jumps out of it); without it the access
  // reads all ones and the run goes on.
  std::string               Refused;
  std::function<void ()>    OnRefused;

  // Empty when the chipset answers the access: the RTC ports and the
  // general control register's four bytes, nothing else.
  static std::string Refusal (AccessKind Kind, uint64_t Address);

  bool NmiMasked () const { return (LowerIndex & 0x80) != 0; }

  // One bus access each, recorded in Trace.
  uint8_t  IoRead8 (uint64_t Port);
  void     IoWrite8 (uint64_t Port, uint8_t Value);
  uint32_t MmioRead32 (uint64_t Address);
  void     MmioWrite32 (uint64_t Address, uint32_t Value);

private:
  uint8_t  ReadPort (uint64_t Port) const;
  void     WritePort (uint64_t Port, uint8_t Value);
  void     Record (AccessKind Kind, uint64_t Address, uint32_t Value);
  bool     Answers (AccessKind Kind, uint64_t Address);
};

// The instance the simulated IoLib reaches; tests reset it between cases.
extern SimulatedChipset  gChipset;

#endif
