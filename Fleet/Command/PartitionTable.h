// A partition's place and signature, read off the disk's own partition
// table (sysfs does not tell the signature): GPT behind a protective MBR, or
// a plain MBR's primary partitions.
#ifndef FLEET_PARTITION_TABLE_H_
#define FLEET_PARTITION_TABLE_H_

#include "DevicePath.h"

#include <functional>
#include <optional>
#include <string>

// Reads Count bytes at Offset of the disk into Out; false if it cannot.
using DiskReader = std::function<bool (uint64_t Offset, size_t Count, Bytes &Out)>;

// The partition, or an empty optional with Why saying what stopped it.
std::optional<PartitionLocation> FindPartition (const DiskReader &Read, uint32_t BlockSize, uint32_t Number,
                                                std::string &Why);

#endif
