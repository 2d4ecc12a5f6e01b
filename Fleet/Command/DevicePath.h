// The launcher's device path as the firmware reads it, and the nodes of
// anyone's device path, walked with bounds checks.
//   HD(partition, MBR|GPT, signature, start, size)/File(loader)/End
#ifndef FLEET_DEVICE_PATH_H_
#define FLEET_DEVICE_PATH_H_

#include "Bytes.h"

#include <string>

// Where a partition is, as the hard-drive media node gives it.
struct PartitionLocation {
  uint32_t  Number = 0;          // 1-based
  uint64_t  Start  = 0;          // in the disk's logical blocks
  uint64_t  Size   = 0;
  bool      Gpt    = false;      // the signature is the partition's GUID, else the MBR's 32-bit signature
  uint8_t   Signature[16] = {};  // as stored on the disk
};

// Node types and subtypes used here (UEFI specification, device path protocol).
constexpr uint8_t   DEVICE_PATH_MEDIA      = 0x04;
constexpr uint8_t   MEDIA_HARD_DRIVE       = 0x01;
constexpr uint8_t   MEDIA_FILE_PATH        = 0x04;
constexpr uint8_t   DEVICE_PATH_END        = 0x7F;
constexpr uint8_t   END_ENTIRE_PATH        = 0xFF;
constexpr uint16_t  HARD_DRIVE_NODE_LENGTH = 42;
constexpr uint16_t  NODE_HEADER_LENGTH     = 4;

Bytes HardDriveFilePath (const PartitionLocation &Partition, const std::string &Loader);

struct DevicePathNode {
  uint8_t        Type;
  uint8_t        SubType;
  const uint8_t  *Body;          // the node after its header
  size_t         BodySize;
};

// Calls Visit for each node up to and including the end of the entire path.
// False if a node is shorter than its header, runs past Size, or no end
// node comes before Size.
template <typename Visitor>
bool
WalkDevicePath (const uint8_t *Path, size_t Size, Visitor Visit)
{
  ByteReader  Reader (Path, Size);
  size_t      Offset = 0;

  for (;;) {
    uint8_t   Type, SubType;
    uint16_t  Length;

    if (!Reader.Read8 (Offset, Type) || !Reader.Read8 (Offset + 1, SubType) || !Reader.Read16 (Offset + 2, Length) ||
        Length < NODE_HEADER_LENGTH || !Reader.Has (Offset, Length)) {
      return false;
    }

    Visit (DevicePathNode { Type, SubType, Path + Offset + NODE_HEADER_LENGTH, size_t (Length - NODE_HEADER_LENGTH) });
    if (Type == DEVICE_PATH_END && SubType == END_ENTIRE_PATH) {
      return true;
    }

    Offset += Length;
  }
}

#endif
