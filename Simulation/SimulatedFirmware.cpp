#include "SimulatedFirmware.h"

#include <cstdlib>


namespace {

// The table entries are plain functions, as in firmware; they find their
// simulation through the one that is running.
SimulatedFirmware  *mRunning = nullptr;

EFI_STATUS EFIAPI
HostOutputString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String)
{
  return reinterpret_cast<SimulatedConsole *>(This)->OutputString (String);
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

}  // namespace

EFI_STATUS
SimulatedConsole::OutputString (const std::u16string &String)
{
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
  ConOut.Protocol.OutputString     = HostOutputString;
  StdErr.Protocol.OutputString     = HostOutputString;
  BootServices.AllocatePool        = HostAllocatePool;
  BootServices.FreePool            = HostFreePool;
  SystemTable.ConOut               = &ConOut.Protocol;
  SystemTable.StdErr               = &StdErr.Protocol;
  SystemTable.BootServices         = &BootServices;
  SystemTable.RuntimeServices      = &RuntimeServices;
  Memory.Reserve                   = [](UINTN Size) { return reinterpret_cast<uint64_t>(std::malloc (Size)); };
  Memory.Release                   = [](uint64_t Address) { std::free (reinterpret_cast<void *>(Address)); };
  mRunning                         = this;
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
SimulatedFirmware::AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, uint64_t *Address)
{
  Allocations.push_back ({ PoolType, Size });
  if (AllocateResult != EFI_SUCCESS) {
    return AllocateResult;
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
  if (FreeResult != EFI_SUCCESS) {
    return FreeResult;
  }

  if (Outstanding.erase (Address) == 0) {
    return EFI_INVALID_PARAMETER;
  }

  Memory.Release (Address);
  return EFI_SUCCESS;
}
