// The boot manager as this command sees it: its entries, BootNext and
// BootOrder read once, which entries are ours, which number a new one may
// take, and what BootOrder becomes. Every verb reads and changes the boot
// manager through here.
#ifndef FLEET_BOOT_MANAGER_H_
#define FLEET_BOOT_MANAGER_H_

#include "BootEntries.h"

#include <optional>
#include <string>
#include <vector>

struct BootState {
  std::vector<BootEntry>                 Entries;
  std::optional<Variable>                Next;       // as it was, for an exact restore
  std::optional<Variable>                Order;
  std::optional<uint16_t>                NextNumber; // BootNext when it is one number
  std::optional<std::vector<uint16_t>>   OrderList;  // BootOrder when it is whole numbers; none: empty
  std::vector<std::string>               Ignored;    // what others left that no verb acts on

  bool IsOurs (const BootEntry &Entry) const;
  bool Exists (uint16_t Number) const;
  bool NamesOurs (std::optional<uint16_t> Number) const;
  std::vector<uint16_t> Ours () const;

  // Another tool's pending one-shot boot: a BootNext naming an entry not ours.
  std::optional<uint16_t> ForeignNext () const;

  // The lowest number that is neither an entry nor listed in BootOrder.
  std::optional<uint16_t> FreeNumber () const;

  // BootOrder without Remove and with Add at its end (if not there); nothing
  // when BootOrder cannot be read as numbers (left as it is) or would not change.
  std::optional<std::vector<uint16_t>> OrderWith (const std::vector<uint16_t> &Remove, std::optional<uint16_t> Add) const;
};

// Reads the state into State; what stopped it (then nothing is decided on
// it), or empty. Empty, cut or odd variables are set aside and named in Ignored.
std::string ReadBootState (BootState &State);

// Writes BootOrder as List, keeping the attributes it had; errno, or 0.
int WriteBootOrder (const BootState &Before, const std::vector<uint16_t> &List);

// Puts a variable back as it was: its bytes, or its absence.
bool RestoreVariable (const std::string &Name, const std::string &Guid, const std::optional<Variable> &Before);

#endif
