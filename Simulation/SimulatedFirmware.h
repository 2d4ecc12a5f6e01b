// UEFI firmware as the tool and the launcher see it: two consoles that record
// what they are given, a pool allocator that keeps count, the launcher's own
// loaded image and device, a disk holding the tool, image loading, a
// variable store and a reset that records what it was asked. Each service
// can be told to fail as real firmware does. The host build calls the
// services through the tables below; the emulator that runs an image file
// builds the same tables in the image's memory and routes their calls to the
// same service methods, which therefore take values, never host pointers.
#ifndef SIMULATED_FIRMWARE_H_
#define SIMULATED_FIRMWARE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Library/Uefi.h"

// How this firmware falls short of a healthy one: the scenario tables pick
// them, the services below act on them. A healthy firmware unless a member
// says otherwise.
struct FirmwareFaults {
  bool        NoImageHandle     = false;   // the entry point is given none
  bool        NoSystemTable     = false;
  bool        NoBootServices    = false;   // the system table's pointers
  bool        NoRuntimeServices = false;
  bool        NoConOut          = false;
  bool        NoStdErr          = false;
  EFI_STATUS  ConOutResult      = EFI_SUCCESS;
  EFI_STATUS  StdErrResult      = EFI_SUCCESS;
  EFI_STATUS  AllocateResult    = EFI_SUCCESS;
  EFI_STATUS  FreeResult        = EFI_SUCCESS;

  // What the launcher meets: its own file on a device, the tool's file (none
  // if null), the armed variable, image loading, the store and the reset.
  bool            Armed                 = false;
  UINT32          ArmedAttributes       = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                          EFI_VARIABLE_RUNTIME_ACCESS;   // as the Linux command writes it
  UINTN           ArmedBytes            = 1;
  const char16_t  *OwnPath              = u"\\EFI\\UpdateBackupBiosFlag\\UpdateBackupBiosFlagLauncher.efi";  // null: none
  bool            NoDevicePath          = false;
  const char16_t  *ToolPath             = u"\\EFI\\UpdateBackupBiosFlag\\UpdateBackupBiosFlag.efi";
  EFI_STATUS      LoadImageResult       = EFI_SUCCESS;   // for a file it finds
  bool            RefusedWithHandle     = false;         // a refusal hands out a handle (Secure Boot)
  EFI_STATUS      ToolStatus            = EFI_SUCCESS;   // what the started image returns
  UINTN           ExitDataSize          = 0;             // exit data it leaves, in bytes
  const char16_t  *FailingVariable      = nullptr;       // cannot be written or deleted
  EFI_STATUS      FailingVariableResult = EFI_SUCCESS;
  bool            ResetReturns          = false;         // a broken firmware's ResetSystem comes back
};

struct SimulatedConsole {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  Protocol{};   // first: the firmware hands out its address
  std::u16string                   Text;          // everything accepted, as written
  int                              Calls  = 0;

  // Records the string if Result (the console's fault) is success.
  EFI_STATUS OutputString (const std::u16string &String, EFI_STATUS Result);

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

struct SimulatedVariable {
  UINT32                Attributes;
  std::vector<uint8_t>  Data;

  bool operator== (const SimulatedVariable &Other) const { return Attributes == Other.Attributes && Data == Other.Data; }
};

// One SetVariable call as the firmware took it; no data is a deletion.
struct VariableWrite {
  std::u16string        Name;
  UINT32                Attributes;
  std::vector<uint8_t>  Data;
  EFI_STATUS            Status;

  bool operator== (const VariableWrite &Other) const
  {
    return Name == Other.Name && Attributes == Other.Attributes && Data == Other.Data && Status == Other.Status;
  }
};

struct ResetRequest {
  EFI_RESET_TYPE  Type;
  EFI_STATUS      Status;

  bool operator== (const ResetRequest &Other) const { return Type == Other.Type && Status == Other.Status; }
};

// What HandleProtocol finds; the caller gives the address it has for it.
enum class FirmwareProtocol { LoadedImage, DevicePath };

struct SimulatedFirmware {
  // Handles are values the images never dereference: the same on the host
  // and in the emulated machine.
  static constexpr uint64_t  kImageHandle  = 0x60000000;
  static constexpr uint64_t  kDeviceHandle = 0x60000010;
  static constexpr uint64_t  kToolHandle   = 0x60000020;

  EFI_SYSTEM_TABLE           SystemTable{};
  EFI_BOOT_SERVICES          BootServices{};
  EFI_RUNTIME_SERVICES       RuntimeServices{};
  EFI_LOADED_IMAGE_PROTOCOL  LoadedImage{};
  SimulatedConsole           ConOut;
  SimulatedConsole           StdErr;
  FirmwareFaults             Faults;

  // The pool.
  std::vector<PoolRequest>      Allocations;
  std::map<uint64_t, UINTN>     Outstanding;   // allocated and not yet freed: address, size
  int                           FreeCalls = 0;
  PoolMemory                    Memory;

  // The running image's file and device, and the files on that device.
  std::vector<uint8_t>               OwnFilePath;     // empty: LoadedImage.FilePath is null
  std::vector<uint8_t>               DevicePath;      // empty: the device has no device path
  std::vector<std::vector<uint8_t>>  Files;           // whole device paths LoadImage finds

  // The variable store, under the one vendor GUID images here use.
  EFI_GUID                                     VendorGuid{};
  std::map<std::u16string, SimulatedVariable>  Variables;

  std::function<void ()>  ResetHandler;       // how a run ends when ResetSystem does not return

  // What the images did.
  std::vector<std::vector<uint8_t>>  Loaded;  // paths given to LoadImage
  int                                Started  = 0;
  int                                Unloaded = 0;
  std::vector<VariableWrite>         VariableWrites;
  std::vector<ResetRequest>          Resets;
  bool                               ToolLoaded = false;   // a loaded image neither started nor unloaded

  SimulatedFirmware ();
  ~SimulatedFirmware ();
  SimulatedFirmware (const SimulatedFirmware &)             = delete;
  SimulatedFirmware &operator= (const SimulatedFirmware &)  = delete;

  // Takes the faults, and takes away the tables they say are missing.
  void Apply (const FirmwareFaults &Chosen);

  // The services, whoever calls them.
  EFI_STATUS OutputString (SimulatedConsole &Console, const std::u16string &String);
  EFI_STATUS AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, uint64_t *Address);
  EFI_STATUS FreePool (uint64_t Address);
  EFI_STATUS HandleProtocol (uint64_t Handle, const EFI_GUID &Protocol, FirmwareProtocol *Found) const;
  EFI_STATUS LoadImage (bool BootPolicy, uint64_t Parent, const std::vector<uint8_t> &Path, uint64_t *Handle);
  EFI_STATUS StartImage (uint64_t Handle, UINTN *ExitSize, uint64_t *ExitData);
  EFI_STATUS UnloadImage (uint64_t Handle);
  // Data is what the caller's buffer of *DataSize bytes receives.
  EFI_STATUS GetVariable (const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes, UINTN *DataSize,
                          std::vector<uint8_t> *Data) const;
  EFI_STATUS SetVariable (const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const std::vector<uint8_t> &Data);
  // Records the request; true if the firmware then comes back to the caller.
  bool ResetSystem (EFI_RESET_TYPE Type, EFI_STATUS Status);

  // What the entry point is given.
  EFI_HANDLE ImageHandle () const { return reinterpret_cast<EFI_HANDLE>(kImageHandle); }
  EFI_HANDLE EntryImageHandle () const { return Faults.NoImageHandle ? nullptr : ImageHandle (); }
  EFI_SYSTEM_TABLE *EntrySystemTable () { return Faults.NoSystemTable ? nullptr : &SystemTable; }
};

#endif
