// The simulated firmware as an image in the emulated machine meets it: its
// tables and data in the machine's memory, each service an entry address
// that the machine catches, and the arguments of each call marshalled
// between the image's memory and the simulation's services, every pointer
// judged by the access policy.
#ifndef FIRMWARE_MODEL_H_
#define FIRMWARE_MODEL_H_

#include <cstdint>
#include <string>

#include "AccessPolicy.h"
#include "Simulation/SimulatedFirmware.h"

// The machine's pages, and the size that covers a region of them.
constexpr uint64_t  kGuestPage = 0x1000;

inline uint64_t
GuestPagesFor (uint64_t Size)
{
  return (Size + kGuestPage - 1) & ~(kGuestPage - 1);
}

// The machine's memory, as the firmware reaches it.
enum class GuestPages { ReadOnly, ReadWrite, Entries };   // Entries: caught when the image calls them

class GuestMemory {
public:
  virtual ~GuestMemory () = default;
  virtual bool Map (uint64_t Address, uint64_t Size, GuestPages Kind) = 0;
  virtual void Unmap (uint64_t Address, uint64_t Size) = 0;
  virtual bool Read (uint64_t Address, void *Buffer, size_t Size) = 0;
  virtual bool Write (uint64_t Address, const void *Buffer, size_t Size) = 0;
};

// A call the machine caught at a service's entry.
struct FirmwareCall {
  uint64_t  Entry;
  uint64_t  Arguments[6];    // the first four from registers, then the stack's
  uint64_t  CallerStack;     // the caller's rsp, above the return address
};

enum class CallEnd { Return, Reset, Stop };

struct CallResult {
  CallEnd      End    = CallEnd::Return;
  EFI_STATUS   Status = EFI_SUCCESS;
  std::string  Reason;        // why the call stopped the run
};

class FirmwareModel {
public:
  FirmwareModel (SimulatedFirmware &Firmware, GuestMemory &Memory, AccessPolicy &Policy);
  ~FirmwareModel ();
  FirmwareModel (const FirmwareModel &)             = delete;
  FirmwareModel &operator= (const FirmwareModel &)  = delete;

  // Maps and fills the firmware's memory; false if the machine refused.
  bool Install ();

  uint64_t SystemTable () const;
  uint64_t ReturnAddress () const;          // where the entry point returns to
  bool IsEntry (uint64_t Address) const;    // a service's entry, or the return
  bool IsReturn (uint64_t Address) const { return Address == ReturnAddress (); }

  // A service called: a slot the images have no reason to use, or a service
  // whose pointers the image may not hand over, stops the run.
  CallResult Call (const FirmwareCall &Call);

private:
  uint64_t Place (const void *Data, size_t Size, const std::string &Name);
  std::string Readable (uint64_t Address, uint64_t Size, const FirmwareCall &Call) const;
  std::string Writable (uint64_t Address, uint64_t Size, const FirmwareCall &Call) const;
  bool ReadString (uint64_t Address, const FirmwareCall &Call, std::u16string *Text, std::string *Why);
  bool ReadGuid (uint64_t Address, const FirmwareCall &Call, EFI_GUID *Guid, std::string *Why);
  bool ReadVariableName (const FirmwareCall &Call, std::u16string *Name, EFI_GUID *Guid, std::string *Why);

  CallResult OutputString (const FirmwareCall &Call);
  CallResult AllocatePool (const FirmwareCall &Call);
  CallResult HandleProtocol (const FirmwareCall &Call);
  CallResult LoadImage (const FirmwareCall &Call);
  CallResult StartImage (const FirmwareCall &Call);
  CallResult GetVariable (const FirmwareCall &Call);
  CallResult SetVariable (const FirmwareCall &Call);

  SimulatedFirmware  &mFirmware;
  GuestMemory        &mMemory;
  AccessPolicy       &mPolicy;
  uint64_t           mNextData = 0;     // firmware data, placed one after another
  uint64_t           mNextPool = 0;
  uint64_t           mLoadedImage = 0;
  uint64_t           mDevicePath  = 0;
  uint64_t           mConOut      = 0;
  uint64_t           mStdErr      = 0;
};

#endif
