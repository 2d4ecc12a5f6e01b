// set: the flag written now through the kernel's RTC driver, read back and
// recorded where status reads the launcher's result.
#include "Verbs.h"

#include "Contract.h"

#include <cerrno>

// The firmware side's definitions come last: they define the UEFI base types.
#include "Library/Uefi.h"

namespace {

// Already set and recorded as a success, by set or by the tool: running it
// again changes nothing.
bool
AlreadySet (std::optional<uint8_t> Flag, const RecordedResult &Recorded)
{
  return Flag == Contract::kFlagValue && Recorded.Whole && Recorded.Status == EFI_SUCCESS &&
         (Recorded.Stage == Contract::kStageSetFromLinux || Recorded.Stage == Contract::kStageReturned);
}

// The flag's byte, or nothing when it cannot be read.
std::optional<uint8_t>
Cmos ()
{
  uint8_t  Value;

  return (ReadCmos (Contract::kFlagIndex, Value) == 0) ? std::optional<uint8_t> (Value) : std::nullopt;
}

std::optional<Outcome>
RequireCmosDevice ()
{
  int  Error = CmosWritable ();

  if (Error == ENOENT) {
    return Outcome { EXIT_REFUSED, std::string (CMOS_NVMEM) +
                                   " is missing (the kernel's rtc_cmos driver with nvmem): use arm, which sets the flag through the firmware; nothing changed" };
  }

  if (Error != 0) {
    return Outcome { EXIT_REFUSED, std::string ("cannot write ") + CMOS_NVMEM + " (" + ErrorText (Error) + "); nothing changed" };
  }

  return std::nullopt;
}

std::string
FlagText (std::optional<uint8_t> Flag, Report &Out)
{
  if (Flag) {
    Out.Add (FlagField (), Hex8 (*Flag));
  } else {
    Out.AddRaw (FlagField (), "null");
  }

  return Flag ? Hex8 (*Flag) : std::string ("unreadable");
}

// The change itself: recorded as begun first, so that a machine whose
// efivarfs takes no write is refused before its CMOS is touched.
Outcome
WriteFlag (const Options &Given, Report &Out, const std::string &Notes)
{
  if (int Error = RecordResult (EFI_ABORTED)) {
    return Outcome { EXIT_REFUSED, std::string ("cannot record the result in ") + Contract::kResultVariable + " (" + ErrorText (Error) +
                                   "); nothing changed" };
  }

  int                     Error = WriteCmos (Contract::kFlagIndex, Contract::kFlagValue);
  std::optional<uint8_t>  Flag  = Cmos ();
  std::string             Read  = FlagText (Flag, Out);

  Out.Changed = true;
  if (Error != 0 || Flag != Contract::kFlagValue) {
    RecordResult (EFI_DEVICE_ERROR);
    return Outcome { EXIT_FAILED, "wrote " + FlagValue () + " at " + FlagLocation () + " but it reads back " + Read +
                                  (Error != 0 ? " (" + ErrorText (Error) + ")" : "") };
  }

  if (int Failed = RecordResult (EFI_SUCCESS)) {
    return Outcome { EXIT_FAILED, FlagLocation () + " is " + FlagValue () + ", but the result could not be recorded in " +
                                  Contract::kResultVariable + " (" + ErrorText (Failed) + ")" };
  }

  // Until the next boot, status says the firmware has yet to act.
  RecordSetBoot ();
  Out.AddRaw ("pending_reboot", SetInThisBoot () ? "true" : "false");
  return FinishDone (Given, Out, "set " + FlagLocation () + " to " + FlagValue () + Notes, "the firmware acts on it at the next boot");
}

}  // namespace

Outcome
SetVerb (const Options &Given, Report &Out)
{
  HeldLock   Lock;
  BootState  State;

  if (auto Stop = RequireUefi ()) {
    return *Stop;
  }

  if (auto Stop = CheckPlatform (Given, Out)) {
    return *Stop;
  }

  if (auto Stop = RequireCmosDevice ()) {
    return *Stop;
  }

  if (auto Stop = TakeTheLock (Given, LockKind::Exclusive, Lock)) {
    return *Stop;
  }

  if (auto Stop = ReadState (State, "; nothing changed")) {
    return *Stop;
  }

  std::string             Notes = ForeignNote (State, Out) + IgnoredNote (State, Out);
  RecordedResult          Recorded;

  ReadResult (Recorded);      // unreadable: not recorded as set
  std::optional<uint8_t>  Flag = Cmos ();
  bool                    Done = AlreadySet (Flag, Recorded);

  if (Given.DryRun) {
    Out.AddRaw ("would_change", Done ? "false" : "true");
    return Outcome { EXIT_DONE, (Done ? "dry run: " + FlagLocation () + " is already " + FlagValue () + ", recorded as set: nothing to do"
                                      : "dry run: would write " + FlagValue () + " at " + FlagLocation () + " through " + CMOS_NVMEM +
                                        " and record the result; nothing changed") + Notes };
  }

  if (Done) {
    FlagText (Flag, Out);
    Out.AddRaw ("pending_reboot", SetInThisBoot () ? "true" : "false");
    return FinishDone (Given, Out, FlagLocation () + " is already " + FlagValue () + ", recorded as set" + Notes,
                       "the firmware acts on it at the next boot");
  }

  return WriteFlag (Given, Out, Notes);
}
