// The verbs: each takes the options and a report to fill, and returns how the
// run ends. Nothing below RunCommand ends the process.
#ifndef FLEET_VERBS_H_
#define FLEET_VERBS_H_

#include "BootManager.h"
#include "Report.h"
#include "System.h"

#include <optional>
#include <string>

struct Options {
  bool                        Reboot = false, DryRun = false, Force = false, KeepResult = false;
  std::optional<std::string>  Esp, Images;
  std::string                 Invoked;      // argv[0]
};

struct Outcome {
  ExitStatus   Exit;
  std::string  Reason;
};

Outcome SetVerb (const Options &Given, Report &Out);
Outcome ArmVerb (const Options &Given, Report &Out);
Outcome StatusVerb (const Options &Given, Report &Out);
Outcome DisarmVerb (const Options &Given, Report &Out);

//
// What the verbs share. The kernel's interfaces answer with its errno (0:
// done); what decides or combines steps says what stopped it in the
// operator's words (empty: done), its value in its last parameter; a check
// says how the run ends when it fails; a verb returns how it ends.
//

// The lock, released when this goes.
class HeldLock {
public:
  HeldLock () = default;
  HeldLock (const HeldLock &) = delete;
  HeldLock &operator= (const HeldLock &) = delete;
  ~HeldLock ();

  int  Descriptor = -1;
};

// Each check says how the run ends when it fails, else nothing.
std::optional<Outcome> RequireUefi ();
std::optional<Outcome> CheckPlatform (const Options &Given, Report &Out);
std::optional<Outcome> TakeTheLock (const Options &Given, LockKind Kind, HeldLock &Lock);
std::optional<Outcome> ReadState (BootState &State, const std::string &Then);

// Another tool's pending BootNext, in the report; the words for the line.
std::string ForeignNote (const BootState &State, Report &Out);
// What the boot state set aside, in the report; the words for the line.
std::string IgnoredNote (const BootState &State, Report &Out);

// The end of a set or an arm that was done: reboots if asked.
Outcome FinishDone (const Options &Given, Report &Out, const std::string &Done, const std::string &Later);

// The result the launcher or set recorded: Raw as found (nothing: none),
// Whole when it has the layout this command reads.
struct RecordedResult {
  std::optional<Variable>  Raw;
  bool                     Whole  = false;
  uint64_t                 Stage  = 0;
  uint64_t                 Status = 0;
};

int ReadResult (RecordedResult &Found);   // errno, or 0
int RecordResult (uint64_t Status);       // as set's; errno, or 0

// A path on the EFI system partition as the firmware names it: \EFI\...
std::string FirmwarePath (const std::string &OnEsp);

std::string Hex8 (uint8_t Value);
std::string ErrorText (int Error);
// "CMOS 0x54" and "0x55", as the contract has them.
std::string FlagLocation ();
std::string FlagValue ();
// The field that shows the flag's byte: cmos_0x54.
std::string FlagField ();

#endif
