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
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

namespace {

constexpr CHAR16  mToolFileName[]     = u"UpdateBackupBiosFlag.efi";
constexpr UINTN   MAX_OWN_PATH_LENGTH = 512;      // characters of our own file path we accept

EFI_GUID  mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID  mDevicePathProtocolGuid  = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  mVendorGuid              = UPDATE_BACKUP_BIOS_FLAG_VENDOR_GUID;

// The device's path, then a file-path node naming the tool beside this
// image, then the end node. The caller frees it.
EFI_STATUS
ToolDevicePath (EFI_DEVICE_PATH_PROTOCOL **ToolPath)
{
  constexpr UINTN            NameLength  = sizeof (mToolFileName) / sizeof (CHAR16) - 1;
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage = nullptr;
  EFI_DEVICE_PATH_PROTOCOL   *DevicePath  = nullptr;
  CHAR16                     Path[MAX_OWN_PATH_LENGTH + NameLength];
  UINTN                      Length      = 0;
  UINTN                      DeviceBytes = 0;

  EFI_STATUS  Status = gBS->HandleProtocol (gImageHandle, &mLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->HandleProtocol (LoadedImage->DeviceHandle, &mDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // A directory that does not fit is refused, never cut short: a shorter
  // one would name another directory's file.
  Status = GetFilePathDirectory (LoadedImage->FilePath, DEVICE_PATH_MAX_BYTES, Path, MAX_OWN_PATH_LENGTH - 1, &Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = GetDevicePathSize (DevicePath, DEVICE_PATH_MAX_BYTES, &DeviceBytes);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINTN Index = 0; Index < NameLength; Index++) {
    Path[Length + Index] = mToolFileName[Index];
  }
  *ToolPath = AppendFilePathNode (DevicePath, DEVICE_PATH_MAX_BYTES, Path, Length + NameLength);
  return *ToolPath == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Loads and starts the tool; Result says how far it got and with what status.
LAUNCHER_RESULT
RunTool ()
{
  EFI_DEVICE_PATH_PROTOCOL  *ToolPath = nullptr;
  EFI_HANDLE                Tool      = nullptr;

  EFI_STATUS  Status = ToolDevicePath (&ToolPath);
  if (EFI_ERROR (Status)) {
    return { LAUNCHER_TOOL_NOT_STARTED, Status };
  }

  Status = gBS->LoadImage (FALSE, gImageHandle, ToolPath, nullptr, 0, &Tool);
  FreePool (ToolPath);
  if (EFI_ERROR (Status)) {
    // Secure Boot refuses an image it has loaded: give that image back.
    if (Tool != nullptr) {
      gBS->UnloadImage (Tool);
    }
    return { LAUNCHER_TOOL_NOT_STARTED, Status };
  }

  UINTN   ExitDataSize = 0;
  CHAR16  *ExitData    = nullptr;
  Status = gBS->StartImage (Tool, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) {
    FreePool (ExitData);
  }

  return { LAUNCHER_TOOL_RETURNED, Status };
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
    Print (u"Launcher: could not consume the armed variable: %r; nothing started, back to the boot manager\n", Armed);
    return Armed;
  }

  LAUNCHER_RESULT  Result   = RunTool ();
  EFI_STATUS       Recorded = gRT->SetVariable (const_cast<CHAR16 *>(LAUNCHER_RESULT_VARIABLE_NAME), &mVendorGuid,
                                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                                sizeof (Result), &Result);

  if (Result.Stage == LAUNCHER_TOOL_RETURNED && !EFI_ERROR (Recorded)) {
    Print (u"Launcher: the tool returned %r; restarting\n", Result.Status);
  } else if (Result.Stage == LAUNCHER_TOOL_RETURNED) {
    Print (u"Launcher: the tool returned %r, not recorded (%r); restarting\n", Result.Status, Recorded);
  } else if (!EFI_ERROR (Recorded)) {
    Print (u"Launcher: could not start the tool: %r; restarting\n", Result.Status);
  } else {
    Print (u"Launcher: could not start the tool: %r, not recorded (%r); restarting\n", Result.Status, Recorded);
  }

  gRT->ResetSystem (EfiResetCold, Result.Status, 0, nullptr);
  return Result.Status;                        // only if the firmware could not reset
}
