// EFI_LOAD_OPTION, the contents of a Boot#### variable:
//   Attributes (32 bits), FilePathListLength (16 bits), Description (UCS-2,
//   NUL-terminated), FilePathList, OptionalData.
#ifndef FLEET_LOAD_OPTION_H_
#define FLEET_LOAD_OPTION_H_

#include "Bytes.h"

#include <optional>
#include <string>

constexpr uint32_t  LOAD_OPTION_ACTIVE = 0x00000001;

struct LoadOption {
  uint32_t  Attributes = 0;
  Bytes     Description;         // UCS-2, without its terminator
  Bytes     FilePathList;        // one or more device paths, each walked to its end
  Bytes     OptionalData;
};

// Nothing if the bytes are not a load option this command can read: an
// entry like that belongs to somebody else and is left alone.
std::optional<LoadOption> ParseLoadOption (const Bytes &Data);

Bytes BuildLoadOption (uint32_t Attributes, const std::string &Description, const Bytes &FilePathList,
                       const Bytes &OptionalData = Bytes ());

#endif
