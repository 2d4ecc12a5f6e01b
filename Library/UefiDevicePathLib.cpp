// DevicePathLib: walks bounded by the caller's MaxBytes, never past it.
#include "DevicePathLib.h"
#include "MemoryAllocationLib.h"

namespace {

constexpr UINTN  NODE_HEADER_BYTES = sizeof (EFI_DEVICE_PATH_PROTOCOL);

// Node lengths are in bytes, so stepping must be done on a byte pointer rather than in units of
// the header.
const UINT8 *
Bytes (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return reinterpret_cast<const UINT8 *>(Node);
}

VOID
CopyBytes (UINT8 *Destination, const VOID *Source, UINTN Length)
{
  volatile UINT8  *To   = Destination;   // volatile: no call to a memcpy we do not have
  const auto      *From = static_cast<const UINT8 *>(Source);

  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
}

}  // namespace

UINTN
DevicePathNodeLength (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  // Low byte first: { 0x2C, 0x01 } gives 0x2C + 0x100 = 300, header included.
  return Node->Length[0] | ((UINTN) Node->Length[1] << 8);
}

BOOLEAN
IsDevicePathEnd (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  // A length below 4 cannot even cover its own header, and a length of 0 would keep a walk on the
  // same node forever, so it ends the path too. The subtype is ignored: a multi-instance path
  // stops after its first instance.
  return Node->Type == END_DEVICE_PATH_TYPE || DevicePathNodeLength (Node) < NODE_HEADER_BYTES;
}

const EFI_DEVICE_PATH_PROTOCOL *
NextDevicePathNode (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes (Node) + DevicePathNodeLength (Node));
}

// Size leaves out the end node: a 24-byte node followed by the 4-byte end gives 24, and needs a
// MaxBytes of at least 28. It stays 0 on failure.
EFI_STATUS
GetDevicePathSize (const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxBytes, UINTN *Size)
{
  *Size = 0;
  if (DevicePath == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Each header is read only once it lies within MaxBytes, each node is
  // passed only once all of it does.
  for (UINTN Offset = 0; Offset + NODE_HEADER_BYTES <= MaxBytes;) {
    const auto  *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes (DevicePath) + Offset);
    if (IsDevicePathEnd (Node)) {
      *Size = Offset;
      return EFI_SUCCESS;
    }
    // The loop condition keeps Offset below MaxBytes, so this subtraction cannot wrap.
    if (DevicePathNodeLength (Node) > MaxBytes - Offset) {
      return EFI_NOT_FOUND;
    }
    // Advances by at least 4, since shorter nodes were taken as the end above.
    Offset += DevicePathNodeLength (Node);
  }
  return EFI_NOT_FOUND;
}

// Joins the file path nodes in Directory, then sets Length just past the last backslash. Nodes
// "\EFI" and "BOOT\a.efi" give "\EFI\BOOT\" with a Length of 10. The file name stays in the buffer
// beyond Length, and no terminator is written.
EFI_STATUS
GetFilePathDirectory (
  const EFI_DEVICE_PATH_PROTOCOL  *FilePath,
  UINTN                           MaxBytes,
  CHAR16                          *Directory,
  UINTN                           Capacity,
  UINTN                           *Length
  )
{
  UINTN  PathBytes = 0;

  *Length = 0;
  // This check proves that an end lies within MaxBytes; the walk below has no bound of its own and
  // relies on it.
  if (EFI_ERROR (GetDevicePathSize (FilePath, MaxBytes, &PathBytes))) {
    return EFI_NOT_FOUND;
  }
  UINTN  Used = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = FilePath; !IsDevicePathEnd (Node); Node = NextDevicePathNode (Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) {
      continue;
    }

    const UINT8  *Name          = Bytes (Node) + NODE_HEADER_BYTES;
    // The division drops an odd trailing byte, so both bytes of each character read lie inside the
    // node.
    const UINTN  Characters     = (DevicePathNodeLength (Node) - NODE_HEADER_BYTES) / sizeof (CHAR16);
    BOOLEAN      NodeStarting   = TRUE;
    for (UINTN Index = 0; Index < Characters; Index++) {
      const CHAR16  Character = (CHAR16) (Name[2 * Index] | (Name[2 * Index + 1] << 8));   // nodes are byte-packed
      if (Character == 0) {
        break;
      }
      const BOOLEAN  AfterSeparator = Used > 0 && Directory[Used - 1] == u'\\';
      if (Character == u'\\' && AfterSeparator) {
        continue;                               // no doubled separators
      }
      // Tested even when no separator is due: with a Capacity of 10, a character is refused once 9
      // are used.
      if (Used + 2 > Capacity) {
        return EFI_BUFFER_TOO_SMALL;            // room for this character and a separator
      }
      // Only the first character kept from a node can bring in a separator, and none is added at
      // the start of the text or where one already stands.
      if (NodeStarting && Character != u'\\' && Used > 0 && !AfterSeparator) {
        Directory[Used++] = u'\\';             // nodes are path components
      }
      NodeStarting      = FALSE;
      Directory[Used++] = Character;
    }
  }

  // Holds the index after the last backslash, so 0 can stand for none found.
  UINTN  LastSeparator = 0;
  for (UINTN Index = 0; Index < Used; Index++) {
    if (Directory[Index] == u'\\') {
      LastSeparator = Index + 1;
    }
  }
  if (LastSeparator == 0) {
    return EFI_NOT_FOUND;                       // no file path to go by
  }
  *Length = LastSeparator;
  return EFI_SUCCESS;
}

// Builds a new path of the device nodes, one file path node and an end node. The caller owns the
// pool buffer; a null return means an unusable DevicePath, too long a name or no memory.
EFI_DEVICE_PATH_PROTOCOL *
AppendFilePathNode (const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxBytes, const CHAR16 *PathName, UINTN PathLength)
{
  UINTN  DeviceBytes = 0;

  if (EFI_ERROR (GetDevicePathSize (DevicePath, MaxBytes, &DeviceBytes))) {
    return nullptr;
  }
  const UINTN  NodeBytes = NODE_HEADER_BYTES + (PathLength + 1) * sizeof (CHAR16);
  // The node length field has 16 bits, which allows 32764 characters: 4 + 32765 * 2 = 65534.
  // PathLength is tested as well because a huge one could wrap NodeBytes to a small value.
  if (PathLength > 0xFFFF || NodeBytes > 0xFFFF) {
    return nullptr;
  }
  auto  *Path = static_cast<UINT8 *>(AllocatePool (DeviceBytes + NodeBytes + NODE_HEADER_BYTES));
  if (Path == nullptr) {
    return nullptr;
  }

  // A 10-character name makes a node of 4 + 11 * 2 = 26 bytes, stored as 0x1A, 0x00.
  const EFI_DEVICE_PATH_PROTOCOL  Header = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, { (UINT8) NodeBytes, (UINT8) (NodeBytes >> 8) } };
  const EFI_DEVICE_PATH_PROTOCOL  End    = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH, { NODE_HEADER_BYTES, 0 } };
  const CHAR16                    Nul    = 0;
  UINT8                           *At    = Path;
  CopyBytes (At, DevicePath, DeviceBytes);
  At += DeviceBytes;
  CopyBytes (At, &Header, NODE_HEADER_BYTES);
  At += NODE_HEADER_BYTES;
  CopyBytes (At, PathName, PathLength * sizeof (CHAR16));
  At += PathLength * sizeof (CHAR16);
  CopyBytes (At, &Nul, sizeof (Nul));
  At += sizeof (Nul);
  CopyBytes (At, &End, NODE_HEADER_BYTES);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}
