#include "Command.h"

#include "BootEntries.h"
#include "Contract.h"
#include "Efivarfs.h"
#include "Manual.h"
#include "Mounts.h"
#include "PeSignature.h"
#include "Report.h"
#include "System.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

// The firmware side's definitions come last: they define the UEFI base types.
#include "Launcher/LauncherResult.h"
#include "Library/StatusNames.h"

namespace {

constexpr const char  *LABEL    = "Update backup BIOS flag";
constexpr const char  *ESP_DIR  = "EFI/UpdateBackupBiosFlag";
constexpr const char  *ESP_DIR_AS_FIRMWARE_NAMES_IT = "\\EFI\\UpdateBackupBiosFlag";
constexpr const char  *LOADER   = "\\EFI\\UpdateBackupBiosFlag\\UpdateBackupBiosFlagLauncher.efi";
constexpr const char  *IMAGES[] = { "UpdateBackupBiosFlag.efi", "UpdateBackupBiosFlagLauncher.efi" };
// Where the package puts the images, when they are not beside the command.
constexpr const char  *INSTALLED_IMAGES = "/usr/lib/update-backup-bios-flag";
constexpr const char  *SECURE_BOOT = "SecureBoot";

static_assert (Contract::kResultBytes == sizeof (LAUNCHER_RESULT), "the result's layout is the launcher's");
static_assert (Contract::kStageReturned == LAUNCHER_TOOL_RETURNED && Contract::kStageNotStarted == LAUNCHER_TOOL_NOT_STARTED &&
               Contract::kStageSetFromLinux == LAUNCHER_SET_FROM_LINUX, "the tooling's stages are the launcher's");

struct Options {
  std::string  Verb;
  bool         Reboot = false, DryRun = false, Force = false, KeepResult = false;
  std::string  Esp, Images;
  bool         EspGiven = false, ImagesGiven = false;
  std::string  Invoked;         // argv[0]
};

Options  gOptions;
Report   gReport;

std::string
Hex8 (uint8_t Value)
{
  return "0x" + HexDigits (Value, 2);
}

std::string
Hex64 (uint64_t Value)
{
  return "0x" + HexDigits (Value, 16, true);
}

// A status as the launcher prints it: its name, or 8 hex digits.
std::string
StatusText (uint64_t Status)
{
  char  Digits[9];

  return ::StatusText (Status, Digits);
}

std::string
ErrorText (int Error)
{
  return std::strerror (Error);
}

[[noreturn]] void
Finish (ExitStatus Exit, const std::string &Reason)
{
  gReport.Finish (Exit, Reason);
}

[[noreturn]] void
Usage ()
{
  Finish (EXIT_REFUSED, MANUAL_USAGE);
}

//
// Checks
//

void
RequireUefi ()
{
  if (geteuid () != 0) {
    Finish (EXIT_REFUSED, "must run as root");
  }

  struct stat  Status;

  if (stat ("/sys/firmware/efi", &Status) != 0) {
    Finish (EXIT_REFUSED, "this system was not booted through UEFI");
  }

  Bytes  Text;

  ReadWholeFile ("/proc/mounts", Text, 1 << 22);
  const Mount  *Efivars = MountAt (ParseMounts (std::string (Text.begin (), Text.end ())), EFIVARS_PATH);

  if (Efivars == nullptr || Efivars->Type != "efivarfs") {
    Finish (EXIT_REFUSED, std::string ("efivarfs is not mounted at ") + EFIVARS_PATH);
  }
}

// The tool writes a chipset register at a fixed physical address: it runs
// only on the platform it is for, unless --force.
void
CheckPlatform ()
{
  std::string  Problem = PlatformProblem ();

  if (Problem.empty ()) {
    return;
  }

  gReport.Add ("platform", Problem);
  if (!gOptions.Force) {
    Finish (EXIT_REFUSED, "not the platform the tool is for: " + Problem + "; nothing changed (--force to run anyway)");
  }

  gReport.Forced ("ran on an unrecognised platform (" + Problem + ")");
}

void
TakeTheLock ()
{
  // A dry run changes nothing, so it waits for nobody and leaves no lock file.
  if (gOptions.DryRun) {
    return;
  }

  std::string  Why;
  bool         TimedOut;
  int          Signal;

  if (TakeLock (Why, TimedOut, Signal) >= 0) {
    return;
  }

  if (Signal != 0) {
    Finish (EXIT_FAILED, std::string ("interrupted by ") + SignalName (Signal) + " while waiting for the lock; nothing changed");
  }

  Finish (TimedOut ? EXIT_FAILED : EXIT_REFUSED, Why + "; nothing changed");
}

//
// The boot manager's state, as this command sees it
//

struct BootState {
  std::vector<BootEntry>   Entries;
  std::optional<uint16_t>  Next;
  std::optional<Variable>  Order;        // as it was, for an exact restore
  Bytes                    Label = Ucs2 (LABEL, false);

  bool IsOurs (const BootEntry &Entry) const { return Entry.Option && Entry.Option->Description == Label; }

  bool Exists (uint16_t Number) const
  {
    return std::any_of (Entries.begin (), Entries.end (), [&](const BootEntry &Entry) { return Entry.Number == Number; });
  }

  bool NamesOurs (std::optional<uint16_t> Number) const
  {
    return Number && std::any_of (Entries.begin (), Entries.end (), [&](const BootEntry &Entry) {
      return Entry.Number == *Number && IsOurs (Entry);
    });
  }

  std::vector<uint16_t> OrderList () const
  {
    std::optional<std::vector<uint16_t>>  List;

    if (Order) {
      List = ParseBootOrder (Order->Data);
    }

    return List ? *List : std::vector<uint16_t> ();
  }
};

// Nothing is decided on a partial view: a failure to list ends the run.
BootState
ReadBootState (const std::string &Then)
{
  BootState  State;
  int        Error;
  Variable   Contents;

  State.Entries = ReadBootEntries (Error);
  if (Error != 0) {
    Finish (EXIT_FAILED, "cannot list the boot entries in " + std::string (EFIVARS_PATH) + " (" + ErrorText (Error) + ")" + Then);
  }

  Error = ReadVariable ("BootNext", EFI_GLOBAL_VARIABLE_GUID, Contents);
  if (Error == 0 && Contents.Data.size () == 2) {
    State.Next = static_cast<uint16_t> (Contents.Data[0] | (Contents.Data[1] << 8));
  } else if (Error != 0 && Error != ENOENT) {
    Finish (EXIT_FAILED, "cannot read BootNext (" + ErrorText (Error) + ")" + Then);
  }

  Error = ReadVariable ("BootOrder", EFI_GLOBAL_VARIABLE_GUID, Contents);
  if (Error == 0) {
    State.Order = Contents;
  } else if (Error != ENOENT) {
    Finish (EXIT_FAILED, "cannot read BootOrder (" + ErrorText (Error) + ")" + Then);
  }

  return State;
}

// Another tool's one-shot boot (a firmware updater's) is reported by every
// verb: the next reboot starts it.
std::optional<uint16_t>
ForeignBootNext (const BootState &State)
{
  if (State.Next && State.Exists (*State.Next) && !State.NamesOurs (State.Next)) {
    gReport.Add ("foreign_bootnext", BootVariableName (*State.Next));
    return State.Next;
  }

  return std::nullopt;
}

std::string
ForeignNote (std::optional<uint16_t> Foreign)
{
  return Foreign ? "; " + BootVariableName (*Foreign) + " is pending as BootNext for another tool and starts at the next boot" : "";
}

bool
VariableExists (const char *Name)
{
  Variable  Contents;

  return ReadVariable (Name, Contract::kVendorGuid, Contents) == 0;
}

//
// Changes and their undo
//

struct Change {
  std::string            What;
  std::function<bool ()> Undo;
};

std::vector<Change>  gChanges;

void
Remember (const std::string &What, std::function<bool ()> Undo)
{
  gChanges.push_back ({ What, std::move (Undo) });
}

// Undoes this run's changes, newest first; names what could not be undone.
[[noreturn]] void
FailAfterChange (const std::string &Reason)
{
  std::string  Failed;

  while (!gChanges.empty ()) {
    Change  Last = gChanges.back ();

    gChanges.pop_back ();
    if (!Last.Undo ()) {
      Failed += (Failed.empty () ? "" : ", ") + Last.What;
    }
  }

  if (Failed.empty ()) {
    gReport.Changed = false;
    Finish (EXIT_FAILED, Reason + "; undone, the machine is as it was");
  }

  gReport.Changed = true;
  Finish (EXIT_FAILED, Reason + "; could not undo: " + Failed);
}

// Between two changes: an interruption undoes what is done.
void
StopIfInterrupted ()
{
  if (int Signal = TakePendingSignal ()) {
    FailAfterChange (std::string ("interrupted by ") + SignalName (Signal));
  }
}

// Puts a variable back as it was: its bytes, or its absence.
bool
RestoreVariable (const char *Name, const char *Guid, const std::optional<Variable> &Before)
{
  return Before ? WriteVariable (Name, Guid, Before->Attributes, Before->Data) == 0 : DeleteVariable (Name, Guid) == 0;
}

//
// Files on the ESP
//

bool
SameContents (const std::string &Path, const Bytes &Expected)
{
  Bytes  Found;

  return ReadWholeFile (Path, Found, Expected.size () + 1) == 0 && Found == Expected;
}

bool
WriteFileSynced (const std::string &Path, const Bytes &Data)
{
  int  Descriptor = open (Path.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);

  if (Descriptor < 0) {
    return false;
  }

  size_t  Done = 0;

  while (Done < Data.size ()) {
    ssize_t  Count = write (Descriptor, Data.data () + Done, Data.size () - Done);

    if (Count < 0 && errno == EINTR) {
      continue;
    }

    if (Count <= 0) {
      break;
    }

    Done += size_t (Count);
  }

  bool  Written = Done == Data.size () && fsync (Descriptor) == 0;

  return close (Descriptor) == 0 && Written;
}

void
SyncDirectory (const std::string &Path)
{
  int  Descriptor = open (Path.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (Descriptor >= 0) {
    fsync (Descriptor);
    close (Descriptor);
  }
}

// Removes the folder and what is in it (files only: the command puts
// nothing else there); false if something stays.
bool
RemoveFolder (const std::string &Path)
{
  if (DIR *Folder = opendir (Path.c_str ())) {
    while (dirent *Entry = readdir (Folder)) {
      std::string  Name = Entry->d_name;

      if (Name != "." && Name != "..") {
        unlink ((Path + "/" + Name).c_str ());
      }
    }

    closedir (Folder);
  }

  struct stat  Status;

  return (rmdir (Path.c_str ()) == 0 || errno == ENOENT) && lstat (Path.c_str (), &Status) != 0;
}

// Leftovers of a run that was killed: a temporary copy or a kept old image.
void
RemoveLeftovers (const std::string &Folder)
{
  if (DIR *Directory = opendir (Folder.c_str ())) {
    while (dirent *Entry = readdir (Directory)) {
      std::string  Name = Entry->d_name;

      if (Name.size () > 5 && (Name.compare (Name.size () - 4, 4, ".new") == 0 || Name.compare (Name.size () - 4, 4, ".old") == 0)) {
        unlink ((Folder + "/" + Name).c_str ());
      }
    }

    closedir (Directory);
  }
}

// Copies one image under a name of its own, checks it byte for byte, then
// puts it in place, keeping what was there for an undo.
void
InstallImage (const std::string &Folder, const std::string &Name, const Bytes &Image, std::vector<std::string> &Replaced)
{
  std::string  Target    = Folder + "/" + Name;
  std::string  Temporary = Target + ".new";
  std::string  Kept      = Target + ".old";

  if (SameContents (Target, Image)) {
    return;
  }

  if (!WriteFileSynced (Temporary, Image) || !SameContents (Temporary, Image)) {
    unlink (Temporary.c_str ());
    FailAfterChange ("cannot copy " + Name + " to " + Folder);
  }

  struct stat  Status;

  if (lstat (Target.c_str (), &Status) == 0) {
    if (rename (Target.c_str (), Kept.c_str ()) != 0) {
      unlink (Temporary.c_str ());
      FailAfterChange ("cannot replace " + Target);
    }

    Replaced.push_back (Kept);
    Remember ("restore " + Target, [Target, Kept] { return rename (Kept.c_str (), Target.c_str ()) == 0; });
  } else {
    Remember ("remove " + Target, [Target] { return unlink (Target.c_str ()) == 0 || errno == ENOENT; });
  }

  if (rename (Temporary.c_str (), Target.c_str ()) != 0) {
    unlink (Temporary.c_str ());
    FailAfterChange ("cannot put " + Name + " in place in " + Folder);
  }

  SyncDirectory (Folder);
  if (!SameContents (Target, Image)) {
    FailAfterChange (Target + " does not match " + gOptions.Images + "/" + Name + " after copying");
  }
}

//
// The last step of set and arm
//

[[noreturn]] void
FinishDone (const std::string &Done, const std::string &Later)
{
  gReport.AddRaw ("reboot", gOptions.Reboot ? "true" : "false");
  if (!gOptions.Reboot) {
    Finish (EXIT_DONE, Done + "; " + Later);
  }

  std::string  Problem = Reboot ();

  if (!Problem.empty ()) {
    Finish (EXIT_FAILED, Done + ", but reboot failed (" + Problem + "): " + Later);
  }

  Finish (EXIT_DONE, Done + "; rebooting");
}

std::optional<Variable>
ReadOptional (const char *Name, const char *Guid)
{
  Variable  Contents;

  if (ReadVariable (Name, Guid, Contents) == 0) {
    return Contents;
  }

  return std::nullopt;
}

//
// Verbs
//

std::string
ImagesFolder ()
{
  if (gOptions.ImagesGiven) {
    return gOptions.Images;
  }

  std::string  Beside = ProgramDirectory (gOptions.Invoked.c_str ());
  struct stat  Status;

  return (stat ((Beside + "/" + IMAGES[0]).c_str (), &Status) == 0) ? Beside : INSTALLED_IMAGES;
}

[[noreturn]] void
ArmVerb ()
{
  RequireUefi ();
  CheckPlatform ();

  gOptions.Images = ImagesFolder ();
  Bytes  Images[2];

  for (size_t Index = 0; Index < 2; Index++) {
    std::string  Path = gOptions.Images + "/" + IMAGES[Index];

    if (ReadWholeFile (Path, Images[Index], 64 << 20) != 0 || Images[Index].empty ()) {
      Finish (EXIT_REFUSED, Path + " is missing (give the images' directory with --images DIR)");
    }
  }

  // Under Secure Boot some firmware stops at a violation screen, waiting
  // for a key, when an image is not signed.
  Variable  SecureBoot;

  if (ReadVariable (SECURE_BOOT, EFI_GLOBAL_VARIABLE_GUID, SecureBoot) == 0 && SecureBoot.Data.size () == 1 &&
      SecureBoot.Data[0] == 1) {
    std::string  Unsigned;

    for (size_t Index = 0; Index < 2; Index++) {
      if (!HasCertificateTable (Images[Index])) {
        Unsigned += (Unsigned.empty () ? "" : ", ") + std::string (IMAGES[Index]);
      }
    }

    if (!Unsigned.empty () && !gOptions.Force) {
      Finish (EXIT_REFUSED, "Secure Boot is on and " + Unsigned +
                            " is not signed: the firmware may stop at a violation screen; nothing changed (--force to arm anyway)");
    }

    if (!Unsigned.empty ()) {
      gReport.Forced ("armed unsigned " + Unsigned + " under Secure Boot");
    }
  }

  std::string                 Why;
  std::optional<EspLocation>  Esp = FindEsp (gOptions.Esp, Why);

  if (!Esp) {
    Finish (EXIT_REFUSED, Why);
  }

  if (!Esp->Location) {
    Finish (EXIT_REFUSED, "cannot read where partition " + std::to_string (Esp->Partition) + " of " + Esp->Disk + " is (" +
                          Esp->LocationProblem + "); nothing changed");
  }

  TakeTheLock ();
  BootState  State = ReadBootState ("; nothing changed");
  Bytes      Path  = HardDriveFilePath (*Esp->Location, LOADER);

  // Our entry: active and starting this launcher on this partition. Any
  // other with our label is stale, and goes once the arming is complete.
  std::optional<uint16_t>  Entry;
  std::vector<uint16_t>    Stale;

  for (const BootEntry &Candidate : State.Entries) {
    if (!State.IsOurs (Candidate)) {
      continue;
    }

    if (!Entry && (Candidate.Option->Attributes & LOAD_OPTION_ACTIVE) != 0 && Candidate.Option->FilePathList == Path &&
        Candidate.Name == BootVariableName (Candidate.Number)) {
      Entry = Candidate.Number;
    } else {
      Stale.push_back (Candidate.Number);
    }
  }

  // Another tool's pending one-shot boot is left alone unless --force; one
  // that names no entry is dangling (the firmware ignores it) and replaced.
  std::optional<uint16_t>  Foreign = ForeignBootNext (State);

  if (Foreign && !gOptions.Force) {
    Finish (EXIT_REFUSED, BootVariableName (*Foreign) + " is pending as BootNext for another tool; nothing changed (--force to replace it)");
  }

  gReport.Add ("esp", Esp->Path);
  std::string  Folder = Esp->Path + "/" + ESP_DIR;
  std::string  StaleText;

  for (uint16_t Number : Stale) {
    StaleText += ", " + BootVariableName (Number);
  }

  if (gOptions.DryRun) {
    gReport.AddRaw ("would_change", "true");
    gReport.Add ("disk", Esp->Disk);
    gReport.AddRaw ("partition", std::to_string (Esp->Partition));
    gReport.Add ("entry", Entry ? BootVariableName (*Entry) : "new");
    Finish (EXIT_DONE, "dry run: would copy the images to " + Folder + ", use boot entry " +
                       (Entry ? BootVariableName (*Entry) : "(new) on " + Esp->Disk + " partition " + std::to_string (Esp->Partition)) +
                       (Stale.empty () ? "" : ", replace" + StaleText.substr (1)) + ", set BootNext" +
                       (Foreign ? " (replacing " + BootVariableName (*Foreign) + ")" : "") +
                       (gOptions.Reboot ? " and reboot" : "") + "; nothing changed");
  }

  // Changes, each undone if a later step fails or a signal comes; BootNext last.
  struct stat  Status;

  if (stat (Folder.c_str (), &Status) != 0) {
    std::string  Parent = Esp->Path + "/EFI";

    if (stat (Parent.c_str (), &Status) != 0) {
      if (mkdir (Parent.c_str (), 0755) != 0) {
        FailAfterChange ("cannot create " + Parent);
      }

      Remember ("remove " + Parent, [Parent] { return rmdir (Parent.c_str ()) == 0; });
    }

    if (mkdir (Folder.c_str (), 0755) != 0) {
      FailAfterChange ("cannot create " + Folder);
    }

    Remember ("remove " + Folder, [Folder] { return RemoveFolder (Folder); });
  } else {
    RemoveLeftovers (Folder);
  }

  std::vector<std::string>  Replaced;

  for (size_t Index = 0; Index < 2; Index++) {
    StopIfInterrupted ();
    InstallImage (Folder, IMAGES[Index], Images[Index], Replaced);
  }

  StopIfInterrupted ();
  if (!Entry) {
    uint16_t  Free = 0;

    while (State.Exists (Free)) {
      if (Free == 0xFFFF) {
        FailAfterChange ("no boot entry number is free");
      }

      Free++;
    }

    std::string  Name = BootVariableName (Free);
    int          Error = WriteVariable (Name, EFI_GLOBAL_VARIABLE_GUID, VARIABLE_NV_BS_RT,
                                        BuildLoadOption (LOAD_OPTION_ACTIVE, LABEL, Path));

    if (Error != 0) {
      DeleteVariable (Name, EFI_GLOBAL_VARIABLE_GUID);
      FailAfterChange ("cannot create the boot entry " + Name + " (" + ErrorText (Error) + ")");
    }

    Remember ("remove " + Name, [Name] { return DeleteVariable (Name, EFI_GLOBAL_VARIABLE_GUID) == 0; });
    Entry = Free;
  }

  // At the end of BootOrder: some firmware deletes entries that are not in
  // it, and BootNext with them. "armed" keeps it from ever looping there.
  StopIfInterrupted ();
  std::vector<uint16_t>  Order = State.OrderList ();

  if (std::find (Order.begin (), Order.end (), *Entry) == Order.end ()) {
    Order.push_back (*Entry);
    std::optional<Variable>  Before = State.Order;
    int                      Error = WriteVariable ("BootOrder", EFI_GLOBAL_VARIABLE_GUID,
                                                    Before ? Before->Attributes : VARIABLE_NV_BS_RT, BuildBootOrder (Order));

    if (Error != 0) {
      FailAfterChange ("cannot add " + BootVariableName (*Entry) + " to BootOrder (" + ErrorText (Error) + ")");
    }

    Remember ("restore BootOrder", [Before] { return RestoreVariable ("BootOrder", EFI_GLOBAL_VARIABLE_GUID, Before); });
  }

  StopIfInterrupted ();
  if (!VariableExists (Contract::kArmedVariable)) {
    int  Error = WriteVariable (Contract::kArmedVariable, Contract::kVendorGuid, VARIABLE_NV_BS_RT, Bytes { 1 });

    if (Error != 0) {
      DeleteVariable (Contract::kArmedVariable, Contract::kVendorGuid);
      FailAfterChange ("cannot write the armed variable (" + ErrorText (Error) + ")");
    }

    Remember ("remove the armed variable", [] { return DeleteVariable (Contract::kArmedVariable, Contract::kVendorGuid) == 0; });
  }

  StopIfInterrupted ();
  std::optional<Variable>  NextBefore = ReadOptional ("BootNext", EFI_GLOBAL_VARIABLE_GUID);
  Bytes                    NextData;

  AppendLe (NextData, *Entry, 2);
  int  Error = WriteVariable ("BootNext", EFI_GLOBAL_VARIABLE_GUID, VARIABLE_NV_BS_RT, NextData);

  // A write that failed changed nothing; one that went through is undone.
  if (Error != 0) {
    FailAfterChange ("cannot set BootNext to " + BootVariableName (*Entry) + " (" + ErrorText (Error) + ")");
  }

  Remember ("restore BootNext", [NextBefore] { return RestoreVariable ("BootNext", EFI_GLOBAL_VARIABLE_GUID, NextBefore); });

  std::optional<Variable>  NextAfter = ReadOptional ("BootNext", EFI_GLOBAL_VARIABLE_GUID);

  if (!NextAfter || NextAfter->Data != NextData) {
    FailAfterChange ("BootNext is not " + BootVariableName (*Entry) + " after setting it");
  }

  // The arming is complete: only now does the earlier result go.
  StopIfInterrupted ();
  std::optional<Variable>  Result = ReadOptional (Contract::kResultVariable, Contract::kVendorGuid);

  if (Result && (Error = DeleteVariable (Contract::kResultVariable, Contract::kVendorGuid)) != 0) {
    FailAfterChange ("cannot remove the earlier result (" + ErrorText (Error) + ")");
  }

  // Nothing below is undone: stale entries of ours and kept old images.
  gChanges.clear ();
  std::string  Left;

  if (!Stale.empty ()) {
    std::vector<uint16_t>  Kept;

    for (uint16_t Number : Stale) {
      const auto  Found = std::find_if (State.Entries.begin (), State.Entries.end (),
                                        [Number](const BootEntry &Each) { return Each.Number == Number; });

      if (DeleteVariable (Found->Name, EFI_GLOBAL_VARIABLE_GUID) != 0) {
        Left += ", " + BootVariableName (Number);
      }
    }

    for (uint16_t Number : Order) {
      if (std::find (Stale.begin (), Stale.end (), Number) == Stale.end ()) {
        Kept.push_back (Number);
      }
    }

    if (Kept.size () != Order.size ()) {
      WriteVariable ("BootOrder", EFI_GLOBAL_VARIABLE_GUID, State.Order ? State.Order->Attributes : VARIABLE_NV_BS_RT,
                     BuildBootOrder (Kept));
    }
  }

  for (const std::string &Old : Replaced) {
    unlink (Old.c_str ());
  }

  gReport.Add ("entry", BootVariableName (*Entry));
  if (State.Next && *State.Next != *Entry) {
    gReport.Add ("replaced_bootnext", BootVariableName (*State.Next));
  }

  if (Foreign) {
    gReport.Forced ("replaced the pending BootNext " + BootVariableName (*Foreign));
  }

  gReport.Changed = true;
  FinishDone ("armed " + BootVariableName (*Entry) + (Left.empty () ? "" : " (could not remove the stale" + Left.substr (1) + ")"),
              "the firmware runs the tool at the next boot (disarm to cancel)");
}

bool
RecordResult (uint64_t Status)
{
  Bytes  Data;

  AppendLe (Data, LAUNCHER_SET_FROM_LINUX, 8);
  AppendLe (Data, Status, 8);
  return WriteVariable (Contract::kResultVariable, Contract::kVendorGuid, VARIABLE_NV_BS_RT, Data) == 0;
}

std::optional<LAUNCHER_RESULT>
ReadResult (std::optional<Variable> &Raw)
{
  Raw = ReadOptional (Contract::kResultVariable, Contract::kVendorGuid);
  uint64_t  Stage, Status;

  if (!Raw || Raw->Data.size () != sizeof (LAUNCHER_RESULT) || !ByteReader (Raw->Data).Read64 (0, Stage) ||
      !ByteReader (Raw->Data).Read64 (8, Status)) {
    return std::nullopt;
  }

  return LAUNCHER_RESULT { Stage, Status };
}

[[noreturn]] void
SetVerb ()
{
  RequireUefi ();
  CheckPlatform ();
  if (access (CMOS_NVMEM, W_OK) != 0) {
    Finish (EXIT_REFUSED, std::string (CMOS_NVMEM) +
                          " is missing (the kernel's rtc_cmos driver with nvmem): use arm, which sets the flag through the firmware; nothing changed");
  }

  TakeTheLock ();
  std::optional<uint16_t>  Foreign = ForeignBootNext (ReadBootState ("; nothing changed"));

  // Already set and recorded as a success, by set or by the tool: running
  // it again changes nothing.
  std::optional<Variable>         Raw;
  std::optional<LAUNCHER_RESULT>  Recorded = ReadResult (Raw);
  std::optional<uint8_t>          Flag = ReadCmos (Contract::kFlagIndex);
  bool                            AlreadySet = Flag == Contract::kFlagValue && Recorded && Recorded->Status == EFI_SUCCESS &&
                                               (Recorded->Stage == LAUNCHER_SET_FROM_LINUX || Recorded->Stage == LAUNCHER_TOOL_RETURNED);

  if (gOptions.DryRun) {
    gReport.AddRaw ("would_change", AlreadySet ? "false" : "true");
    Finish (EXIT_DONE, (AlreadySet ? "dry run: CMOS 0x54 is already 0x55, recorded as set: nothing to do"
                                   : "dry run: would write " + Hex8 (Contract::kFlagValue) + " at CMOS " + Hex8 (Contract::kFlagIndex) +
                                     " through " + CMOS_NVMEM + " and record the result; nothing changed") + ForeignNote (Foreign));
  }

  if (AlreadySet) {
    gReport.Add ("cmos_0x54", Hex8 (*Flag));
    gReport.AddRaw ("pending_reboot", SetInThisBoot () ? "true" : "false");
    FinishDone ("CMOS 0x54 is already 0x55, recorded as set" + ForeignNote (Foreign), "the firmware acts on it at the next boot");
  }

  int  Error = WriteCmos (Contract::kFlagIndex, Contract::kFlagValue);

  gReport.Changed = true;
  Flag = ReadCmos (Contract::kFlagIndex);
  gReport.Add ("cmos_0x54", Flag ? Hex8 (*Flag) : "unreadable");
  if (Error != 0 || Flag != Contract::kFlagValue) {
    RecordResult (EFI_DEVICE_ERROR);
    Finish (EXIT_FAILED, "wrote 0x55 at CMOS 0x54 but it reads back " + (Flag ? Hex8 (*Flag) : std::string ("unreadable")) +
                         (Error != 0 ? " (" + ErrorText (Error) + ")" : ""));
  }

  if (!RecordResult (EFI_SUCCESS)) {
    Finish (EXIT_FAILED, std::string ("CMOS 0x54 is 0x55, but the result could not be recorded in ") + Contract::kResultVariable);
  }

  // Until the next boot, status says the firmware has yet to act.
  RecordSetBoot ();
  gReport.AddRaw ("pending_reboot", SetInThisBoot () ? "true" : "false");
  FinishDone ("set CMOS 0x54 to 0x55" + ForeignNote (Foreign), "the firmware acts on it at the next boot");
}

[[noreturn]] void
StatusVerb ()
{
  RequireUefi ();
  std::optional<uint8_t>  Flag = ReadCmos (Contract::kFlagIndex);
  std::string             FlagText = Flag ? Hex8 (*Flag) : std::string ("unreadable (neither ") + CMOS_NVMEM + " nor " + CMOS_NVRAM + ")";

  if (Flag) {
    gReport.Add ("cmos_0x54", FlagText);
  } else {
    gReport.AddRaw ("cmos_0x54", "null");
  }

  BootState                State = ReadBootState ("");
  std::optional<uint16_t>  Foreign = ForeignBootNext (State);

  // "armed" is consumed by the launcher as it starts: while it is there, the
  // launcher has not run, and only a BootNext naming our entry will run it.
  std::string  Armed;
  bool         Stranded = false;

  if (VariableExists (Contract::kArmedVariable)) {
    Stranded = !State.NamesOurs (State.Next);
    Armed = Stranded ? "armed but not scheduled: no BootNext names the launcher's entry, so nothing will run it (arm again, or disarm)"
                     : "armed, the launcher has not run yet (" + BootVariableName (*State.Next) + " at the next boot)";
    gReport.Add ("armed", Stranded ? "not-scheduled" : "scheduled");
  }

  std::optional<Variable>         Raw;
  std::optional<LAUNCHER_RESULT>  Result = ReadResult (Raw);
  std::string                     Tail = "; CMOS 0x54 is " + FlagText + ForeignNote (Foreign);

  if (!Raw) {
    Finish (EXIT_FAILED, (Armed.empty () ? "no result recorded (not set or armed since the last disarm)" : Armed) + Tail);
  }

  std::string  Also = Armed.empty () ? "" : "; " + Armed;

  if (!Result) {
    gReport.AddRaw ("result_bytes", std::to_string (Raw->Data.size ()));
    Finish (EXIT_FAILED, "the recorded result is " + std::to_string (Raw->Data.size ()) + " bytes, not the " +
                         std::to_string (sizeof (LAUNCHER_RESULT)) + " this command reads" + Also + Tail);
  }

  std::string  Name = StatusText (Result->Status);
  const char   *By;

  gReport.Add ("status", Hex64 (Result->Status));
  gReport.Add ("status_name", Name);
  switch (Result->Stage) {
    case LAUNCHER_TOOL_RETURNED:
      gReport.Add ("stage", "returned");
      By = "the tool";
      break;
    case LAUNCHER_TOOL_NOT_STARTED:
      gReport.Add ("stage", "not-started");
      Finish (EXIT_FAILED, "the launcher could not start the tool (" + Name + ")" + Also + Tail);
    case LAUNCHER_SET_FROM_LINUX:
      gReport.Add ("stage", "set-from-linux");
      By = "set";
      break;
    default:
      gReport.Add ("stage", Hex64 (Result->Stage));
      Finish (EXIT_FAILED, "the recorded result has stage " + Hex64 (Result->Stage) + ", which this command does not know" + Also + Tail);
  }

  if (Result->Status != EFI_SUCCESS) {
    Finish (EXIT_FAILED, std::string (By) + " failed (" + Name + ")" + Also + Tail);
  }

  std::string  Reading = (Flag == Contract::kFlagValue) ? "0x55: set, not yet acted on or kept by the firmware"
                                                        : FlagText + ": the firmware may have acted on it and cleared it";

  gReport.Add ("cmos_reading", Reading);
  if (Result->Stage == LAUNCHER_SET_FROM_LINUX) {
    // Set in this boot: the firmware has not seen the flag yet.
    bool  Pending = SetInThisBoot ();

    gReport.AddRaw ("pending_reboot", Pending ? "true" : "false");
    if (Pending) {
      Finish (Stranded ? EXIT_FAILED : EXIT_DONE,
              "set, the firmware acts at the next reboot; CMOS 0x54 is " + Reading + Also + ForeignNote (Foreign));
    }
  }

  Finish (Stranded ? EXIT_FAILED : EXIT_DONE,
          std::string (By) + " succeeded; CMOS 0x54 is " + Reading + Also + ForeignNote (Foreign));
}

[[noreturn]] void
DisarmVerb ()
{
  RequireUefi ();
  std::string                 EspProblem;
  std::optional<EspLocation>  Esp = FindEsp (gOptions.Esp, EspProblem);

  if (!Esp && gOptions.EspGiven) {
    Finish (EXIT_REFUSED, EspProblem + "; nothing changed");
  }

  TakeTheLock ();
  BootState              State = ReadBootState ("; nothing changed");
  std::vector<uint16_t>  Ours;
  std::string            Entries;

  ForeignBootNext (State);
  for (const BootEntry &Entry : State.Entries) {
    if (State.IsOurs (Entry)) {
      Ours.push_back (Entry.Number);
      Entries += " " + BootVariableName (Entry.Number);
    }
  }

  Entries = Entries.empty () ? "(none)" : Entries.substr (1);
  std::string  Folder = Esp ? Esp->Path + "/" + ESP_DIR : std::string ();
  std::string  Removes = "boot entries " + Entries + ", " + (Esp ? Folder : std::string ("the files on the ESP")) +
                        (gOptions.KeepResult ? " and the armed variable (the recorded result kept)"
                                             : ", the armed variable and the recorded result");

  struct stat  Status;
  bool         AnythingThere = !Ours.empty () || VariableExists (Contract::kArmedVariable) ||
                               (Esp && lstat (Folder.c_str (), &Status) == 0) ||
                               (!gOptions.KeepResult && VariableExists (Contract::kResultVariable));

  if (gOptions.DryRun) {
    gReport.AddRaw ("would_change", AnythingThere ? "true" : "false");
    Finish (EXIT_DONE, "dry run: would remove " + Removes + "; nothing changed");
  }

  std::string  Problems;
  auto         Problem = [&Problems](const std::string &What) { Problems += "; " + What; };

  gReport.Changed = AnythingThere;

  // BootNext first: it must never name an entry that is gone, nor outlive "armed".
  if (State.NamesOurs (State.Next)) {
    if (int Error = DeleteVariable ("BootNext", EFI_GLOBAL_VARIABLE_GUID)) {
      Problem ("cannot delete BootNext (" + ErrorText (Error) + ")");
    }
  }

  if (int Error = DeleteVariable (Contract::kArmedVariable, Contract::kVendorGuid)) {
    Problem ("cannot remove the armed variable (" + ErrorText (Error) + ")");
  }

  for (const BootEntry &Entry : State.Entries) {
    if (State.IsOurs (Entry)) {
      if (int Error = DeleteVariable (Entry.Name, EFI_GLOBAL_VARIABLE_GUID)) {
        Problem ("cannot remove " + Entry.Name + " (" + ErrorText (Error) + ")");
      }
    }
  }

  // BootOrder as it was before arm put our entries at its end.
  std::vector<uint16_t>  Order = State.OrderList (), Kept;

  for (uint16_t Number : Order) {
    if (std::find (Ours.begin (), Ours.end (), Number) == Ours.end ()) {
      Kept.push_back (Number);
    }
  }

  if (Kept.size () != Order.size ()) {
    if (int Error = WriteVariable ("BootOrder", EFI_GLOBAL_VARIABLE_GUID, State.Order->Attributes, BuildBootOrder (Kept))) {
      Problem ("cannot take our entries out of BootOrder (" + ErrorText (Error) + ")");
    }
  }

  if (!Esp) {
    Problem ("could not reach the files (" + EspProblem + "): " + ESP_DIR_AS_FIRMWARE_NAMES_IT + " may remain on the ESP");
  } else if (!RemoveFolder (Folder)) {
    Problem ("cannot remove " + Folder);
  }

  if (!gOptions.KeepResult) {
    if (int Error = DeleteVariable (Contract::kResultVariable, Contract::kVendorGuid)) {
      Problem ("cannot remove the recorded result (" + ErrorText (Error) + ")");
    }
  }

  // What is left, as the firmware will see it.
  BootState    After = ReadBootState ("");
  std::string  Left;

  for (const BootEntry &Entry : After.Entries) {
    if (After.IsOurs (Entry)) {
      Left += " " + BootVariableName (Entry.Number);
    }
  }

  if (!Left.empty ()) {
    Problem ("entries left:" + Left);
  }

  if (After.NamesOurs (After.Next)) {
    Problem ("BootNext still " + BootVariableName (*After.Next));
  }

  if (!Problems.empty ()) {
    Finish (EXIT_FAILED, "not fully disarmed" + Problems);
  }

  Finish (EXIT_DONE, "removed " + Removes);
}

void
ParseArguments (int Count, char **Arguments)
{
  // --json and --help hold wherever they stand, usage errors included.
  for (int Index = 1; Index < Count; Index++) {
    std::string  Argument = Arguments[Index];

    if (Argument == "--json") {
      gReport.Json = true;
    }
  }

  for (int Index = 1; Index < Count; Index++) {
    std::string  Argument = Arguments[Index];

    if ((Argument == "--help" || Argument == "-h") && gReport.Json) {
      Finish (EXIT_DONE, MANUAL_USAGE);
    }

    if (Argument == "--help" || Argument == "-h") {
      std::printf ("%s\n\n%s", MANUAL_USAGE, MANUAL_TEXT);
      std::exit (EXIT_DONE);
    }
  }

  for (int Index = 1; Index < Count; Index++) {
    std::string  Argument = Arguments[Index];

    if (Argument == "--json") {
    } else if (Argument == "--reboot") {
      gOptions.Reboot = true;
    } else if (Argument == "--dry-run") {
      gOptions.DryRun = true;
    } else if (Argument == "--force") {
      gOptions.Force = true;
    } else if (Argument == "--keep-result") {
      gOptions.KeepResult = true;
    } else if (Argument == "--esp" || Argument == "--images") {
      if (Index + 1 >= Count) {
        Usage ();
      }

      (Argument == "--esp" ? gOptions.Esp : gOptions.Images) = Arguments[++Index];
      (Argument == "--esp" ? gOptions.EspGiven : gOptions.ImagesGiven) = true;
    } else if (Argument == "set" || Argument == "arm" || Argument == "status" || Argument == "disarm") {
      if (!gOptions.Verb.empty ()) {
        Usage ();
      }

      gOptions.Verb = Argument;
    } else {
      Usage ();
    }
  }

  const Options  &Given = gOptions;
  bool           Wrong = Given.Verb.empty () ||
                         (Given.Verb == "status" && (Given.Reboot || Given.DryRun || Given.Force || Given.EspGiven)) ||
                         (Given.Verb == "disarm" && (Given.Reboot || Given.Force)) ||
                         (Given.Verb == "set" && Given.EspGiven) ||
                         (Given.Verb != "disarm" && Given.KeepResult);

  gReport.Verb = Given.Verb;
  if (Wrong) {
    Usage ();
  }
}

}  // namespace

int
RunCommand (int Count, char **Arguments)
{
  HoldSignals ();
  gOptions.Invoked = (Count > 0) ? Arguments[0] : "";
  ParseArguments (Count, Arguments);
  if (gOptions.Verb == "arm") {
    ArmVerb ();
  } else if (gOptions.Verb == "set") {
    SetVerb ();
  } else if (gOptions.Verb == "status") {
    StatusVerb ();
  } else {
    DisarmVerb ();
  }
}
