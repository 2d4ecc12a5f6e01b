// Device paths as bytes, built node by node, for the tests and the fuzzer.
#ifndef DEVICE_PATH_NODES_H_
#define DEVICE_PATH_NODES_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Library/Uefi.h"

using Bytes = std::vector<uint8_t>;

inline Bytes
Node (uint8_t Type, uint8_t SubType, const Bytes &Data, size_t Length = 0)
{
  Length = Length != 0 ? Length : 4 + Data.size();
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

// A copy in memory of exactly its size, so that AddressSanitizer sees any
// read past it.
struct ExactCopy {
  explicit ExactCopy (const Bytes &Source) : Memory (new uint8_t[Source.size () == 0 ? 1 : Source.size ()]), Size (Source.size ())
  {
    if (Size != 0) {
      std::memcpy (Memory.get (), Source.data (), Size);
    }
  }

  const EFI_DEVICE_PATH_PROTOCOL *
  Path () const
  {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Memory.get ());
  }

  std::unique_ptr<uint8_t[]>  Memory;
  size_t                      Size;
};

#endif
