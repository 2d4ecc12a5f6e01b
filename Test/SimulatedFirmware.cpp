/*
 * Simulates the firmware's console and pool services on the host, recording calls and returning
 * whatever failure a test has set. The constructor fills the service tables and makes the new
 * object the running one; pool calls reach it through that pointer, while console calls find their
 * console through This. Keep one instance alive at a time, since a second would take over the pool
 * calls and clear the pointer when destroyed.
 */
#include "SimulatedFirmware.h"

#include <cstdlib>

#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

namespace {

// The services are plain functions, as in firmware; they find their
// simulation through the one that is running.
SimulatedFirmware  *mRunning = nullptr;

EFI_STATUS EFIAPI
SimulatedOutputString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String)
{
  // Valid only while Protocol sits at the very start of SimulatedConsole.
  auto  *Console = reinterpret_cast<SimulatedConsole *>(This);

  Console->Calls++;
  if (Console->Result == EFI_SUCCESS) {
    Console->Text += String;
  }

  return Console->Result;
}

EFI_STATUS EFIAPI
SimulatedAllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer)
{
  // Recorded before the failure check, so refused requests are listed too; Outstanding holds just
  // the buffers handed out.
  mRunning->Allocations.push_back ({ PoolType, Size });
  if (mRunning->AllocateResult != EFI_SUCCESS) {
    return mRunning->AllocateResult;
  }

  *Buffer = std::malloc (Size);
  mRunning->Outstanding.insert (*Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SimulatedFreePool (VOID *Buffer)
{
  mRunning->FreeCalls++;
  if (mRunning->FreeResult != EFI_SUCCESS) {
    return mRunning->FreeResult;
  }

  // A pointer not handed out, or already freed, is refused here and never reaches std::free.
  if (mRunning->Outstanding.erase (Buffer) == 0) {
    return EFI_INVALID_PARAMETER;
  }

  std::free (Buffer);
  return EFI_SUCCESS;
}

}  // namespace

std::string
SimulatedConsole::Ascii () const
{
  return std::string (Text.begin (), Text.end ());
}

SimulatedFirmware::SimulatedFirmware ()
{
  ConOut.Protocol.OutputString     = SimulatedOutputString;
  StdErr.Protocol.OutputString     = SimulatedOutputString;
  BootServices.AllocatePool        = SimulatedAllocatePool;
  BootServices.FreePool            = SimulatedFreePool;
  SystemTable.ConOut               = &ConOut.Protocol;
  SystemTable.StdErr               = &StdErr.Protocol;
  SystemTable.BootServices         = &BootServices;
  SystemTable.RuntimeServices      = &RuntimeServices;
  mRunning                         = this;
}

SimulatedFirmware::~SimulatedFirmware ()
{
  // Buffers a failing FreePool kept: released here, so the sanitizers
  // report leaks of the code under test only.
  for (void *Buffer : Outstanding) {
    std::free (Buffer);
  }

  mRunning = nullptr;
}

void
ResetSupportLibraryGlobals ()
{
  gImageHandle = nullptr;
  gST          = nullptr;
  gBS          = nullptr;
  gRT          = nullptr;
}
