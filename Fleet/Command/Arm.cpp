// arm: the checks, the plan, then its application as one transaction whose
// last change is BootNext; the earlier result goes only once it is armed.
#include "Verbs.h"

#include "ArmPlan.h"
#include "Contract.h"
#include "EspFiles.h"
#include "ImageSigners.h"
#include "PeSignature.h"
#include "ShimVersion.h"
#include "SystemRoot.h"

#include <unistd.h>

#include <algorithm>

// Where the package puts the images, when they are not beside the command.
constexpr const char  *INSTALLED_IMAGES = "/usr/lib/update-backup-bios-flag";

namespace {

const char *const  mImageNames[] = { Contract::kToolImage, Contract::kLauncherImage };

struct Images {
  std::string  Folder;
  Bytes        Data[2];    // in the order of mImageNames
};

std::string
ImagesFolder (const Options &Given)
{
  if (Given.Images) {
    return *Given.Images;
  }

  std::string  Beside = ProgramDirectory (Given.Invoked.c_str ());

  return Exists (Beside + "/" + Contract::kToolImage) ? Beside : INSTALLED_IMAGES;
}

std::optional<Outcome>
ReadImages (const Options &Given, Images &Found)
{
  Found.Folder = ImagesFolder (Given);
  for (size_t Index = 0; Index < 2; Index++) {
    std::string  Path = Found.Folder + "/" + mImageNames[Index];

    if (ReadWholeFile (Path, Found.Data[Index], 64 << 20) != 0 || Found.Data[Index].empty ()) {
      return Outcome { EXIT_REFUSED, Path + " is missing (give the images' directory with --images DIR)" };
    }
  }

  return std::nullopt;
}

bool
SecureBootOn ()
{
  std::optional<Variable>  SecureBoot;

  ReadOptionalVariable ("SecureBoot", EFI_GLOBAL_VARIABLE_GUID, SecureBoot);
  return SecureBoot && SecureBoot->Data == Bytes { 1 };
}

// Under Secure Boot some firmware stops at a violation screen, waiting for
// a key, when an image is not signed.
std::optional<Outcome>
CheckSignatures (const Options &Given, bool SecureBoot, const Images &Found, Report &Out)
{
  std::string  Unsigned;

  if (!SecureBoot) {
    return std::nullopt;
  }

  for (size_t Index = 0; Index < 2; Index++) {
    if (!HasCertificateTable (Found.Data[Index])) {
      Unsigned += (Unsigned.empty () ? "" : ", ") + std::string (mImageNames[Index]);
    }
  }

  if (!Unsigned.empty () && !Given.Force) {
    return Outcome { EXIT_REFUSED, "Secure Boot is on and " + Unsigned +
                                   " is not signed: the firmware may stop at a violation screen; nothing changed (--force to arm anyway)" };
  }

  if (!Unsigned.empty ()) {
    Out.Forced ("armed unsigned " + Unsigned + " under Secure Boot");
  }

  return std::nullopt;
}

// The X.509 certificates of a list variable (db, MokListRT), added to Trusted.
void
AddListed (const char *Name, const char *Guid, std::vector<Certificate> &Trusted)
{
  std::optional<Variable>  Lists;

  if (ReadOptionalVariable (Name, Guid, Lists) == 0 && Lists) {
    std::vector<Certificate>  Found = ListedCertificates (Lists->Data);

    Trusted.insert (Trusted.end (), Found.begin (), Found.end ());
  }
}

// Signed is not enough: a key that db holds (or, when shim starts the
// launcher, the MOKs) must have signed each image, or the boot stops at
// the firmware's or shim's refusal.
std::optional<Outcome>
CheckTrust (const Options &Given, bool SecureBoot, const Images &Found, const LauncherStart &Start, Report &Out)
{
  if (!SecureBoot) {
    Out.AddRaw ("secure_boot", "false");
    return std::nullopt;
  }

  std::vector<Certificate>  Trusted;
  bool                      ThroughShim = !Start.OptionalData.empty ();
  std::string               Keys = ThroughShim ? "db or MokListRT" : "db";
  std::string               Untrusted;

  AddListed ("db", IMAGE_SECURITY_DATABASE_GUID, Trusted);
  if (ThroughShim) {
    AddListed ("MokListRT", SHIM_LOCK_GUID, Trusted);
  }

  for (size_t Index = 0; Index < 2; Index++) {
    std::vector<Certificate>  Signers = ImageSigners (Found.Data[Index]);

    // An unsigned image is the signature check's to refuse.
    if (HasCertificateTable (Found.Data[Index]) &&
        std::none_of (Signers.begin (), Signers.end (), [&Trusted](const Certificate &Signer) { return TrustedBy (Signer, Trusted); })) {
      Untrusted += (Untrusted.empty () ? "" : ", ") + std::string (mImageNames[Index]);
    }
  }

  Out.AddRaw ("secure_boot", "true");
  Out.AddRaw ("trusted", Untrusted.empty () ? "true" : "false");
  if (!Untrusted.empty () && !Given.Force) {
    return Outcome { EXIT_REFUSED, "Secure Boot is on and " + Untrusted + " is signed by no key in " + Keys +
                                   ": the firmware would refuse it; nothing changed (--force to arm anyway)" };
  }

  if (!Untrusted.empty ()) {
    Out.Forced ("armed " + Untrusted + ", signed by no key in " + Keys);
  }

  return std::nullopt;
}

std::optional<Outcome>
LocateEsp (const Options &Given, EspLocation &Esp)
{
  std::string  Why = FindEsp (Given.Esp, Esp);

  if (!Why.empty ()) {
    return Outcome { EXIT_REFUSED, Why };
  }

  if (!Esp.Location) {
    return Outcome { EXIT_REFUSED, "cannot read where partition " + std::to_string (Esp.Partition) + " of " + Esp.Disk + " is (" +
                                   Esp.LocationProblem + "); nothing changed" };
  }

  return std::nullopt;
}

std::string
LoaderPath ()
{
  return FirmwarePath (std::string (Contract::kEspFolder) + "/" + Contract::kLauncherImage);
}

// Where Secure Boot trusts only the keys the machine shipped with, the
// distribution's shim on the ESP starts the launcher (named in the entry's
// optional data) and verifies it, and what it loads, against db and the
// MOKs. Without Secure Boot, or without a shim, the firmware starts the
// launcher itself.
std::optional<Outcome>
ChooseStart (const Options &Given, bool SecureBoot, const EspLocation &Esp, LauncherStart &Start, Report &Out)
{
  std::string  Shim = SecureBoot ? FindShimOnEsp (Esp.Path) : "";

  Start = LauncherStart { HardDriveFilePath (*Esp.Location, LoaderPath ()), Bytes () };
  if (Shim.empty ()) {
    return std::nullopt;
  }

  Bytes                       Image;
  std::string                 Named = FirmwarePath (Shim);
  std::optional<std::string>  Version;

  if (int Error = ReadWholeFile (SystemPath (Esp.Path + "/" + Shim), Image, 64 << 20)) {
    return Outcome { EXIT_REFUSED, "cannot read the ESP's shim " + Named + " (" + ErrorText (Error) + "); nothing changed" };
  }

  Version = ShimVersion (Image);
  if (!Version || !ShimLoadsForItsSecondStage (*Version)) {
    std::string  Which = "the ESP's shim " + Named + (Version ? " is " + *Version : " names no version");

    if (!Given.Force) {
      return Outcome { EXIT_REFUSED, "Secure Boot is on and " + Which + ": the launcher needs shim 16 or later to start the tool; "
                                     "nothing changed (--force to arm without shim)" };
    }

    Out.Forced ("armed without shim under Secure Boot (" + Which + ")");
    return std::nullopt;
  }

  // NUL-terminated: without it (as efibootmgr --unicode writes it) shim 16
  // does not take the path as its second stage and starts its default.
  Start = LauncherStart { HardDriveFilePath (*Esp.Location, Named), Ucs2 (LoaderPath (), true) };
  Out.Add ("shim", Named);
  return std::nullopt;
}

Outcome
DryRun (const Options &Given, const ArmPlan &Plan, const LauncherStart &Start, const EspLocation &Esp, const std::string &Folder,
        Report &Out)
{
  std::string  Stale;

  for (uint16_t Number : Plan.Stale) {
    Stale += ", " + BootVariableName (Number);
  }

  Out.AddRaw ("would_change", "true");
  Out.Add ("disk", Esp.Disk);
  Out.AddRaw ("partition", std::to_string (Esp.Partition));
  Out.Add ("entry", Plan.NewEntry ? "new" : BootVariableName (Plan.Entry));
  return Outcome { EXIT_DONE, "dry run: would copy the images to " + Folder + ", use boot entry " +
                              (Plan.NewEntry ? "(new) on " + Esp.Disk + " partition " + std::to_string (Esp.Partition) : BootVariableName (Plan.Entry)) +
                              (Start.OptionalData.empty () ? "" : " through shim") +
                              (Stale.empty () ? "" : ", replace" + Stale.substr (1)) + ", set BootNext" +
                              (Plan.Foreign ? " (replacing " + BootVariableName (*Plan.Foreign) + ")" : "") +
                              (Given.Reboot ? " and reboot" : "") + "; nothing changed" };
}

// A variable written whole by this run, with the attributes it had (as
// disarm rewrites BootOrder): undone by putting back what was there.
std::string
WriteUndoable (Transaction &Changes, const std::string &Name, const std::string &Guid, const Bytes &Data, const std::string &Named)
{
  std::optional<Variable>  Before;

  if (int Error = ReadOptionalVariable (Name, Guid, Before)) {
    return "cannot read " + Named + " (" + ErrorText (Error) + ")";
  }

  if (int Failed = WriteVariable (Name, Guid, Before ? Before->Attributes : VARIABLE_NV_BS_RT, Data)) {
    // A write that failed may still have made an empty file.
    RestoreVariable (Name, Guid, Before);
    return "cannot write " + Named + " (" + ErrorText (Failed) + ")";
  }

  Changes.Done ("restore " + Named, [Name, Guid, Before] { return RestoreVariable (Name, Guid, Before); });
  return "";
}

// The changes in the order that keeps each state on the way safe: files,
// entry, BootOrder, "armed", and BootNext last; then the earlier result.
std::vector<Step>
ArmSteps (const ArmPlan &Plan, const Images &Found, const LauncherStart &Start, const std::string &Esp,
          std::vector<std::string> &Kept)
{
  std::string  Folder = Esp + "/" + Contract::kEspFolder;
  std::string  Entry  = BootVariableName (Plan.Entry);

  return {
    [Esp, Folder](Transaction &Changes) { return MakeEspFolder (Changes, Esp + "/EFI", Folder); },
    [&Found, &Kept, Folder](Transaction &Changes) { return InstallImage (Changes, Folder, mImageNames[0], Found.Data[0], Kept); },
    [&Found, &Kept, Folder](Transaction &Changes) { return InstallImage (Changes, Folder, mImageNames[1], Found.Data[1], Kept); },
    [&Plan, &Start, Entry](Transaction &Changes) {
      return Plan.NewEntry ? WriteUndoable (Changes, Entry, EFI_GLOBAL_VARIABLE_GUID,
                                            BuildLoadOption (LOAD_OPTION_ACTIVE, Contract::kBootLabel, Start.FilePath, Start.OptionalData),
                                            "the boot entry " + Entry)
                           : "";
    },
    [&Plan](Transaction &Changes) {
      return Plan.Order ? WriteUndoable (Changes, "BootOrder", EFI_GLOBAL_VARIABLE_GUID, BuildBootOrder (*Plan.Order), "BootOrder") : "";
    },
    [](Transaction &Changes) {
      std::optional<Variable>  Armed;

      ReadOptionalVariable (Contract::kArmedVariable, Contract::kVendorGuid, Armed);
      return Armed ? "" : WriteUndoable (Changes, Contract::kArmedVariable, Contract::kVendorGuid, Bytes { 1 }, "the armed variable");
    },
    [&Plan, Entry](Transaction &Changes) {
      Bytes  Next;

      AppendLe (Next, Plan.Entry, 2);
      std::string              Problem = WriteUndoable (Changes, "BootNext", EFI_GLOBAL_VARIABLE_GUID, Next, "BootNext");
      std::optional<Variable>  After;

      if (Problem.empty () && (ReadOptionalVariable ("BootNext", EFI_GLOBAL_VARIABLE_GUID, After) != 0 || !After || After->Data != Next)) {
        Problem = "BootNext is not " + Entry + " after setting it";
      }

      return Problem;
    },
    // The arming is complete: only now does the earlier result go.
    [](Transaction &Changes) {
      std::optional<Variable>  Result;

      if (ReadOptionalVariable (Contract::kResultVariable, Contract::kVendorGuid, Result) != 0 || !Result) {
        return std::string ();
      }

      if (int Error = DeleteVariable (Contract::kResultVariable, Contract::kVendorGuid)) {
        return "cannot remove the earlier result (" + ErrorText (Error) + ")";
      }

      Changes.Done ("restore the earlier result", [Result] {
        return RestoreVariable (Contract::kResultVariable, Contract::kVendorGuid, Result);
      });
      return std::string ();
    },
  };
}

// After the commit, nothing is undone: stale entries of ours and kept old
// images go; what stays is named.
std::string
Tidy (const BootState &State, const ArmPlan &Plan, const std::vector<std::string> &Kept)
{
  std::string  Left;

  for (const BootEntry &Entry : State.Entries) {
    bool  Stale = std::find (Plan.Stale.begin (), Plan.Stale.end (), Entry.Number) != Plan.Stale.end ();

    if (Stale && State.IsOurs (Entry) && DeleteVariable (Entry.Name, EFI_GLOBAL_VARIABLE_GUID) != 0) {
      Left += ", " + Entry.Name;
    }
  }

  for (const std::string &Old : Kept) {
    unlink (Old.c_str ());
  }

  return Left.empty () ? "" : " (could not remove the stale " + Left.substr (2) + ")";
}

Outcome
Apply (const Options &Given, const BootState &State, const ArmPlan &Plan, const Images &Found, const LauncherStart &Start,
       const EspLocation &Esp, Report &Out)
{
  std::vector<std::string>  Kept;
  Transaction               Changes (TakePendingSignal);
  std::string               Problem = Changes.Run (ArmSteps (Plan, Found, Start, Esp.Path, Kept));

  Out.Changed = Changes.Changed ();
  if (!Problem.empty ()) {
    return Outcome { EXIT_FAILED, Problem };
  }

  Changes.Commit ();
  std::string  Left = Tidy (State, Plan, Kept);

  Out.Changed = true;
  Out.Add ("entry", BootVariableName (Plan.Entry));
  if (Plan.ReplacedNext) {
    Out.Add ("replaced_bootnext", BootVariableName (*Plan.ReplacedNext));
  }

  if (Plan.Foreign) {
    Out.Forced ("replaced the pending BootNext " + BootVariableName (*Plan.Foreign));
  }

  return FinishDone (Given, Out, "armed " + BootVariableName (Plan.Entry) + Left + IgnoredNote (State, Out),
                     "the firmware runs the tool at the next boot (disarm to cancel)");
}

}  // namespace

Outcome
ArmVerb (const Options &Given, Report &Out)
{
  HeldLock       Lock;
  BootState      State;
  Images         Found;
  EspLocation    Esp;
  LauncherStart  Start;

  if (auto Stop = RequireUefi ()) {
    return *Stop;
  }

  if (auto Stop = CheckPlatform (Given, Out)) {
    return *Stop;
  }

  if (auto Stop = ReadImages (Given, Found)) {
    return *Stop;
  }

  bool  SecureBoot = SecureBootOn ();

  if (auto Stop = CheckSignatures (Given, SecureBoot, Found, Out)) {
    return *Stop;
  }

  if (auto Stop = LocateEsp (Given, Esp)) {
    return *Stop;
  }

  if (auto Stop = ChooseStart (Given, SecureBoot, Esp, Start, Out)) {
    return *Stop;
  }

  if (auto Stop = CheckTrust (Given, SecureBoot, Found, Start, Out)) {
    return *Stop;
  }

  if (auto Stop = TakeTheLock (Given, LockKind::Exclusive, Lock)) {
    return *Stop;
  }

  if (auto Stop = ReadState (State, "; nothing changed")) {
    return *Stop;
  }

  ArmPlan      Plan;
  std::string  Why = PlanArm (State, Start, Plan);

  if (!Why.empty ()) {
    return Outcome { EXIT_REFUSED, Why + "; nothing changed" };
  }

  // Another tool's pending one-shot boot is left alone unless --force; one
  // that names no entry is dangling (the firmware ignores it) and replaced.
  if (Plan.Foreign) {
    Out.Add ("foreign_bootnext", BootVariableName (*Plan.Foreign));
    if (!Given.Force) {
      return Outcome { EXIT_REFUSED, BootVariableName (*Plan.Foreign) + " is pending as BootNext for another tool; nothing changed (--force to replace it)" };
    }
  }

  Out.Add ("esp", Esp.Path);
  if (Given.DryRun) {
    return DryRun (Given, Plan, Start, Esp, Esp.Path + "/" + Contract::kEspFolder, Out);
  }

  return Apply (Given, State, Plan, Found, Start, Esp, Out);
}
