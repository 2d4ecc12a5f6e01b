/*
 * Answers UEFI service calls from simulated state and records what was asked. In a host build a
 * call enters through a Host function in one of the tables, which turns pointers into values and
 * passes them to the instance mRunning names; the method there consults Faults, changes the state
 * and returns the status. AllocatePool, StartImage, FreePool and the destructor share Outstanding,
 * the buffers still owed to the pool, and ToolLoaded ties LoadImage to the StartImage or
 * UnloadImage that ends it. The constructor sets mRunning and the destructor clears it, so only
 * one instance may live at a time.
 */
#include "SimulatedFirmware.h"

#include <cstdlib>
#include <cstring>

#include "DevicePathBytes.h"

namespace {

// The table entries are plain functions, as in firmware; they find their
// simulation through the one that is running.
SimulatedFirmware  *mRunning = nullptr;

// The most of a device path the firmware reads; no real path comes near it.
constexpr size_t  mMaxDevicePath = 0x10000;

const EFI_GUID  mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID  mDevicePathGuid  = EFI_DEVICE_PATH_PROTOCOL_GUID;

bool
SameGuid (const EFI_GUID &One, const EFI_GUID &Other)
{
  return std::memcmp (&One, &Other, sizeof (EFI_GUID)) == 0;
}

// A null pointer has to be caught here, because constructing a std::u16string from one is
// undefined; a null passed to the console thus counts as a call that printed nothing.
std::u16string
HostString (const CHAR16 *String)
{
  return String == nullptr ? std::u16string () : std::u16string (String);
}

EFI_STATUS EFIAPI
HostOutputString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String)
{
  // Protocol is at offset zero, so the interface pointer is also the address of its
  // SimulatedConsole. The method compares that address with ConOut to pick the console's fault.
  return mRunning->OutputString (*reinterpret_cast<SimulatedConsole *>(This), HostString (String));
}

EFI_STATUS EFIAPI
HostAllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer)
{
  uint64_t    Address = 0;
  EFI_STATUS  Status  = mRunning->AllocatePool (PoolType, Size, &Address);

  if (Status == EFI_SUCCESS) {
    *Buffer = reinterpret_cast<VOID *>(Address);
  }
  return Status;
}

EFI_STATUS EFIAPI
HostFreePool (VOID *Buffer)
{
  return mRunning->FreePool (reinterpret_cast<uint64_t>(Buffer));
}

EFI_STATUS EFIAPI
HostHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  FirmwareProtocol  Found{};
  EFI_STATUS        Status = mRunning->HandleProtocol (reinterpret_cast<uint64_t>(Handle), *Protocol, &Found);

  // FilePath and DevicePath point into vectors that may be filled after construction, so their
  // addresses are taken at each successful lookup. Resizing those vectors afterwards would leave
  // the caller with stale pointers.
  if (Status == EFI_SUCCESS) {
    SimulatedFirmware  &Firmware = *mRunning;
    Firmware.LoadedImage.DeviceHandle = reinterpret_cast<EFI_HANDLE>(SimulatedFirmware::kDeviceHandle);
    Firmware.LoadedImage.FilePath     = Firmware.OwnFilePath.empty () ? nullptr
                                        : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Firmware.OwnFilePath.data ());
    *Interface = Found == FirmwareProtocol::LoadedImage ? static_cast<VOID *>(&Firmware.LoadedImage)
                                                        : static_cast<VOID *>(Firmware.DevicePath.data ());
  }
  return Status;
}

EFI_STATUS EFIAPI
HostLoadImage (BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
               UINTN SourceSize, EFI_HANDLE *ImageHandle)
{
  if (SourceBuffer != nullptr || SourceSize != 0 || ImageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;               // only loading from a device path is simulated
  }

  auto  Read = [](uint64_t Address, void *Buffer, size_t Size) {
    std::memcpy (Buffer, reinterpret_cast<const void *>(Address), Size);
    return true;
  };
  // A null path becomes an empty one, which LoadImage records and then answers with
  // EFI_INVALID_PARAMETER.
  const DevicePathBytes::Bytes  Path   = DevicePath == nullptr ? DevicePathBytes::Bytes ()
                                         : DevicePathBytes::ReadPath (Read, reinterpret_cast<uint64_t>(DevicePath), mMaxDevicePath);
  uint64_t                      Handle = 0;
  EFI_STATUS                    Status = mRunning->LoadImage (BootPolicy != FALSE, reinterpret_cast<uint64_t>(Parent), Path, &Handle);

  // The handle, not the status, decides this: with RefusedWithHandle the load fails and still
  // hands out a handle, which the caller must unload. LoadImage zeroes it first, so zero means
  // there is none.
  if (Handle != 0) {
    *ImageHandle = reinterpret_cast<EFI_HANDLE>(Handle);
  }
  return Status;
}

EFI_STATUS EFIAPI
HostStartImage (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData)
{
  UINTN       Size   = 0;
  uint64_t    Data   = 0;
  EFI_STATUS  Status = mRunning->StartImage (reinterpret_cast<uint64_t>(ImageHandle), &Size, &Data);

  if (ExitDataSize != nullptr) {
    *ExitDataSize = Size;
  }
  if (ExitData != nullptr) {
    *ExitData = reinterpret_cast<CHAR16 *>(Data);
  }
  return Status;
}

EFI_STATUS EFIAPI
HostUnloadImage (EFI_HANDLE ImageHandle)
{
  return mRunning->UnloadImage (reinterpret_cast<uint64_t>(ImageHandle));
}

EFI_STATUS EFIAPI
HostGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  std::vector<uint8_t>  Value;
  EFI_STATUS            Status = mRunning->GetVariable (HostString (Name), *Guid, Attributes, DataSize, &Value);
  // GetVariable succeeds only if the value fits in *DataSize, so the copy stays within the size
  // the caller gave. A size query for a non-empty value, with *DataSize 0 and null Data, has
  // already ended in EFI_BUFFER_TOO_SMALL and needs no buffer.
  if (Status == EFI_SUCCESS && !Value.empty ()) {
    if (Data == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy (Data, Value.data (), Value.size ());
  }
  return Status;
}

EFI_STATUS EFIAPI
HostSetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  if (Name == nullptr || Guid == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // A deletion may come with null Data and size 0; both ends of the range are then null and the
  // vector is empty.
  const auto  *Bytes = static_cast<const uint8_t *>(Data);
  return mRunning->SetVariable (HostString (Name), *Guid, Attributes, std::vector<uint8_t> (Bytes, Bytes + DataSize));
}

VOID EFIAPI
HostResetSystem (EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData)
{
  (void) DataSize;
  (void) ResetData;
  // ResetSystem returns true when the faults make the reset come back, and the caller then simply
  // resumes. Otherwise the handler ends the run, if one is set.
  if (!mRunning->ResetSystem (ResetType, ResetStatus) && mRunning->ResetHandler) {
    mRunning->ResetHandler ();                  // does not come back
  }
}

}  // namespace

EFI_STATUS
SimulatedConsole::OutputString (const std::u16string &String, EFI_STATUS Result)
{
  // Rejected strings count as calls too, so Calls can exceed what Text shows.
  Calls++;
  if (Result == EFI_SUCCESS) {
    Text += String;
  }

  return Result;
}

std::string
SimulatedConsole::Ascii () const
{
  return std::string (Text.begin (), Text.end ());
}

SimulatedFirmware::SimulatedFirmware ()
{
  // Entries not set here stay null from the value-initialised tables, so a new service needs a
  // Host function and a line here before host code can call it. The tables point at members of
  // this object, so a copy would still refer to the original.
  ConOut.Protocol.OutputString     = HostOutputString;
  StdErr.Protocol.OutputString     = HostOutputString;
  BootServices.AllocatePool        = HostAllocatePool;
  BootServices.FreePool            = HostFreePool;
  BootServices.HandleProtocol      = HostHandleProtocol;
  BootServices.LoadImage           = HostLoadImage;
  BootServices.StartImage          = HostStartImage;
  BootServices.UnloadImage         = HostUnloadImage;
  RuntimeServices.GetVariable      = HostGetVariable;
  RuntimeServices.SetVariable      = HostSetVariable;
  RuntimeServices.ResetSystem      = HostResetSystem;
  SystemTable.ConOut               = &ConOut.Protocol;
  SystemTable.StdErr               = &StdErr.Protocol;
  SystemTable.BootServices         = &BootServices;
  SystemTable.RuntimeServices      = &RuntimeServices;
  LoadedImage.SystemTable          = &SystemTable;
  Memory.Reserve                   = [](UINTN Size) { return reinterpret_cast<uint64_t>(std::malloc (Size)); };
  Memory.Release                   = [](uint64_t Address) { std::free (reinterpret_cast<void *>(Address)); };
  mRunning                         = this;
}

void
SimulatedFirmware::Apply (const FirmwareFaults &Chosen)
{
  Faults = Chosen;
  // Each pointer is set in both directions, so applying a healthy set after a faulty one brings
  // the tables back. NoImageHandle and NoSystemTable take effect in EntryImageHandle and
  // EntrySystemTable instead.
  SystemTable.BootServices    = Faults.NoBootServices ? nullptr : &BootServices;
  SystemTable.RuntimeServices = Faults.NoRuntimeServices ? nullptr : &RuntimeServices;
  SystemTable.ConOut          = Faults.NoConOut ? nullptr : &ConOut.Protocol;
  SystemTable.StdErr          = Faults.NoStdErr ? nullptr : &StdErr.Protocol;
}

SimulatedFirmware::~SimulatedFirmware ()
{
  // Buffers a failing FreePool kept: released here, so the sanitizers
  // report leaks of the code under test only.
  for (const auto &Buffer : Outstanding) {
    Memory.Release (Buffer.first);
  }

  mRunning = nullptr;
}

EFI_STATUS
SimulatedFirmware::OutputString (SimulatedConsole &Console, const std::u16string &String)
{
  return Console.OutputString (String, &Console == &ConOut ? Faults.ConOutResult : Faults.StdErrResult);
}

EFI_STATUS
SimulatedFirmware::AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, uint64_t *Address)
{
  // Logged before the fault is consulted, so refused requests appear in Allocations as well;
  // Outstanding gets only those that were granted.
  Allocations.push_back ({ PoolType, Size });
  if (Faults.AllocateResult != EFI_SUCCESS) {
    return Faults.AllocateResult;
  }

  *Address = Memory.Reserve (Size);
  if (*Address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  Outstanding[*Address] = Size;
  return EFI_SUCCESS;
}

EFI_STATUS
SimulatedFirmware::FreePool (uint64_t Address)
{
  FreeCalls++;
  // A refused free leaves the buffer in Outstanding, still allocated, for the destructor to
  // release.
  if (Faults.FreeResult != EFI_SUCCESS) {
    return Faults.FreeResult;
  }

  // The map judges what may be freed: an address never handed out, or freed already, finds no
  // entry and doesn't reach Memory.Release.
  if (Outstanding.erase (Address) == 0) {
    return EFI_INVALID_PARAMETER;
  }

  Memory.Release (Address);
  return EFI_SUCCESS;
}

EFI_STATUS
SimulatedFirmware::HandleProtocol (uint64_t Handle, const EFI_GUID &Protocol, FirmwareProtocol *Found) const
{
  if (Handle == kImageHandle && SameGuid (Protocol, mLoadedImageGuid)) {
    *Found = FirmwareProtocol::LoadedImage;
    return EFI_SUCCESS;
  }
  if (Handle == kDeviceHandle && SameGuid (Protocol, mDevicePathGuid) && !DevicePath.empty ()) {
    *Found = FirmwareProtocol::DevicePath;
    return EFI_SUCCESS;
  }
  // A known handle that lacks the protocol gives EFI_UNSUPPORTED, as the device does when
  // DevicePath is empty; an unknown handle gives EFI_INVALID_PARAMETER.
  return Handle == kImageHandle || Handle == kDeviceHandle || Handle == kToolHandle ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

EFI_STATUS
SimulatedFirmware::LoadImage (bool BootPolicy, uint64_t Parent, const std::vector<uint8_t> &Path, uint64_t *Handle)
{
  *Handle = 0;
  Loaded.push_back (Path);
  if (BootPolicy || Parent != kImageHandle || Path.empty ()) {
    return EFI_INVALID_PARAMETER;
  }

  bool  Found = false;
  for (const auto &File : Files) {
    Found = Found || File == Path;
  }
  if (!Found) {
    return EFI_NOT_FOUND;
  }
  // A refusal with RefusedWithHandle set passes this test and goes on to hand out the handle, so
  // ToolLoaded is true while the status is an error. StartImage refuses such an image, which
  // leaves UnloadImage to let it go.
  if (Faults.LoadImageResult != EFI_SUCCESS && !Faults.RefusedWithHandle) {
    return Faults.LoadImageResult;
  }

  ToolLoaded = true;
  *Handle     = kToolHandle;
  return Faults.LoadImageResult;
}

EFI_STATUS
SimulatedFirmware::StartImage (uint64_t Handle, UINTN *ExitSize, uint64_t *ExitData)
{
  *ExitSize = 0;
  *ExitData = 0;
  if (Handle != kToolHandle || !ToolLoaded || Faults.LoadImageResult != EFI_SUCCESS) {
    return EFI_INVALID_PARAMETER;               // no handle, or an image Secure Boot refused
  }

  // A started application is unloaded when it returns: its handle is gone.
  Started++;
  ToolLoaded = false;
  // Exit data comes from the pool and is entered in Outstanding, so the caller owes a FreePool for
  // it. It isn't listed in Allocations, and if Reserve returns 0, size and address both stay 0.
  if (Faults.ExitDataSize != 0) {
    *ExitData = Memory.Reserve (Faults.ExitDataSize);
    if (*ExitData != 0) {
      Outstanding[*ExitData] = Faults.ExitDataSize;
      *ExitSize = Faults.ExitDataSize;
    }
  }
  return Faults.ToolStatus;
}

EFI_STATUS
SimulatedFirmware::UnloadImage (uint64_t Handle)
{
  // StartImage has already cleared ToolLoaded for a started image, so unloading it afterwards is
  // refused, as is unloading twice.
  if (Handle != kToolHandle || !ToolLoaded) {
    return EFI_INVALID_PARAMETER;
  }

  Unloaded++;
  ToolLoaded = false;
  return EFI_SUCCESS;
}

EFI_STATUS
SimulatedFirmware::GetVariable (const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes, UINTN *DataSize,
                                std::vector<uint8_t> *Data) const
{
  const auto  Variable = Variables.find (Name);
  if (!SameGuid (Guid, VendorGuid) || Variable == Variables.end ()) {
    return EFI_NOT_FOUND;
  }

  const size_t  Size = Variable->second.Data.size ();
  // Only the needed size is reported: for a one-byte value and *DataSize 0, the caller gets 1 and
  // can ask again.
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Size;
  *Data     = Variable->second.Data;
  if (Attributes != nullptr) {
    *Attributes = Variable->second.Attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
SimulatedFirmware::SetVariable (const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const std::vector<uint8_t> &Data)
{
  // The first branch that matches decides the status, and the attribute check has to come before
  // the deletion. With a variable stored under attributes 7, a write or deletion with 3 is
  // refused, while an empty write with 7, or any with 0, removes it.
  EFI_STATUS  Status = EFI_SUCCESS;

  const auto  Existing = Variables.find (Name);

  // As UEFI has it: a variable keeps its attributes, so a write or a
  // deletion that gives others is refused and changes nothing; a deletion
  // with no attributes at all goes by the name alone.
  if (!SameGuid (Guid, VendorGuid) || Name.empty ()) {
    Status = EFI_INVALID_PARAMETER;             // this firmware keeps only the project's variables
  } else if (Faults.FailingVariable != nullptr && Name == Faults.FailingVariable) {
    Status = Faults.FailingVariableResult;
  } else if (Existing != Variables.end () && Attributes != 0 && Attributes != Existing->second.Attributes) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Data.empty () || Attributes == 0) {
    Status = Variables.erase (Name) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  } else if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Variables[Name] = { Attributes, Data };
  }

  // Recorded after the chain so that the entry carries the final status, refused calls included.
  VariableWrites.push_back ({ Name, Attributes, Data, Status });
  return Status;
}

bool
SimulatedFirmware::ResetSystem (EFI_RESET_TYPE Type, EFI_STATUS Status)
{
  Resets.push_back ({ Type, Status });
  return Faults.ResetReturns;
}
