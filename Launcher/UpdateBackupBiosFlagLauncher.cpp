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
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"

namespace {

constexpr CHAR16  mToolFileName[] = u"UpdateBackupBiosFlag.efi";
constexpr UINTN   mMaxPathLength  = 512;      // characters of our own file path we accept
constexpr UINTN   mMaxPathBytes   = 0x10000;  // no device path we walk is longer: a bound for one with no end node

EFI_GUID  mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID  mDevicePathProtocolGuid  = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID  mVendorGuid              = UPDATE_BACKUP_BIOS_FLAG_VENDOR_GUID;

UINTN
NodeLength (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return Node->Length[0] | ((UINTN) Node->Length[1] << 8);
}

// The end node, or a malformed node (shorter than its header), ends a walk.
BOOLEAN
IsEnd (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return Node->Type == END_DEVICE_PATH_TYPE || NodeLength (Node) < sizeof (EFI_DEVICE_PATH_PROTOCOL);
}

const EFI_DEVICE_PATH_PROTOCOL *
NextNode (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + NodeLength (Node));
}

// Bytes of a device path up to its end node; EFI_NOT_FOUND if none comes
// within mMaxPathBytes.
EFI_STATUS
PathBytes (const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN &Bytes)
{
  Bytes = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Bytes <= mMaxPathBytes - sizeof (*Node); Node = NextNode (Node)) {
    if (IsEnd (Node)) {
      return EFI_SUCCESS;
    }
    Bytes += NodeLength (Node);
  }
  return EFI_NOT_FOUND;
}

VOID
CopyBytes (VOID *Destination, const VOID *Source, UINTN Length)
{
  auto        *To   = static_cast<volatile UINT8 *>(Destination);   // volatile: no call to a memcpy we do not have
  const auto  *From = static_cast<const UINT8 *>(Source);

  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
}

// The directory this image was loaded from, as "\EFI\Vendor\" (with the
// trailing backslash), gathered from the file-path nodes of its own path:
// each node is one or more components, a separator goes between nodes that
// do not carry one, none is doubled, and empty nodes add nothing. A path
// that does not fit is EFI_BUFFER_TOO_SMALL, never a shorter one.
EFI_STATUS
OwnDirectory (const EFI_DEVICE_PATH_PROTOCOL *FilePath, CHAR16 (&Directory)[mMaxPathLength], UINTN &Length)
{
  UINTN  PathLength = 0;

  Length = 0;
  if (FilePath == nullptr || EFI_ERROR (PathBytes (FilePath, PathLength))) {
    return EFI_NOT_FOUND;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = FilePath; !IsEnd (Node); Node = NextNode (Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) {
      continue;
    }

    const auto  *Name          = reinterpret_cast<const UINT8 *>(Node + 1);
    const UINTN  Characters    = (NodeLength (Node) - sizeof (EFI_DEVICE_PATH_PROTOCOL)) / sizeof (CHAR16);
    BOOLEAN      NodeStarting  = TRUE;
    for (UINTN Index = 0; Index < Characters; Index++) {
      const CHAR16  Character = (CHAR16) (Name[2 * Index] | (Name[2 * Index + 1] << 8));   // nodes are byte-packed
      if (Character == 0) {
        break;
      }
      const BOOLEAN  AfterSeparator = Length > 0 && Directory[Length - 1] == u'\\';
      if (Character == u'\\' && AfterSeparator) {
        continue;                               // no doubled separators
      }
      if (Length + 2 > mMaxPathLength - 1) {
        return EFI_BUFFER_TOO_SMALL;
      }
      if (NodeStarting && Character != u'\\' && Length > 0 && !AfterSeparator) {
        Directory[Length++] = u'\\';           // nodes are path components
      }
      NodeStarting        = FALSE;
      Directory[Length++] = Character;
    }
  }

  UINTN  LastSeparator = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Directory[Index] == u'\\') {
      LastSeparator = Index + 1;
    }
  }
  if (LastSeparator == 0) {
    return EFI_NOT_FOUND;                       // no file path of our own to go by
  }

  Length = LastSeparator;
  return EFI_SUCCESS;
}

// The device's path, then a file-path node naming the tool beside this
// image, then the end node. The caller frees it.
EFI_STATUS
ToolDevicePath (EFI_DEVICE_PATH_PROTOCOL **ToolPath)
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage = nullptr;
  EFI_DEVICE_PATH_PROTOCOL   *DevicePath  = nullptr;
  CHAR16                     Directory[mMaxPathLength];
  UINTN                      DirectoryLength = 0;

  EFI_STATUS  Status = gBS->HandleProtocol (gImageHandle, &mLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = gBS->HandleProtocol (LoadedImage->DeviceHandle, &mDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = OwnDirectory (LoadedImage->FilePath, Directory, DirectoryLength);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINTN  DeviceBytes = 0;
  Status = PathBytes (DevicePath, DeviceBytes);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  const UINTN  NameBytes = (DirectoryLength + sizeof (mToolFileName) / sizeof (CHAR16)) * sizeof (CHAR16);
  const UINTN  FileNode  = sizeof (EFI_DEVICE_PATH_PROTOCOL) + NameBytes;
  auto         *Path     = static_cast<UINT8 *>(AllocatePool (DeviceBytes + FileNode + sizeof (EFI_DEVICE_PATH_PROTOCOL)));
  if (Path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  const EFI_DEVICE_PATH_PROTOCOL  Header = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, { (UINT8) FileNode, (UINT8) (FileNode >> 8) } };
  const EFI_DEVICE_PATH_PROTOCOL  End    = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH, { sizeof (End), 0 } };
  UINT8                           *At    = Path;
  CopyBytes (At, DevicePath, DeviceBytes);
  At += DeviceBytes;
  CopyBytes (At, &Header, sizeof (Header));
  At += sizeof (Header);
  CopyBytes (At, Directory, DirectoryLength * sizeof (CHAR16));
  At += DirectoryLength * sizeof (CHAR16);
  CopyBytes (At, mToolFileName, sizeof (mToolFileName));
  At += sizeof (mToolFileName);
  CopyBytes (At, &End, sizeof (End));

  *ToolPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  return EFI_SUCCESS;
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
