/*
 * Builds the byte string that names a loader file on a partition: a hard-drive node, a file node
 * and an end node, each opened by AppendHeader.
 */
#include "DevicePath.h"

namespace {

void
AppendHeader (Bytes &Out, uint8_t Type, uint8_t SubType, size_t Length)
{
  Out.push_back (Type);
  Out.push_back (SubType);
  AppendLe (Out, Length, 2);
}

}  // namespace

Bytes
HardDriveFilePath (const PartitionLocation &Partition, const std::string &Loader)
{
  Bytes  Path;

  // The length counts the header too: 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42, so it must agree with the
  // fields appended below.
  AppendHeader (Path, DEVICE_PATH_MEDIA, MEDIA_HARD_DRIVE, HARD_DRIVE_NODE_LENGTH);
  AppendLe (Path, Partition.Number, 4);
  AppendLe (Path, Partition.Start, 8);
  AppendLe (Path, Partition.Size, 8);
  Path.insert (Path.end (), Partition.Signature, Partition.Signature + sizeof (Partition.Signature));
  Path.push_back (Partition.Gpt ? 0x02 : 0x01);   // partition format: GPT or PC-AT MBR
  Path.push_back (Partition.Gpt ? 0x02 : 0x01);   // signature type: GUID or 32-bit MBR signature

  Bytes  File = Ucs2 (Loader, true);

  AppendHeader (Path, DEVICE_PATH_MEDIA, MEDIA_FILE_PATH, NODE_HEADER_LENGTH + File.size ());
  Path.insert (Path.end (), File.begin (), File.end ());
  AppendHeader (Path, DEVICE_PATH_END, END_ENTIRE_PATH, NODE_HEADER_LENGTH);
  return Path;
}
