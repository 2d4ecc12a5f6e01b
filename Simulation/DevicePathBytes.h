// Device paths as bytes, built node by node: what the simulated firmware
// hands out and what the tests feed the device-path library.
#ifndef DEVICE_PATH_BYTES_H_
#define DEVICE_PATH_BYTES_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Library/Uefi.h"

namespace DevicePathBytes {

using Bytes = std::vector<uint8_t>;

// A node; Length 0 means its true length.
inline Bytes
Node (uint8_t Type, uint8_t SubType, const Bytes &Data, size_t Length = 0)
{
  Length = Length != 0 ? Length : 4 + Data.size ();
  Bytes  Result{ Type, SubType, uint8_t (Length), uint8_t (Length >> 8) };
  Result.insert (Result.end (), Data.begin (), Data.end ());
  return Result;
}

// UCS-2 text, little-endian, NUL-terminated unless told otherwise.
inline Bytes
Text (const std::u16string &Characters, bool Terminated = true)
{
  Bytes  Data;
  for (char16_t Character : Characters) {
    Data.push_back (uint8_t (Character));
    Data.push_back (uint8_t (Character >> 8));
  }
  if (Terminated) {
    Data.insert (Data.end (), { 0, 0 });
  }
  return Data;
}

inline Bytes
FileNode (const std::u16string &Characters, bool Terminated = true)
{
  return Node (MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Text (Characters, Terminated));
}

inline Bytes
EndNode ()
{
  return Node (END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH, {});
}

inline Bytes
Join (std::initializer_list<Bytes> Nodes)
{
  Bytes  Result;
  for (const Bytes &Part : Nodes) {
    Result.insert (Result.end (), Part.begin (), Part.end ());
  }
  return Result;
}

// The path at Address, end node included, read through Read (false: that
// memory is not there); empty if it has a malformed node, no end within
// MaxBytes, or memory that is not there.
Bytes ReadPath (const std::function<bool (uint64_t Address, void *Buffer, size_t Size)> &Read, uint64_t Address,
                size_t MaxBytes);

// One line for messages: each node as type/subtype, file paths as text.
std::string Describe (const Bytes &Path);

}  // namespace DevicePathBytes

#endif
