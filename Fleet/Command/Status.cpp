// status: the verdict is the recorded result; CMOS is information, since
// firmware that acted on the flag may have cleared it.
#include "Verbs.h"

#include "Contract.h"
#include "Stages.h"

// The firmware side's definitions come last: they define the UEFI base types.
#include "Library/StatusNames.h"

namespace {

std::string
Hex64 (uint64_t Value)
{
  return "0x" + HexDigits (Value, 16, true);
}

// A status as the launcher prints it: its name, or 8 hex digits.
std::string
StatusName (uint64_t Status)
{
  char  Digits[9];

  return ::StatusText (Status, Digits);
}

// "armed" is consumed by the launcher as it starts: while it is there, the
// launcher has not run, and only a BootNext naming our entry will run it.
// Empty when not armed; Stranded when nothing will run it.
std::string
ArmedNote (const BootState &State, Report &Out, bool &Stranded)
{
  std::optional<Variable>  Armed;

  Stranded = false;
  if (ReadOptionalVariable (Contract::kArmedVariable, Contract::kVendorGuid, Armed) != 0 || !Armed) {
    return "";
  }

  Stranded = !State.NamesOurs (State.NextNumber);
  Out.Add ("armed", Stranded ? "not-scheduled" : "scheduled");
  return Stranded ? "armed but not scheduled: no BootNext names the launcher's entry, so nothing will run it (arm again, or disarm)"
                  : "armed, the launcher has not run yet (" + BootVariableName (*State.NextNumber) + " at the next boot)";
}

// The verdict on a whole result.
Outcome
Verdict (const RecordedResult &Result, std::optional<uint8_t> Flag, bool Stranded, const std::string &Also, const std::string &Notes,
         const std::string &Tail, Report &Out)
{
  std::string       Name = StatusName (Result.Status);
  const StageWords  *Stage = FindStage (Result.Stage);

  Out.Add ("status", Hex64 (Result.Status));
  Out.Add ("status_name", Name);
  Out.Add ("stage", Stage ? Stage->Name : Hex64 (Result.Stage));
  if (!Stage) {
    return Outcome { EXIT_FAILED, "the recorded result has stage " + Hex64 (Result.Stage) + ", which this command does not know" + Also + Tail };
  }

  if (!Stage->Who) {
    return Outcome { EXIT_FAILED, "the launcher could not start the tool (" + Name + ")" + Also + Tail };
  }

  if (Result.Status != EFI_SUCCESS) {
    return Outcome { EXIT_FAILED, std::string (Stage->Who) + " failed (" + Name + ")" + Also + Tail };
  }

  std::string  Reading = (Flag == Contract::kFlagValue) ? FlagValue () + ": set, not yet acted on or kept by the firmware"
                                                        : (Flag ? Hex8 (*Flag) : "unreadable") + ": the firmware may have acted on it and cleared it";
  ExitStatus   Exit = Stranded ? EXIT_FAILED : EXIT_DONE;

  Out.Add ("cmos_reading", Reading);
  if (Result.Stage == Contract::kStageSetFromLinux) {
    // Set in this boot: the firmware has not seen the flag yet.
    bool  Pending = SetInThisBoot ();

    Out.AddRaw ("pending_reboot", Pending ? "true" : "false");
    if (Pending) {
      return Outcome { Exit, "set, the firmware acts at the next reboot; " + FlagLocation () + " is " + Reading + Also + Notes };
    }
  }

  return Outcome { Exit, std::string (Stage->Who) + " succeeded; " + FlagLocation () + " is " + Reading + Also + Notes };
}

}  // namespace

Outcome
StatusVerb (const Options &Given, Report &Out)
{
  HeldLock   Lock;
  BootState  State;

  if (auto Stop = RequireUefi ()) {
    return *Stop;
  }

  // Shared: never a view of another run's half-made change.
  if (auto Stop = TakeTheLock (Given, LockKind::Shared, Lock)) {
    return *Stop;
  }

  uint8_t                 Byte;
  std::optional<uint8_t>  Flag = (ReadCmos (Contract::kFlagIndex, Byte) == 0) ? std::optional<uint8_t> (Byte) : std::nullopt;
  std::string             FlagText = Flag ? Hex8 (*Flag) : std::string ("unreadable (neither ") + CMOS_NVMEM + " nor " + CMOS_NVRAM + ")";

  if (Flag) {
    Out.Add (FlagField (), FlagText);
  } else {
    Out.AddRaw (FlagField (), "null");
  }

  if (auto Stop = ReadState (State, "")) {
    return *Stop;
  }

  bool            Stranded;
  std::string     Notes = ForeignNote (State, Out) + IgnoredNote (State, Out);
  std::string     Armed = ArmedNote (State, Out, Stranded);
  std::string     Tail  = "; " + FlagLocation () + " is " + FlagText + Notes;
  RecordedResult  Result;

  if (int Error = ReadResult (Result)) {
    return Outcome { EXIT_FAILED, std::string ("cannot read ") + Contract::kResultVariable + " (" + ErrorText (Error) + ")" + Tail };
  }

  if (!Result.Raw) {
    return Outcome { EXIT_FAILED, (Armed.empty () ? "no result recorded (not set or armed since the last disarm)" : Armed) + Tail };
  }

  std::string  Also = Armed.empty () ? "" : "; " + Armed;

  if (!Result.Whole) {
    Out.AddRaw ("result_bytes", std::to_string (Result.Raw->Data.size ()));
    return Outcome { EXIT_FAILED, "the recorded result is " + std::to_string (Result.Raw->Data.size ()) + " bytes, not the " +
                                  std::to_string (Contract::kResultBytes) + " this command reads" + Also + Tail };
  }

  return Verdict (Result, Flag, Stranded, Also, Notes, Tail, Out);
}
