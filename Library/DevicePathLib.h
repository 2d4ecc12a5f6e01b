// Device paths: walking a firmware-given path without reading past it, the
// directory named by its file-path nodes, and a path to a file beside it.
// Every walk is bounded by MaxBytes, the most the caller lets it read: the
// firmware gives no size with a device path, so a path with no end node
// ends the walk there, with an error.
#ifndef DEVICE_PATH_LIB_H_
#define DEVICE_PATH_LIB_H_

#include "Uefi.h"

// The bound for paths the firmware hands over: no real one comes near it.
#define DEVICE_PATH_MAX_BYTES  0x10000

UINTN
DevicePathNodeLength (
  IN const EFI_DEVICE_PATH_PROTOCOL  *Node
  );

// The end node, or a malformed node (shorter than its header).
BOOLEAN
IsDevicePathEnd (
  IN const EFI_DEVICE_PATH_PROTOCOL  *Node
  );

const EFI_DEVICE_PATH_PROTOCOL *
NextDevicePathNode (
  IN const EFI_DEVICE_PATH_PROTOCOL  *Node
  );

// Bytes of the path before its end node, in *Size. EFI_NOT_FOUND if no end
// node (or malformed node) comes within MaxBytes, or a node runs past it.
EFI_STATUS
GetDevicePathSize (
  IN  const EFI_DEVICE_PATH_PROTOCOL  *DevicePath,
  IN  UINTN                           MaxBytes,
  OUT UINTN                           *Size
  );

// The directory of the file the path's file-path nodes name, as
// "\EFI\Vendor\" (trailing backslash included, not NUL-terminated), in
// Directory[0..*Length). Each node is one or more components: a separator
// goes between nodes that do not carry one, none is doubled, empty nodes add
// nothing. EFI_BUFFER_TOO_SMALL if the whole file path does not fit in
// Capacity characters with one to spare (never a shorter directory: that
// would name another directory's file), EFI_NOT_FOUND if it names none.
EFI_STATUS
GetFilePathDirectory (
  IN  const EFI_DEVICE_PATH_PROTOCOL  *FilePath,
  IN  UINTN                           MaxBytes,
  OUT CHAR16                          *Directory,
  IN  UINTN                           Capacity,
  OUT UINTN                           *Length
  );

// A new path: DevicePath's nodes, one file-path node holding PathName
// (PathLength characters, NUL added), and the end node; nullptr if
// DevicePath has no end within MaxBytes, the node would not fit its 16-bit
// length, or no memory. The caller frees it.
EFI_DEVICE_PATH_PROTOCOL *
AppendFilePathNode (
  IN const EFI_DEVICE_PATH_PROTOCOL  *DevicePath,
  IN UINTN                           MaxBytes,
  IN const CHAR16                    *PathName,
  IN UINTN                           PathLength
  );

#endif
