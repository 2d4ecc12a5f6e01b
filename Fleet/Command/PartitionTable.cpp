/*
 * Locates one partition by reading the disk's first block and, if that marks the disk as GPT, the
 * GPT header and a single entry. FindPartition checks its arguments and the MBR, then either hands
 * over to FromGpt or decodes a primary entry itself. Start and Size are counted in blocks on both
 * paths, and each failure sets Why before returning nothing.
 */
#include "PartitionTable.h"

#include <cstring>

namespace {

constexpr size_t    MBR_SIGNATURE_OFFSET = 440;
constexpr size_t    MBR_ENTRIES_OFFSET   = 446;
constexpr size_t    MBR_ENTRY_SIZE       = 16;
constexpr uint32_t  MBR_PRIMARY_COUNT    = 4;
constexpr uint8_t   MBR_PROTECTIVE_TYPE  = 0xEE;
constexpr uint32_t  GPT_MIN_ENTRY_SIZE   = 128;
constexpr char      GPT_SIGNATURE[]      = "EFI PART";

std::optional<PartitionLocation>
FromGpt (const DiskReader &Read, uint32_t BlockSize, uint32_t Number, std::string &Why)
{
  Bytes  Header;

  // The GPT header is in the second block, so its offset depends on the block size: 512 or 4096,
  // for example.
  if (!Read (BlockSize, 92, Header)) {
    Why = "cannot read the GPT header";
    return std::nullopt;
  }

  ByteReader  Reader (Header);
  uint64_t    EntriesLba;
  uint32_t    EntryCount, EntrySize;

  // Eight bytes are compared, leaving out the terminating NUL of the constant. The minimum entry
  // size also keeps the 48 bytes read below within one entry.
  if (std::memcmp (Header.data (), GPT_SIGNATURE, 8) != 0 || !Reader.Read64 (72, EntriesLba) ||
      !Reader.Read32 (80, EntryCount) || !Reader.Read32 (84, EntrySize) || EntrySize < GPT_MIN_ENTRY_SIZE) {
    Why = "the disk has a protective MBR but no valid GPT header";
    return std::nullopt;
  }

  if (Number > EntryCount) {
    Why = "the GPT has " + std::to_string (EntryCount) + " entries, not partition " + std::to_string (Number);
    return std::nullopt;
  }

  // Offsets in 64 bits from numbers of at most 64 + 32 bits: reject what overflows.
  if (EntriesLba > UINT64_MAX / BlockSize ||
      uint64_t (Number - 1) * EntrySize > UINT64_MAX - EntriesLba * BlockSize) {
    Why = "the GPT's entries lie outside any disk";
    return std::nullopt;
  }

  Bytes  Entry;

  // Partitions count from 1. With entries at LBA 2, 512-byte blocks and 128-byte entries,
  // partition 3 is at 1024 + 2 * 128 = 1280.
  if (!Read (EntriesLba * BlockSize + uint64_t (Number - 1) * EntrySize, 48, Entry)) {
    Why = "cannot read GPT entry " + std::to_string (Number);
    return std::nullopt;
  }

  ByteReader         EntryReader (Entry);
  PartitionLocation  Partition;
  uint64_t           First, Last;
  static const uint8_t  Unused[16] = {};

  // The first 16 bytes are the type GUID, and all zeros there mean an unused entry. Last must not
  // be below First, or the size would wrap.
  if (!EntryReader.Read64 (32, First) || !EntryReader.Read64 (40, Last) || std::memcmp (Entry.data (), Unused, 16) == 0 ||
      Last < First) {
    Why = "GPT entry " + std::to_string (Number) + " is unused or malformed";
    return std::nullopt;
  }

  Partition.Number = Number;
  Partition.Start  = First;
  // The last block is part of the partition: 2048 to 4095 makes 2048 blocks.
  Partition.Size   = Last - First + 1;
  Partition.Gpt    = true;
  // The partition's own unique GUID follows the type GUID.
  std::memcpy (Partition.Signature, Entry.data () + 16, 16);
  return Partition;
}

}  // namespace

std::optional<PartitionLocation>
FindPartition (const DiskReader &ReadDisk, uint32_t BlockSize, uint32_t Number, std::string &Why)
{
  // Whatever the reader does, the parsers below see exactly what they asked for.
  DiskReader  Read = [&ReadDisk](uint64_t Offset, size_t Count, Bytes &Out) {
    return ReadDisk (Offset, Count, Out) && Out.size () == Count;
  };
  Bytes       Mbr;

  // Number must not be 0, since both paths subtract 1 from it.
  if (BlockSize < 512 || Number == 0) {
    Why = "block size " + std::to_string (BlockSize) + ", partition " + std::to_string (Number);
    return std::nullopt;
  }

  if (!Read (0, 512, Mbr) || Mbr[510] != 0x55 || Mbr[511] != 0xAA) {
    Why = "the disk has no MBR (nor a protective one)";
    return std::nullopt;
  }

  // All four entries are looked at, so a protective entry in any place selects GPT, even beside
  // ordinary ones.
  for (uint32_t Index = 0; Index < MBR_PRIMARY_COUNT; Index++) {
    if (Mbr[MBR_ENTRIES_OFFSET + Index * MBR_ENTRY_SIZE + 4] == MBR_PROTECTIVE_TYPE) {
      return FromGpt (Read, BlockSize, Number, Why);
    }
  }

  if (Number > MBR_PRIMARY_COUNT) {
    Why = "partition " + std::to_string (Number) + " is a logical partition of an MBR disk";
    return std::nullopt;
  }

  ByteReader         Reader (Mbr);
  // Partition 2 has its entry at 446 + 16 = 462, with its type byte at 466.
  size_t             Entry = MBR_ENTRIES_OFFSET + (Number - 1) * MBR_ENTRY_SIZE;
  uint32_t           Start, Size;
  PartitionLocation  Partition;

  // The results need no check: the last entry ends at byte 510 and Mbr holds exactly 512.
  Reader.Read32 (Entry + 8, Start);
  Reader.Read32 (Entry + 12, Size);
  if (Mbr[Entry + 4] == 0 || Size == 0) {
    Why = "MBR partition " + std::to_string (Number) + " is unused";
    return std::nullopt;
  }

  Partition.Number = Number;
  Partition.Start  = Start;
  Partition.Size   = Size;
  Partition.Gpt    = false;
  // An MBR partition has no GUID; the disk's four-byte signature takes its place.
  std::memcpy (Partition.Signature, Mbr.data () + MBR_SIGNATURE_OFFSET, 4);
  return Partition;
}
