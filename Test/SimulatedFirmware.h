// UEFI firmware for host tests: a system table whose two consoles record
// what they are given, and a pool allocator that keeps count. Each service
// can be told to fail.
#ifndef SIMULATED_FIRMWARE_H_
#define SIMULATED_FIRMWARE_H_

#include <set>
#include <string>
#include <vector>

#include "Library/Uefi.h"

struct SimulatedConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  Protocol{};   // first: the firmware hands out its address
  std::u16string                   Text;          // everything accepted, as written
  EFI_STATUS                       Result = EFI_SUCCESS;
  int                              Calls  = 0;

  // The recorded text narrowed to ASCII, for readable comparisons.
  std::string Ascii () const;
};

struct PoolRequest {
  EFI_MEMORY_TYPE  Type;
  UINTN            Size;
};

struct SimulatedFirmware {
  EFI_SYSTEM_TABLE      SystemTable{};
  EFI_BOOT_SERVICES     BootServices{};
  EFI_RUNTIME_SERVICES  RuntimeServices{};
  SimulatedConsole      ConOut;
  SimulatedConsole      StdErr;
  EFI_STATUS            AllocateResult = EFI_SUCCESS;
  EFI_STATUS            FreeResult     = EFI_SUCCESS;
  std::vector<PoolRequest>  Allocations;
  std::set<void *>          Outstanding;   // allocated and not yet freed
  int                       FreeCalls = 0;

  SimulatedFirmware ();
  ~SimulatedFirmware ();
  SimulatedFirmware (const SimulatedFirmware &)             = delete;
  SimulatedFirmware &operator= (const SimulatedFirmware &)  = delete;

  EFI_HANDLE ImageHandle () { return &SystemTable; }   // any non-null handle serves
};

// Forgets the tables of an earlier run, as a freshly loaded image would.
void ResetSupportLibraryGlobals ();

#endif
