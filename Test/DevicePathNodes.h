// Device paths for the tests and the fuzzer: built as the simulated
// firmware builds them, and copied to memory of exactly their size.
#ifndef DEVICE_PATH_NODES_H_
#define DEVICE_PATH_NODES_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Simulation/DevicePathBytes.h"

using namespace DevicePathBytes;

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
