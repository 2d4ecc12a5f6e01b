/*
 * Reads the boot manager's variables once into a snapshot, then answers questions from it without
 * touching the firmware again. ReadBootState must succeed first, since the BootState methods work
 * only on what it stored. It keeps raw variables beside their parsed forms, so a malformed one can
 * be left alone or put back exactly. The two functions at the end write to the firmware.
 */
#include "BootManager.h"

#include "Contract.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>

namespace {

bool
Contains (const std::vector<uint16_t> &List, uint16_t Number)
{
  return std::find (List.begin (), List.end (), Number) != List.end ();
}

}  // namespace

bool
BootState::IsOurs (const BootEntry &Entry) const
{
  // The label alone decides, whatever file the entry starts. An entry without a parsed Option is
  // never ours.
  return Entry.Option && Entry.Option->Description == Ucs2 (Contract::kBootLabel, false);
}

bool
BootState::Exists (uint16_t Number) const
{
  return std::any_of (Entries.begin (), Entries.end (), [Number](const BootEntry &Entry) { return Entry.Number == Number; });
}

bool
BootState::NamesOurs (std::optional<uint16_t> Number) const
{
  // Names differing only in hex case can share a number, so one matching entry of ours is enough.
  return Number && std::any_of (Entries.begin (), Entries.end (), [&](const BootEntry &Entry) {
    return Entry.Number == *Number && IsOurs (Entry);
  });
}

std::vector<uint16_t>
BootState::Ours () const
{
  std::vector<uint16_t>  Found;

  for (const BootEntry &Entry : Entries) {
    if (IsOurs (Entry)) {
      Found.push_back (Entry.Number);
    }
  }

  return Found;
}

std::optional<uint16_t>
BootState::ForeignNext () const
{
  // A BootNext whose number has no entry is not reported as foreign.
  if (NextNumber && Exists (*NextNumber) && !NamesOurs (NextNumber)) {
    return NextNumber;
  }

  return std::nullopt;
}

std::optional<uint16_t>
BootState::FreeNumber () const
{
  // The counter is 32 bits wide because a 16-bit one would wrap after 0xFFFF and never end the
  // loop. With entries 0 and 1 and a BootOrder of 0, 1, 2, the result is 3.
  for (uint32_t Number = 0; Number <= 0xFFFF; Number++) {
    if (!Exists (uint16_t (Number)) && !(OrderList && Contains (*OrderList, uint16_t (Number)))) {
      return uint16_t (Number);
    }
  }

  return std::nullopt;
}

std::optional<std::vector<uint16_t>>
BootState::OrderWith (const std::vector<uint16_t> &Remove, std::optional<uint16_t> Add) const
{
  // BootOrder exists but did not parse: rebuilding it from an empty list would drop its contents.
  if (Order && !OrderList) {
    return std::nullopt;
  }

  std::vector<uint16_t>  Before = OrderList ? *OrderList : std::vector<uint16_t> ();
  std::vector<uint16_t>  After;

  std::copy_if (Before.begin (), Before.end (), std::back_inserter (After), [&Remove](uint16_t Number) { return !Contains (Remove, Number); });

  // Order 3, 1, 5 without 1 and with 7 becomes 3, 5, 7. A number already kept holds its place.
  if (Add && !Contains (After, *Add)) {
    After.push_back (*Add);
  }

  return (After == Before) ? std::nullopt : std::optional<std::vector<uint16_t>> (After);
}

std::string
ReadBootState (BootState &State)
{
  int  Error;

  State = BootState ();
  State.Entries = ReadBootEntries (Error);
  if (Error != 0) {
    return "cannot list the boot entries in " + std::string (EFIVARS_PATH) + " (" + std::strerror (Error) + ")";
  }

  if ((Error = ReadOptionalVariable ("BootNext", EFI_GLOBAL_VARIABLE_GUID, State.Next)) != 0) {
    return std::string ("cannot read BootNext (") + std::strerror (Error) + ")";
  }

  // Any other size leaves NextNumber empty, so no decision rests on it, while Next still holds the
  // bytes.
  if (State.Next && State.Next->Data.size () == 2) {
    State.NextNumber = uint16_t (State.Next->Data[0] | (State.Next->Data[1] << 8));
  } else if (State.Next) {
    State.Ignored.push_back ("BootNext of " + std::to_string (State.Next->Data.size ()) + " bytes");
  }

  if ((Error = ReadOptionalVariable ("BootOrder", EFI_GLOBAL_VARIABLE_GUID, State.Order)) != 0) {
    return std::string ("cannot read BootOrder (") + std::strerror (Error) + ")";
  }

  if (State.Order) {
    State.OrderList = ParseBootOrder (State.Order->Data);
    if (!State.OrderList) {
      State.Ignored.push_back ("BootOrder of " + std::to_string (State.Order->Data.size ()) + " bytes, left as it is");
    }
  }

  return "";
}

int
WriteBootOrder (const BootState &Before, const std::vector<uint16_t> &List)
{
  return WriteVariable ("BootOrder", EFI_GLOBAL_VARIABLE_GUID, Before.Order ? Before.Order->Attributes : VARIABLE_NV_BS_RT,
                        BuildBootOrder (List));
}

bool
RestoreVariable (const std::string &Name, const std::string &Guid, const std::optional<Variable> &Before)
{
  // Both branches reduce an errno to success or failure, which is what the undo steps return.
  return Before ? WriteVariable (Name, Guid, Before->Attributes, Before->Data) == 0 : DeleteVariable (Name, Guid) == 0;
}
