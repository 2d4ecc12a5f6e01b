// What the verbs share: the checks before any change, the notes every verb
// gives, and the end of a run that was done.
#include "Verbs.h"

#include "Contract.h"
#include "SystemRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// The lock descriptor is closed when the verb's scope ends, whichever return it takes; a negative
// value means there is nothing to close.
HeldLock::~HeldLock ()
{
  if (Descriptor >= 0) {
    close (Descriptor);
  }
}

std::string
Hex8 (uint8_t Value)
{
  return "0x" + HexDigits (Value, 2);
}

std::string
FirmwarePath (const std::string &OnEsp)
{
  // The firmware's form starts at the root and uses backslashes: "EFI/debian/shimx64.efi" becomes
  // "\EFI\debian\shimx64.efi".
  std::string  Path = "\\" + OnEsp;

  std::replace (Path.begin (), Path.end (), '/', '\\');
  return Path;
}

std::string
ErrorText (int Error)
{
  return std::strerror (Error);
}

std::string
FlagLocation ()
{
  return "CMOS " + Hex8 (Contract::kFlagIndex);
}

std::string
FlagValue ()
{
  return Hex8 (Contract::kFlagValue);
}

std::string
FlagField ()
{
  return "cmos_0x" + HexDigits (Contract::kFlagIndex, 2, true);
}

std::optional<Outcome>
RequireUefi ()
{
  std::string  Privilege = PrivilegeProblem ();

  if (!Privilege.empty ()) {
    return Outcome { EXIT_REFUSED, Privilege };
  }

  struct stat  Status;

  if (stat (SystemPath ("/sys/firmware/efi").c_str (), &Status) != 0) {
    return Outcome { EXIT_REFUSED, "this system was not booted through UEFI" };
  }

  std::vector<Mount>    Mounts;
  int                   Error   = ReadMounts (Mounts);
  // Looked up before Error is checked but used only after it, so a failed read is reported as such
  // and not as a missing mount.
  std::optional<Mount>  Efivars = MountAt (Mounts, EFIVARS_PATH);

  if (Error != 0) {
    return Outcome { EXIT_REFUSED, "cannot read /proc/mounts (" + ErrorText (Error) + ")" };
  }

  if (!Efivars || Efivars->Type != "efivarfs") {
    return Outcome { EXIT_REFUSED, std::string ("efivarfs is not mounted at ") + EFIVARS_PATH };
  }

  return std::nullopt;
}

// The tool writes a chipset register at a fixed physical address: it runs
// only on the platform it is for, unless --force.
std::optional<Outcome>
CheckPlatform (const Options &Given, Report &Out)
{
  std::string  Problem = PlatformProblem ();

  if (Problem.empty ()) {
    return std::nullopt;
  }

  // Recorded before the decision, so a refused run and a forced one both report the mismatch.
  Out.Add ("platform", Problem);
  if (!Given.Force) {
    return Outcome { EXIT_REFUSED, "not the platform the tool is for: " + Problem + "; nothing changed (--force to run anyway)" };
  }

  Out.Forced ("ran on an unrecognised platform (" + Problem + ")");
  return std::nullopt;
}

std::optional<Outcome>
TakeTheLock (const Options &Given, LockKind Kind, HeldLock &Lock)
{
  // A dry run changes nothing, so it waits for nobody and leaves no lock file.
  if (Given.DryRun) {
    return std::nullopt;
  }

  LockWait     Wait;
  std::string  Why = TakeLock (Kind, Wait);

  // Handed over before the result is looked at, so that a descriptor TakeLock set is closed by
  // HeldLock on the failing returns too.
  Lock.Descriptor = Wait.Descriptor;
  if (Why.empty ()) {
    return std::nullopt;
  }

  // The signal is tested first, so that an interrupted wait is named as one instead of getting the
  // general text below. A signal or a timeout ends as EXIT_FAILED, any other reason as
  // EXIT_REFUSED.
  if (Wait.Signal != 0) {
    return Outcome { EXIT_FAILED, std::string ("interrupted by ") + SignalName (Wait.Signal) + " while waiting for the lock; nothing changed" };
  }

  return Outcome { Wait.TimedOut ? EXIT_FAILED : EXIT_REFUSED, Why + "; nothing changed" };
}

// Then is joined to the problem as it stands, so the caller supplies the separator, as disarm does
// with "; nothing changed".
std::optional<Outcome>
ReadState (BootState &State, const std::string &Then)
{
  std::string  Problem = ReadBootState (State);

  if (!Problem.empty ()) {
    return Outcome { EXIT_FAILED, Problem + Then };
  }

  return std::nullopt;
}

std::string
ForeignNote (const BootState &State, Report &Out)
{
  std::optional<uint16_t>  Foreign = State.ForeignNext ();

  if (!Foreign) {
    return "";
  }

  Out.Add ("foreign_bootnext", BootVariableName (*Foreign));
  return "; " + BootVariableName (*Foreign) + " is pending as BootNext for another tool and starts at the next boot";
}

std::string
IgnoredNote (const BootState &State, Report &Out)
{
  std::string  Text;

  for (const std::string &Each : State.Ignored) {
    Text += (Text.empty () ? "" : ", ") + Each;
  }

  if (Text.empty ()) {
    return "";
  }

  Out.Add ("ignored", Text);
  return "; ignored " + Text;
}

Outcome
FinishDone (const Options &Given, Report &Out, const std::string &Done, const std::string &Later)
{
  // Tells what was asked for, not what happened: it is set before Reboot is tried and stays "true"
  // if that fails.
  Out.AddRaw ("reboot", Given.Reboot ? "true" : "false");
  if (!Given.Reboot) {
    return Outcome { EXIT_DONE, Done + "; " + Later };
  }

  std::string  Problem = Reboot ();

  if (!Problem.empty ()) {
    return Outcome { EXIT_FAILED, Done + ", but reboot failed (" + Problem + "): " + Later };
  }

  return Outcome { EXIT_DONE, Done + "; rebooting" };
}

int
ReadResult (RecordedResult &Found)
{
  int  Error = ReadOptionalVariable (Contract::kResultVariable, Contract::kVendorGuid, Found.Raw);

  // The tests run left to right: Raw must hold a variable of the exact size before the stage is
  // read at byte 0 and the status at byte 8. A variable of another size leaves Whole false but
  // stays in Raw.
  Found.Whole = Found.Raw && Found.Raw->Data.size () == Contract::kResultBytes &&
                ByteReader (Found.Raw->Data).Read64 (0, Found.Stage) && ByteReader (Found.Raw->Data).Read64 (8, Found.Status);
  return Error;
}

int
RecordResult (uint64_t Status)
{
  Bytes  Data;

  // The order and widths must match ReadResult: the stage in the first 8 bytes, the status in the
  // next 8.
  AppendLe (Data, Contract::kStageSetFromLinux, 8);
  AppendLe (Data, Status, 8);
  return WriteVariable (Contract::kResultVariable, Contract::kVendorGuid, VARIABLE_NV_BS_RT, Data);
}
