/*
 * Translates between the firmware's boot variables and plain numbers, names and lists.
 * ReadBootEntries walks the global variables, keeps those whose name BootNumber accepts, and
 * returns them parsed and sorted by number. BootOrder's bytes become a list and turn back into
 * bytes through a matching pair of functions.
 */
#include "BootEntries.h"

#include <algorithm>

std::optional<uint16_t>
BootNumber (const std::string &Name)
{
  // BootNext also has eight characters; the digit loop turns it away at its N.
  if (Name.size () != 8 || Name.compare (0, 4, "Boot") != 0) {
    return std::nullopt;
  }

  uint16_t  Number = 0;

  for (size_t Index = 4; Index < 8; Index++) {
    char  Digit = Name[Index];
    int   Value = (Digit >= '0' && Digit <= '9') ? Digit - '0' : (Digit >= 'A' && Digit <= 'F') ? Digit - 'A' + 10
                : (Digit >= 'a' && Digit <= 'f') ? Digit - 'a' + 10 : -1;

    if (Value < 0) {
      return std::nullopt;
    }

    Number = static_cast<uint16_t> ((Number << 4) | Value);
  }

  return Number;
}

std::string
BootVariableName (uint16_t Number)
{
  return "Boot" + HexDigits (Number, 4);
}

std::vector<BootEntry>
ReadBootEntries (int &Error)
{
  std::vector<BootEntry>  Entries;

  for (const std::string &Name : ListVariables (EFI_GLOBAL_VARIABLE_GUID, Error)) {
    std::optional<uint16_t>  Number = BootNumber (Name);
    Variable                 Contents;

    if (!Number) {
      continue;
    }

    BootEntry  Entry { *Number, Name, std::nullopt };

    // A variable that fails to read stays listed without an Option, so its number still counts as
    // taken; Error reflects the listing alone.
    if (ReadVariable (Name, EFI_GLOBAL_VARIABLE_GUID, Contents) == 0) {
      Entry.Option = ParseLoadOption (Contents.Data);
    }

    Entries.push_back (Entry);
  }

  std::sort (Entries.begin (), Entries.end (), [](const BootEntry &A, const BootEntry &B) {
    return A.Number < B.Number;
  });
  return Entries;
}

std::optional<std::vector<uint16_t>>
ParseBootOrder (const Bytes &Data)
{
  if (Data.size () % 2 != 0) {
    return std::nullopt;
  }

  std::vector<uint16_t>  Order;

  // Low byte first: 01 00 03 00 gives 1, 3. Empty data gives an empty list, not nothing.
  for (size_t Offset = 0; Offset < Data.size (); Offset += 2) {
    Order.push_back (static_cast<uint16_t> (Data[Offset] | (Data[Offset + 1] << 8)));
  }

  return Order;
}

Bytes
BuildBootOrder (const std::vector<uint16_t> &Order)
{
  Bytes  Data;

  for (uint16_t Number : Order) {
    AppendLe (Data, Number, 2);
  }

  return Data;
}
