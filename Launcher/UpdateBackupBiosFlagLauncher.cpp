// One-shot launcher for unattended runs. The firmware starts it once
// (BootNext); it consumes the "armed" variable, starts the tool from its own
// directory, records the tool's exit status in a UEFI variable the operating
// system can read, prints one line and resets the machine, so that the
// firmware goes on with its normal boot order. Whatever fails once armed, it
// still resets: a machine in a fleet must never be left waiting at a firmware
// screen. Not armed (its entry landed in BootOrder, or it is started by
// hand), it starts nothing and returns an error, so that the boot manager
// goes on to its next option instead of looping.
#include "UpdateBackupBiosFlagLauncher.h"
#include "LauncherResult.h"
#include "Library/BaseLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/StatusNames.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

namespace {

constexpr CHAR16  mToolFileName[]     = u"UpdateBackupBiosFlag.efi";
constexpr UINTN   TOOL_NAME_LENGTH    = sizeof (mToolFileName) / sizeof (CHAR16) - 1;
constexpr UINTN   MAX_OWN_PATH_LENGTH = 512;      // characters of our own file path we accept
// The most of the tool's path a console line shows (its end, after "..."):
// with the rest of the longest line it stays within Print's buffer.
constexpr UINTN   SHOWN_PATH_LENGTH   = 200;

EFI_GUID  mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID  mDevicePathProtocolGuid  = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  mVendorGuid              = UPDATE_BACKUP_BIOS_FLAG_VENDOR_GUID;

// The step at which running the tool stopped: the console line names it.
enum TOOL_STEP {
  StepOwnImage,         // our own loaded image
  StepOwnDevice,        // the device we were loaded from, and its path
  StepOwnDirectory,     // the directory of our own file
  StepToolPath,         // the tool's device path, built from both
  StepLoad,             // loading the tool's file
  StepReturned          // it was started and returned
};

struct TOOL_RUN {
  LAUNCHER_RESULT  Result;
  TOOL_STEP        Step;
  CHAR16           Path[MAX_OWN_PATH_LENGTH + TOOL_NAME_LENGTH];   // the tool's file, NUL-terminated
};

// The device's path, then a file-path node naming the tool beside this
// image, then the end node; Run->Path gets the file's path. The caller frees
// the device path.
EFI_STATUS
ToolDevicePath (TOOL_RUN *Run, EFI_DEVICE_PATH_PROTOCOL **ToolPath)
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage = nullptr;
  EFI_DEVICE_PATH_PROTOCOL   *DevicePath  = nullptr;
  UINTN                      Length      = 0;
  UINTN                      DeviceBytes = 0;

  Run->Step = StepOwnImage;
  EFI_STATUS  Status = gBS->HandleProtocol (gImageHandle, &mLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Run->Step = StepOwnDevice;
  Status = gBS->HandleProtocol (LoadedImage->DeviceHandle, &mDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = GetDevicePathSize (DevicePath, DEVICE_PATH_MAX_BYTES, &DeviceBytes);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // A directory that does not fit is refused, never cut short: a shorter
  // one would name another directory's file. The tool's name and the
  // terminator fit after the longest accepted one.
  Run->Step = StepOwnDirectory;
  Status = GetFilePathDirectory (LoadedImage->FilePath, DEVICE_PATH_MAX_BYTES, Run->Path, MAX_OWN_PATH_LENGTH - 1, &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINTN Index = 0; Index < TOOL_NAME_LENGTH; Index++) {
    Run->Path[Length + Index] = mToolFileName[Index];
  }
  Run->Path[Length + TOOL_NAME_LENGTH] = u'\0';
  Run->Step = StepToolPath;
  *ToolPath = AppendFilePathNode (DevicePath, DEVICE_PATH_MAX_BYTES, Run->Path, Length + TOOL_NAME_LENGTH);
  return *ToolPath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Loads and starts the tool; Run says how far it got and with what status.
VOID
RunTool (TOOL_RUN *Run)
{
  EFI_DEVICE_PATH_PROTOCOL  *ToolPath = nullptr;
  EFI_HANDLE                Tool      = nullptr;

  Run->Result = { LAUNCHER_TOOL_NOT_STARTED, EFI_SUCCESS };
  Run->Path[0] = u'\0';
  EFI_STATUS  Status = ToolDevicePath (Run, &ToolPath);
  if (EFI_ERROR (Status)) {
    Run->Result.Status = Status;
    return;
  }

  Run->Step = StepLoad;
  Status = gBS->LoadImage (FALSE, gImageHandle, ToolPath, nullptr, 0, &Tool);
  FreePool (ToolPath);
  if (EFI_ERROR (Status)) {
    // Secure Boot refuses an image it has loaded: give that image back.
    if (Tool != nullptr) {
      gBS->UnloadImage (Tool);
    }
    Run->Result.Status = Status;
    return;
  }

  UINTN   ExitDataSize = 0;
  CHAR16  *ExitData    = nullptr;
  Status = gBS->StartImage (Tool, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) {
    FreePool (ExitData);
  }

  Run->Step   = StepReturned;
  Run->Result = { LAUNCHER_TOOL_RETURNED, Status };
}

// The one line before the reset: the step that stopped the run, or what the
// tool returned, and whether the record could not be written.
VOID
PrintOutcome (const TOOL_RUN &Run, EFI_STATUS Recorded)
{
  CHAR8   Digits[9];
  CHAR16  Tail[48];
  UINTN   PathLength = StrLen (Run.Path);

  Tail[0] = u'\0';
  if (EFI_ERROR (Recorded)) {
    CHAR8  RecordedDigits[9];
    UnicodeSPrint (Tail, sizeof (Tail), u", not recorded (%a)", StatusText (Recorded, RecordedDigits));
  }

  const CHAR8   *Name   = StatusText (Run.Result.Status, Digits);
  const CHAR16  *Failed = u"";                 // what it could not do, before loading
  switch (Run.Step) {
    case StepOwnImage:     Failed = u"find its own image"; break;
    case StepOwnDevice:    Failed = u"find its own device"; break;
    case StepOwnDirectory: Failed = u"find its own directory"; break;
    case StepToolPath:     Failed = u"make the tool's path"; break;
    case StepLoad:
      Print (u"Launcher: could not load %a%s (%a)%s; restarting\n", PathLength > SHOWN_PATH_LENGTH ? "..." : "",
             &Run.Path[PathLength > SHOWN_PATH_LENGTH ? PathLength - SHOWN_PATH_LENGTH : 0], Name, Tail);
      return;
    case StepReturned:
      Print (u"Launcher: the tool returned %a%s; restarting\n", Name, Tail);
      return;
  }
  Print (u"Launcher: could not %s (%a)%s; restarting\n", Failed, Name, Tail);
}

// Deletes the "armed" variable the Linux command wrote; EFI_NOT_FOUND if
// there is none. Deleted before the tool starts, so that this launcher runs
// the tool at most once per arming, whatever the boot manager does next.
EFI_STATUS
ConsumeArmed ()
{
  UINT8   Data[8];
  UINTN   Size       = sizeof (Data);
  UINT32  Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  EFI_STATUS  Status = gRT->GetVariable (const_cast<CHAR16 *>(LAUNCHER_ARMED_VARIABLE_NAME), &mVendorGuid, &Attributes, &Size, Data);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = EFI_SUCCESS;                      // there, and larger than we look at
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return gRT->SetVariable (const_cast<CHAR16 *>(LAUNCHER_ARMED_VARIABLE_NAME), &mVendorGuid, Attributes, 0, nullptr);
}

}  // namespace

EFI_STATUS
EFIAPI
UpdateBackupBiosFlagLauncherMain (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  (void) ImageHandle;
  (void) SystemTable;

  if (gBS == nullptr || gRT == nullptr) {
    return EFI_UNSUPPORTED;                    // nothing to start the tool or reset with
  }

  EFI_STATUS  Armed = ConsumeArmed ();
  if (Armed == EFI_NOT_FOUND) {
    Print (u"Launcher: not armed; nothing started, back to the boot manager\n");
    return EFI_NOT_STARTED;
  }
  if (EFI_ERROR (Armed)) {
    CHAR8  Digits[9];
    Print (u"Launcher: could not consume the armed variable: %a; nothing started, back to the boot manager\n",
           StatusText (Armed, Digits));
    return Armed;
  }

  TOOL_RUN  Run;
  RunTool (&Run);
  EFI_STATUS  Recorded = gRT->SetVariable (const_cast<CHAR16 *>(LAUNCHER_RESULT_VARIABLE_NAME), &mVendorGuid,
                                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                           sizeof (Run.Result), &Run.Result);
  PrintOutcome (Run, Recorded);

  gRT->ResetSystem (EfiResetCold, Run.Result.Status, 0, nullptr);
  return Run.Result.Status;                    // only if the firmware could not reset
}
