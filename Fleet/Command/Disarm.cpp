// disarm: everything arm made goes, in the order that never leaves the
// firmware a BootNext without its entry nor an entry of ours that the next
// disarm could not find; what cannot be removed is named.
#include "Verbs.h"

#include "Contract.h"
#include "EspFiles.h"
#include "SystemRoot.h"

namespace {

bool
AnythingThere (const Options &Given, const BootState &State, const std::string &Folder)
{
  std::optional<Variable>  Armed, Result;

  ReadOptionalVariable (Contract::kArmedVariable, Contract::kVendorGuid, Armed);
  ReadOptionalVariable (Contract::kResultVariable, Contract::kVendorGuid, Result);
  return !State.Ours ().empty () || Armed || (!Folder.empty () && Exists (SystemPath (Folder))) || (!Given.KeepResult && Result);
}

void
Remove (std::string &Problems, const std::string &What, int Error)
{
  if (Error != 0) {
    Problems += "; cannot remove " + What + " (" + ErrorText (Error) + ")";
  }
}

// The removals, each attempted whatever the one before did; the problems.
std::string
RemoveAll (const Options &Given, const BootState &State, const std::optional<EspLocation> &Esp, const std::string &Folder,
           const std::string &EspProblem)
{
  std::string  Problems;

  // BootNext first: it must never name an entry that is gone, nor outlive "armed".
  if (State.NamesOurs (State.NextNumber)) {
    Remove (Problems, "BootNext", DeleteVariable ("BootNext", EFI_GLOBAL_VARIABLE_GUID));
  }

  Remove (Problems, "the armed variable", DeleteVariable (Contract::kArmedVariable, Contract::kVendorGuid));

  // BootOrder before the entries: while they remain, the next disarm knows
  // their numbers in it as ours.
  if (std::optional<std::vector<uint16_t>> Order = State.OrderWith (State.Ours (), std::nullopt)) {
    if (int Error = WriteBootOrder (State, *Order)) {
      Problems += "; cannot take our entries out of BootOrder (" + ErrorText (Error) + ")";
    }
  }

  for (const BootEntry &Entry : State.Entries) {
    if (State.IsOurs (Entry)) {
      Remove (Problems, Entry.Name, DeleteVariable (Entry.Name, EFI_GLOBAL_VARIABLE_GUID));
    }
  }

  if (!Esp) {
    Problems += "; could not reach the files (" + EspProblem + "): " + FirmwarePath (Contract::kEspFolder) + " may remain on the ESP";
  } else if (!RemoveEspFolder (SystemPath (Folder))) {
    Problems += "; cannot remove " + Folder;
  }

  if (!Given.KeepResult) {
    Remove (Problems, "the recorded result", DeleteVariable (Contract::kResultVariable, Contract::kVendorGuid));
  }

  return Problems;
}

// What is left, as the firmware will see it.
std::string
Leftovers ()
{
  BootState    After;
  std::string  Problem = ReadBootState (After);
  std::string  Left;

  if (!Problem.empty ()) {
    return "; cannot check what is left: " + Problem;
  }

  for (uint16_t Number : After.Ours ()) {
    Left += " " + BootVariableName (Number);
  }

  return (Left.empty () ? "" : "; entries left:" + Left) +
         (After.NamesOurs (After.NextNumber) ? "; BootNext still " + BootVariableName (*After.NextNumber) : "");
}

}  // namespace

Outcome
DisarmVerb (const Options &Given, Report &Out)
{
  HeldLock   Lock;
  BootState  State;

  if (auto Stop = RequireUefi ()) {
    return *Stop;
  }

  EspLocation                 Found;
  std::string                 EspProblem = FindEsp (Given.Esp, Found);
  std::optional<EspLocation>  Esp = EspProblem.empty () ? std::optional<EspLocation> (Found) : std::nullopt;

  if (!Esp && Given.Esp) {
    return Outcome { EXIT_REFUSED, EspProblem + "; nothing changed" };
  }

  if (auto Stop = TakeTheLock (Given, LockKind::Exclusive, Lock)) {
    return *Stop;
  }

  if (auto Stop = ReadState (State, "; nothing changed")) {
    return *Stop;
  }

  std::string  Notes = ForeignNote (State, Out) + IgnoredNote (State, Out);
  std::string  Entries;

  for (uint16_t Number : State.Ours ()) {
    Entries += " " + BootVariableName (Number);
  }

  std::string  Folder  = Esp ? Esp->Path + "/" + Contract::kEspFolder : std::string ();
  std::string  Removes = "boot entries " + (Entries.empty () ? std::string ("(none)") : Entries.substr (1)) + ", " +
                        (Esp ? Folder : std::string ("the files on the ESP")) +
                        (Given.KeepResult ? " and the armed variable (the recorded result kept)" : ", the armed variable and the recorded result");

  Out.Changed = AnythingThere (Given, State, Folder);
  if (Given.DryRun) {
    Out.AddRaw ("would_change", Out.Changed ? "true" : "false");
    Out.Changed = false;
    return Outcome { EXIT_DONE, "dry run: would remove " + Removes + "; nothing changed" + Notes };
  }

  std::string  Problems = RemoveAll (Given, State, Esp, Folder, EspProblem);

  Problems += Leftovers ();

  if (!Problems.empty ()) {
    return Outcome { EXIT_FAILED, "not fully disarmed" + Problems + Notes };
  }

  return Outcome { EXIT_DONE, "removed " + Removes + Notes };
}
