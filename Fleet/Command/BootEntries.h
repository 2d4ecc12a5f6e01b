// The boot manager's variables: Boot#### (any hex case, as found), BootNext
// and BootOrder, read and written through efivarfs.
#ifndef FLEET_BOOT_ENTRIES_H_
#define FLEET_BOOT_ENTRIES_H_

#include "Efivarfs.h"
#include "LoadOption.h"

#include <optional>

struct BootEntry {
  uint16_t                   Number;
  std::string                Name;      // the variable's name as the firmware wrote it
  std::optional<LoadOption>  Option;    // nothing: unreadable, somebody else's
};

// Every Boot#### variable, in number order; errno in Error.
std::vector<BootEntry> ReadBootEntries (int &Error);

// The name the command gives a new entry, and names entries by in its line:
// Boot and four capital hex digits.
std::string BootVariableName (uint16_t Number);

// The number in a Boot#### name, in any hex case, or nothing.
std::optional<uint16_t> BootNumber (const std::string &Name);

// A list of 16-bit entry numbers (BootOrder's data); nothing if its size is odd.
std::optional<std::vector<uint16_t>> ParseBootOrder (const Bytes &Data);
Bytes BuildBootOrder (const std::vector<uint16_t> &Order);

#endif
