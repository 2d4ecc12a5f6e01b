/*
 * Places a simulated firmware in the machine's memory and answers the calls an image makes to it.
 * The constructor ties the simulation's pool to machine pages, Install writes tables whose slots
 * hold entry addresses, and Call turns a caught entry address back into a service number and
 * dispatches it. Memory behind a pointer from the image is touched only after the access policy
 * has accepted it. Install has to come before Call, because it sets the console, loaded image and
 * device path addresses that the handlers compare or hand out.
 */
#include "FirmwareModel.h"

#include <iterator>
#include <vector>

#include "Simulation/DevicePathBytes.h"
#include "Simulation/Scenarios.h"

namespace {

// The firmware's part of the machine's memory map.
constexpr uint64_t  kDataBase    = 0x30000000;   // tables and data, read-only to the image
// Place refuses data that would run past these four pages.
constexpr uint64_t  kDataSize    = 0x4000;
constexpr uint64_t  kEntriesBase = 0x40000000;   // one address per service, caught before it runs
constexpr uint64_t  kPoolBase    = 0x50000000;
constexpr uint64_t  kPoolEnd     = 0x60000000;   // the handles start here, never mapped
constexpr uint64_t  kPoolStride  = 0x10000;      // each buffer on pages of its own
constexpr size_t    kMaxDevicePath = 0x10000;

// The entries, in the order of their addresses. Unexpected is in every table
// slot neither application has a reason to call.
enum Service : uint64_t {
  // A service's value is its offset in the entries page, so the return is caught at 0x40000000 and
  // OutputString at 0x40000001. The order must match kServiceNames.
  ServiceReturn, ServiceOutputString, ServiceAllocatePool, ServiceFreePool, ServiceHandleProtocol, ServiceLoadImage, ServiceStartImage, ServiceUnloadImage,
  ServiceGetVariable, ServiceSetVariable, ServiceResetSystem, ServiceUnexpected, ServiceCount
};
constexpr const char  *kServiceNames[] = {
  "the return", "OutputString", "AllocatePool", "FreePool", "HandleProtocol", "LoadImage", "StartImage", "UnloadImage",
  "GetVariable", "SetVariable", "ResetSystem", "an unexpected firmware service",
};
// This catches a missing name, not two names in the wrong order.
static_assert (std::size (kServiceNames) == ServiceCount, "one name per service");

template <typename Slot>
Slot
Entry (Service Which)
{
  // For example, ServiceAllocatePool is 2, so its slot holds 0x40000002. Entries can lie one byte
  // apart because the machine catches the address before the byte there runs.
  return reinterpret_cast<Slot>(kEntriesBase + Which);
}

// Every slot of a table at Unexpected first.
template <typename Table>
void
FillUnexpected (Table *Slots)
{
  // The table is treated as plain 64-bit words, so a table header is overwritten too, and Install
  // has to clear it afterwards.
  auto  *Words = reinterpret_cast<uint64_t *>(Slots);
  for (size_t Index = 0; Index < sizeof (Table) / sizeof (uint64_t); Index++) {
    Words[Index] = kEntriesBase + ServiceUnexpected;
  }
}

}  // namespace

// Memory is only stored here, not called, because Machine passes itself while it is still being
// built and has no engine yet. The two callbacks capture this, so the simulation must not use them
// once the model is gone.
FirmwareModel::FirmwareModel (SimulatedFirmware &Firmware, GuestMemory &Memory, AccessPolicy &Policy)
  : mFirmware (Firmware), mMemory (Memory), mPolicy (Policy), mNextData (kDataBase), mNextPool (kPoolBase)
{
  // Pool buffers come from the machine's memory while it runs.
  mFirmware.Memory.Reserve = [this](UINTN Size) -> uint64_t {
    // A size above the stride would run into the next buffer. The range holds 0x10000000 / 0x10000
    // = 4096 buffers; after that each request gets 0, the failure value.
    if (Size == 0 || Size > kPoolStride || mNextPool >= kPoolEnd) {
      return 0;
    }
    const uint64_t  Address = mNextPool;
    // The address moves on even if the mapping fails and is not handed out again, so a stale
    // pointer to a freed buffer meets unmapped memory instead of a newer buffer.
    mNextPool += kPoolStride;
    if (!mMemory.Map (Address, GuestPagesFor (Size), GuestPages::ReadWrite)) {
      return 0;
    }
    // The policy gets the exact size while the mapping is whole pages: of a 100-byte buffer 0x1000
    // bytes are mapped, yet touching byte 100 is still refused.
    mPolicy.Allow (Address, Size, true, "pool buffer");
    return Address;
  };
  mFirmware.Memory.Release = [this](uint64_t Address) {
    // The size to unmap comes from Outstanding, so the buffer must still be listed there when
    // Release is called. The policy entry goes in either case.
    const auto  Buffer = mFirmware.Outstanding.find (Address);
    if (Buffer != mFirmware.Outstanding.end ()) {
      mMemory.Unmap (Address, GuestPagesFor (Buffer->second));
    }
    mPolicy.Forget (Address);
  };
}

// Replaces the callbacks that captured this, since the simulation is only referenced and lives on.
// A later reservation then gets 0 and a later release does nothing.
FirmwareModel::~FirmwareModel ()
{
  // The pool pages go with the machine.
  mFirmware.Memory.Reserve = [](UINTN) -> uint64_t { return 0; };
  mFirmware.Memory.Release = [](uint64_t) {};
}

uint64_t
FirmwareModel::Place (const void *Data, size_t Size, const std::string &Name)
{
  const uint64_t  Address = mNextData;
  // Rounds the next free address up to 16 bytes: 20 bytes placed at 0x30000000 leave it at
  // 0x30000020. It moves even when the data does not fit, so after an overflow later placements
  // fail as well.
  mNextData = (mNextData + Size + 15) & ~uint64_t (15);
  if (mNextData > kDataBase + kDataSize || !mMemory.Write (Address, Data, Size)) {
    return 0;
  }
  // Read-only holds for the image alone; the model fills these pages through GuestMemory::Write.
  mPolicy.Allow (Address, Size, false, Name);
  return Address;
}

bool
FirmwareModel::Install ()
{
  // Every byte of the page is a one-byte hlt, so each entry address, whatever its offset, begins a
  // valid instruction for the code hook to catch.
  std::vector<uint8_t>  Halt (kGuestPage, 0xF4);
  if (!mMemory.Map (kDataBase, kDataSize, GuestPages::ReadOnly) || !mMemory.Map (kEntriesBase, kGuestPage, GuestPages::Entries) ||
      !mMemory.Write (kEntriesBase, Halt.data (), Halt.size ())) {
    return false;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  Console;
  EFI_BOOT_SERVICES                Boot;
  EFI_RUNTIME_SERVICES             Runtime;
  // Filling comes first because it overwrites the whole table; the assignments below then replace
  // the slots that have a service.
  FillUnexpected (&Console);
  FillUnexpected (&Boot);
  FillUnexpected (&Runtime);
  Boot.Hdr = Runtime.Hdr = {};
  Console.OutputString = Entry<EFI_TEXT_STRING>(ServiceOutputString);
  Boot.AllocatePool    = Entry<EFI_ALLOCATE_POOL>(ServiceAllocatePool);
  Boot.FreePool        = Entry<EFI_FREE_POOL>(ServiceFreePool);
  Boot.HandleProtocol  = Entry<EFI_HANDLE_PROTOCOL>(ServiceHandleProtocol);
  Boot.LoadImage       = Entry<EFI_IMAGE_LOAD>(ServiceLoadImage);
  Boot.StartImage      = Entry<EFI_IMAGE_START>(ServiceStartImage);
  Boot.UnloadImage     = Entry<EFI_IMAGE_UNLOAD>(ServiceUnloadImage);
  Runtime.GetVariable  = Entry<EFI_GET_VARIABLE>(ServiceGetVariable);
  Runtime.SetVariable  = Entry<EFI_SET_VARIABLE>(ServiceSetVariable);
  Runtime.ResetSystem  = Entry<EFI_RESET_SYSTEM>(ServiceResetSystem);

  // The system table first, at the start of the data: the tables it points
  // at follow, and which of them exist follows the host tables the
  // simulation prepared.
  const EFI_SYSTEM_TABLE  &Host = mFirmware.SystemTable;
  // Starts zeroed, so a field not set below reads as null to the image.
  EFI_SYSTEM_TABLE        System{};
  const uint64_t          SystemAddress = mNextData;
  // Only the space is set aside here, and the contents are written once the other tables have
  // addresses. SystemTable returns kDataBase outright, so nothing may be placed before this.
  mNextData += (sizeof (System) + 15) & ~size_t (15);
  // The host pointer is only tested for null and its value is not copied: a table absent on the
  // host gives the image a null pointer.
  auto  Present = [this](const void *HostTable, const void *Table, size_t Size, const char *Name) {
    return HostTable == nullptr ? 0 : Place (Table, Size, Name);
  };
  // ConOut and StdErr get separate copies of the same bytes, so that their addresses differ and
  // OutputString can tell the consoles apart by This.
  System.ConOut          = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Present (Host.ConOut, &Console, sizeof (Console), "ConOut protocol"));
  System.StdErr          = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Present (Host.StdErr, &Console, sizeof (Console), "StdErr protocol"));
  System.BootServices    = reinterpret_cast<EFI_BOOT_SERVICES *>(Present (Host.BootServices, &Boot, sizeof (Boot), "boot services table"));
  System.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES *>(Present (Host.RuntimeServices, &Runtime, sizeof (Runtime), "runtime services table"));
  mConOut = reinterpret_cast<uint64_t>(System.ConOut);
  mStdErr = reinterpret_cast<uint64_t>(System.StdErr);
  if (!mMemory.Write (SystemAddress, &System, sizeof (System))) {
    return false;
  }
  mPolicy.Allow (SystemAddress, sizeof (System), false, "system table");

  // The image's own file and its device.
  EFI_LOADED_IMAGE_PROTOCOL  Loaded{};
  Loaded.SystemTable  = reinterpret_cast<EFI_SYSTEM_TABLE *>(SystemAddress);
  Loaded.DeviceHandle = reinterpret_cast<EFI_HANDLE>(SimulatedFirmware::kDeviceHandle);
  // With no path, FilePath stays null from the initialisation above.
  if (!mFirmware.OwnFilePath.empty ()) {
    Loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
                        Place (mFirmware.OwnFilePath.data (), mFirmware.OwnFilePath.size (), "loaded image's file path"));
  }
  mLoadedImage = Place (&Loaded, sizeof (Loaded), "loaded image protocol");
  mDevicePath  = mFirmware.DevicePath.empty () ? 0
                 : Place (mFirmware.DevicePath.data (), mFirmware.DevicePath.size (), "device path");
  // An earlier overflow shows up here too, because Place would then have refused the loaded image
  // protocol as well.
  return mLoadedImage != 0;
}

uint64_t
FirmwareModel::SystemTable () const
{
  return kDataBase;
}

uint64_t
FirmwareModel::ReturnAddress () const
{
  return kEntriesBase + ServiceReturn;
}

// The whole page counts, not just the offsets in use, so a jump to an unused offset still reaches
// Call and is reported by name there.
bool
FirmwareModel::IsEntry (uint64_t Address) const
{
  return Address >= kEntriesBase && Address < kEntriesBase + kGuestPage;
}

// The caller's stack pointer is the limit here, so a pointer to the return address slot or to
// anything lower on the stack is refused.
std::string
FirmwareModel::Readable (uint64_t Address, uint64_t Size, const FirmwareCall &Call) const
{
  return mPolicy.Refusal (Address, Size, false, Call.CallerStack);
}

std::string
FirmwareModel::Writable (uint64_t Address, uint64_t Size, const FirmwareCall &Call) const
{
  return mPolicy.Refusal (Address, Size, true, Call.CallerStack);
}

// A CHAR16 string the image hands over: wholly inside memory it may read.
bool
FirmwareModel::ReadString (uint64_t Address, const FirmwareCall &Call, std::u16string *Text, std::string *Why)
{
  // Checking two bytes at a time accepts a string whose terminator is the last character of a
  // region and refuses one that runs on at the first character outside. Characters are appended,
  // so the caller passes an empty Text; the terminator is left out.
  for (uint64_t At = Address;; At += 2) {
    *Why = Readable (At, 2, Call);
    char16_t  Character = 0;
    if (!Why->empty () || !mMemory.Read (At, &Character, sizeof (Character))) {
      *Why = "given a string that runs out of readable memory: " + *Why;
      return false;
    }
    if (Character == 0) {
      return true;
    }
    *Text += Character;
  }
}

bool
FirmwareModel::ReadGuid (uint64_t Address, const FirmwareCall &Call, EFI_GUID *Guid, std::string *Why)
{
  *Why = Readable (Address, sizeof (*Guid), Call);
  // All of the GUID must lie in one permitted region. Why ends up empty on success and holds the
  // full complaint on failure.
  if (!Why->empty () || !mMemory.Read (Address, Guid, sizeof (*Guid))) {
    *Why = "given a GUID it may not read: " + *Why;
    return false;
  }
  return true;
}

CallResult
FirmwareModel::Call (const FirmwareCall &Call)
{
  // Undoes Entry: a call caught at 0x40000003 gives 3, ServiceFreePool. An offset past the last
  // service borrows the unexpected service's name, so the name look-up stays in range.
  const uint64_t  Which = Call.Entry - kEntriesBase;
  const char     *Name  = kServiceNames[Which < ServiceCount ? Which : ServiceUnexpected];
  const uint64_t  *Arg  = Call.Arguments;
  CallResult      Result;

  switch (Which) {
    case ServiceOutputString: Result = OutputString (Call); break;
    case ServiceAllocatePool: Result = AllocatePool (Call); break;
    // The address is passed on as a plain number and no image memory is read through it, so there
    // is nothing for the policy to judge.
    case ServiceFreePool:     Result.Status = mFirmware.FreePool (Arg[0]); break;
    case ServiceHandleProtocol: Result = HandleProtocol (Call); break;
    case ServiceLoadImage:    Result = LoadImage (Call); break;
    case ServiceStartImage:   Result = StartImage (Call); break;
    case ServiceUnloadImage:  Result.Status = mFirmware.UnloadImage (Arg[0]); break;
    case ServiceGetVariable:  Result = GetVariable (Call); break;
    case ServiceSetVariable:  Result = SetVariable (Call); break;
    case ServiceResetSystem:
      // The reset type is a 32-bit enum, so the upper half of the register is dropped. A true
      // result means the simulated reset came back to its caller, and the run goes on.
      Result.End = mFirmware.ResetSystem (static_cast<EFI_RESET_TYPE>(Arg[0] & 0xFFFFFFFF), Arg[1]) ? CallEnd::Return : CallEnd::Reset;
      break;
    default:
      // Returns directly because the text already holds the name, which the code after the switch
      // would add a second time.
      return { CallEnd::Stop, 0, "the image called " + std::string (Name) + " (" + Hex (Call.Entry) + ")" };
  }

  // Handlers word their reasons to follow a name, which gives for example "AllocatePool given a
  // Buffer it may not write".
  if (Result.End == CallEnd::Stop) {
    Result.Reason = std::string (Name) + " " + Result.Reason;
  }
  return Result;
}

CallResult
FirmwareModel::OutputString (const FirmwareCall &Call)
{
  // The tests against 0 matter when a console is absent: its stored address is then 0, and a null
  // This would otherwise match it.
  SimulatedConsole  *Console = Call.Arguments[0] == mConOut && mConOut != 0   ? &mFirmware.ConOut
                               : Call.Arguments[0] == mStdErr && mStdErr != 0 ? &mFirmware.StdErr
                                                                              : nullptr;
  std::u16string    Text;
  std::string       Why;

  if (Console == nullptr) {
    return { CallEnd::Stop, 0, "called with This " + Hex (Call.Arguments[0]) + ", which is no console" };
  }
  if (!ReadString (Call.Arguments[1], Call, &Text, &Why)) {
    return { CallEnd::Stop, 0, Why };
  }
  return { CallEnd::Return, mFirmware.OutputString (*Console, Text), "" };
}

CallResult
FirmwareModel::AllocatePool (const FirmwareCall &Call)
{
  const uint64_t     Out = Call.Arguments[2];
  const std::string  Why = Writable (Out, 8, Call);
  uint64_t           Buffer = 0;

  // The pointer is judged before the simulation allocates, so a stopped call leaves no buffer
  // outstanding.
  if (!Why.empty ()) {
    return { CallEnd::Stop, 0, "given a Buffer it may not write: " + Why };
  }
  const EFI_STATUS  Status = mFirmware.AllocatePool (static_cast<EFI_MEMORY_TYPE>(Call.Arguments[0] & 0xFFFFFFFF),
                                                     Call.Arguments[1], &Buffer);
  if (Status == EFI_SUCCESS) {
    mMemory.Write (Out, &Buffer, sizeof (Buffer));
  }
  return { CallEnd::Return, Status, "" };
}

CallResult
FirmwareModel::HandleProtocol (const FirmwareCall &Call)
{
  EFI_GUID          Guid;
  std::string       Why;
  FirmwareProtocol  Found{};
  const uint64_t    Out = Call.Arguments[2];

  if (!ReadGuid (Call.Arguments[1], Call, &Guid, &Why)) {
    return { CallEnd::Stop, 0, Why };
  }
  // Both pointers are judged before the simulation is asked, so a call that is stopped does not
  // count as made.
  if (!(Why = Writable (Out, 8, Call)).empty ()) {
    return { CallEnd::Stop, 0, "given an Interface it may not write: " + Why };
  }
  const EFI_STATUS  Status = mFirmware.HandleProtocol (Call.Arguments[0], Guid, &Found);
  if (Status == EFI_SUCCESS) {
    // The simulation only says which protocol it found; the image receives the address of the copy
    // that Install placed.
    const uint64_t  Interface = Found == FirmwareProtocol::LoadedImage ? mLoadedImage : mDevicePath;
    mMemory.Write (Out, &Interface, sizeof (Interface));
  }
  return { CallEnd::Return, Status, "" };
}

CallResult
FirmwareModel::LoadImage (const FirmwareCall &Call)
{
  const uint64_t  *Arg = Call.Arguments;
  std::string     Why;

  if (Arg[3] != 0 || Arg[4] != 0 || Arg[5] == 0) {
    return { CallEnd::Return, EFI_INVALID_PARAMETER, "" };   // as the host's: only a device path is loaded
  }
  if (!(Why = Writable (Arg[5], 8, Call)).empty ()) {
    return { CallEnd::Stop, 0, "given an ImageHandle it may not write: " + Why };
  }

  // The reader leaves the policy's refusal in Why, which was empty at this point. That lets the
  // test after ReadPath tell a refused pointer from a path that merely came back empty.
  auto  Read = [this, &Call, &Why](uint64_t Address, void *Buffer, size_t Size) {
    Why = Readable (Address, Size, Call);
    return Why.empty () && mMemory.Read (Address, Buffer, Size);
  };
  const DevicePathBytes::Bytes  Path = Arg[2] == 0 ? DevicePathBytes::Bytes () : DevicePathBytes::ReadPath (Read, Arg[2], kMaxDevicePath);
  if (!Why.empty ()) {
    return { CallEnd::Stop, 0, "given a device path that runs out of readable memory: " + Why };
  }

  uint64_t          Handle = 0;
  const EFI_STATUS  Status = mFirmware.LoadImage (Arg[0] != 0, Arg[1], Path, &Handle);
  // The handle decides, not the status, because UEFI lets LoadImage return a handle together with
  // EFI_SECURITY_VIOLATION.
  if (Handle != 0) {
    mMemory.Write (Arg[5], &Handle, sizeof (Handle));
  }
  return { CallEnd::Return, Status, "" };
}

CallResult
FirmwareModel::StartImage (const FirmwareCall &Call)
{
  const uint64_t  *Arg = Call.Arguments;
  std::string     Why;

  // Both exit data pointers are optional, so null is skipped. They are judged before the start, so
  // that no image is started on behalf of a call that will be stopped.
  for (uint64_t Out : { Arg[1], Arg[2] }) {
    if (Out != 0 && !(Why = Writable (Out, 8, Call)).empty ()) {
      return { CallEnd::Stop, 0, "given exit data it may not write: " + Why };
    }
  }

  UINTN             Size   = 0;
  uint64_t          Data   = 0;
  const EFI_STATUS  Status = mFirmware.StartImage (Arg[0], &Size, &Data);
  // Written whatever the status, as zero unless the simulation set a value.
  if (Arg[1] != 0) {
    mMemory.Write (Arg[1], &Size, sizeof (Size));
  }
  if (Arg[2] != 0) {
    mMemory.Write (Arg[2], &Data, sizeof (Data));
  }
  return { CallEnd::Return, Status, "" };
}

// A variable's name and vendor GUID, the first two arguments of both
// variable services.
bool
FirmwareModel::ReadVariableName (const FirmwareCall &Call, std::u16string *Name, EFI_GUID *Guid, std::string *Why)
{
  return ReadString (Call.Arguments[0], Call, Name, Why) && ReadGuid (Call.Arguments[1], Call, Guid, Why);
}

CallResult
FirmwareModel::GetVariable (const FirmwareCall &Call)
{
  const uint64_t  *Arg = Call.Arguments;
  std::u16string  Name;
  EFI_GUID        Guid;
  std::string     Why;
  UINTN           Size = 0;

  // A null pointer is an error the image is told about through its status, while a non-null
  // pointer outside the policy stops the run.
  if (Arg[0] == 0 || Arg[1] == 0 || Arg[3] == 0) {
    return { CallEnd::Return, EFI_INVALID_PARAMETER, "" };
  }
  if (!ReadVariableName (Call, &Name, &Guid, &Why)) {
    return { CallEnd::Stop, 0, Why };
  }
  // The size is read as well as written. The write check covers both, since each writable region
  // is readable too.
  if (!(Why = Writable (Arg[3], sizeof (Size), Call)).empty () || (Arg[2] != 0 && !(Why = Writable (Arg[2], 4, Call)).empty ())) {
    return { CallEnd::Stop, 0, "given a size or attributes it may not write: " + Why };
  }
  mMemory.Read (Arg[3], &Size, sizeof (Size));

  UINT32                Attributes = 0;
  std::vector<uint8_t>  Data;
  EFI_STATUS            Status = mFirmware.GetVariable (Name, Guid, &Attributes, &Size, &Data);
  // Null Data matters only when there are bytes to deliver, so a size query with a null buffer
  // passes this point if the simulation returns another status. This early return leaves the size
  // and attributes untouched.
  if (Status == EFI_SUCCESS && !Data.empty ()) {
    if (Arg[4] == 0) {
      return { CallEnd::Return, EFI_INVALID_PARAMETER, "" };
    }
    // Judges the bytes that will really be written, not the capacity the image claimed.
    if (!(Why = Writable (Arg[4], Data.size (), Call)).empty ()) {
      return { CallEnd::Stop, 0, "given a Data buffer it may not write: " + Why };
    }
    mMemory.Write (Arg[4], Data.data (), Data.size ());
  }
  // Written for failures too, so that the image can learn the size it needs from a call that did
  // not succeed.
  mMemory.Write (Arg[3], &Size, sizeof (Size));
  if (Status == EFI_SUCCESS && Arg[2] != 0) {
    mMemory.Write (Arg[2], &Attributes, sizeof (Attributes));
  }
  return { CallEnd::Return, Status, "" };
}

CallResult
FirmwareModel::SetVariable (const FirmwareCall &Call)
{
  const uint64_t  *Arg = Call.Arguments;
  std::u16string  Name;
  EFI_GUID        Guid;
  std::string     Why;

  // Null data is accepted only with size 0, which in UEFI is how a variable is deleted.
  if (Arg[0] == 0 || Arg[1] == 0 || (Arg[3] != 0 && Arg[4] == 0)) {
    return { CallEnd::Return, EFI_INVALID_PARAMETER, "" };
  }
  if (!ReadVariableName (Call, &Name, &Guid, &Why)) {
    return { CallEnd::Stop, 0, Why };
  }
  // The cap keeps a wild size from becoming a huge host allocation. A size of 0x10001 gives an
  // empty vector, whose length then differs from the argument and stops the run.
  std::vector<uint8_t>  Data (Arg[3] <= kPoolStride ? Arg[3] : 0);
  if (Data.size () != Arg[3] ||
      (!Data.empty () && (!(Why = Readable (Arg[4], Arg[3], Call)).empty () || !mMemory.Read (Arg[4], Data.data (), Data.size ())))) {
    return { CallEnd::Stop, 0, "given data it may not read: " + Why };
  }
  return { CallEnd::Return, mFirmware.SetVariable (Name, Guid, static_cast<UINT32>(Arg[2]), Data), "" };
}
