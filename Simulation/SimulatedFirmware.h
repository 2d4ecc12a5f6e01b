// UEFI firmware as the tool sees it: two consoles that record what they are
// given, and a pool allocator that keeps count. Each service can be told to
// fail. The host build calls the services through the tables below; the
// emulator that runs the image file builds the same tables in the image's
// memory and routes their calls to the same service methods.
#ifndef SIMULATED_FIRMWARE_H_
#define SIMULATED_FIRMWARE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Library/Uefi.h"

struct SimulatedConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  Protocol{};   // first: the firmware hands out its address
  std::u16string                   Text;          // everything accepted, as written
  EFI_STATUS                       Result = EFI_SUCCESS;
  int                              Calls  = 0;

  EFI_STATUS OutputString (const std::u16string &String);

  // The recorded text narrowed to ASCII, for readable comparisons.
  std::string Ascii () const;
};

struct PoolRequest {
  EFI_MEMORY_TYPE  Type;
  UINTN            Size;

  bool operator== (const PoolRequest &Other) const { return Type == Other.Type && Size == Other.Size; }
};

// Where pool buffers live: the host heap by default, the emulated machine's
// memory when the image file runs.
struct PoolMemory {
  std::function<uint64_t (UINTN Size)>   Reserve;    // 0: none left
  std::function<void (uint64_t Address)> Release;
};

struct SimulatedFirmware {
  EFI_SYSTEM_TABLE      SystemTable{};
  EFI_BOOT_SERVICES     BootServices{};
  EFI_RUNTIME_SERVICES  RuntimeServices{};
  SimulatedConsole      ConOut;
  SimulatedConsole      StdErr;
  EFI_STATUS            AllocateResult = EFI_SUCCESS;
  EFI_STATUS            FreeResult     = EFI_SUCCESS;
  std::vector<PoolRequest>      Allocations;
  std::map<uint64_t, UINTN>     Outstanding;   // allocated and not yet freed: address, size
  int                           FreeCalls = 0;
  PoolMemory                    Memory;

  SimulatedFirmware ();
  ~SimulatedFirmware ();
  SimulatedFirmware (const SimulatedFirmware &)             = delete;
  SimulatedFirmware &operator= (const SimulatedFirmware &)  = delete;

  // The boot services, whoever calls them.
  EFI_STATUS AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, uint64_t *Address);
  EFI_STATUS FreePool (uint64_t Address);

  EFI_HANDLE ImageHandle () { return &SystemTable; }   // any non-null handle serves
};

#endif
