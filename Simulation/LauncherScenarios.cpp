// The launcher's table: armed or not, each service it calls failing as real
// firmware does, and its own file where a fleet could put it.
#include "Scenarios.h"

#include <initializer_list>

namespace {

// A console line from the shared texts, each %s replaced in turn.
std::string
Line (const char *Text, std::initializer_list<const char *> Values = {})
{
  std::string  Result = Text;
  size_t       At     = 0;
  for (const char *Value : Values) {
    At = Result.find ("%s", At);
    Result.replace (At, 2, Value);
    At += std::char_traits<char>::length (Value);
  }
  return Result + "\r\n";
}

// The same line when its record could not be written either.
std::string
NotRecorded (const std::string &Line, const char *Status)
{
  const std::string  Ending = "; restarting\r\n";
  const std::string  Tail   = Contract::kLauncherNotRecorded;
  return Line.substr (0, Line.size () - Ending.size ()) + Tail.substr (0, Tail.find ("%s")) + Status +
         Tail.substr (Tail.find ("%s") + 2) + Ending;
}

// The tool's file where a healthy firmware's disk has it, beside the launcher.
const std::string  mToolPath = Narrow (FirmwareFaults{}.ToolPath);

std::string  mNotArmed    = Line (Contract::kLauncherNotArmed);
std::string  mReturned    = Line (Contract::kLauncherReturned, { "Success" });
std::string  mTwice       = mReturned + mNotArmed;
std::string  mToolFailed  = Line (Contract::kLauncherReturned, { "Device Error" });
std::string  mNotFound    = Line (Contract::kLauncherNotLoaded, { mToolPath.c_str (), "Not Found" });
// Secure Boot refuses an image with Access Denied (OVMF does), or loads it
// and refuses it with Security Violation, handing out a handle to unload.
std::string  mDenied      = Line (Contract::kLauncherNotLoaded, { mToolPath.c_str (), "Access Denied" });
std::string  mRefused     = Line (Contract::kLauncherNotLoaded, { mToolPath.c_str (), "Security Violation" });
std::string  mNoFilePath  = Line (Contract::kLauncherNoDirectory, { "Not Found" });
std::string  mTooLong     = Line (Contract::kLauncherNoDirectory, { "Buffer Too Small" });
std::string  mNoDevice    = Line (Contract::kLauncherNoDevice, { "Unsupported" });
std::string  mNoHandle    = Line (Contract::kLauncherNoImage, { "Invalid Parameter" });
std::string  mNotRecorded = NotRecorded (mReturned, "Out of Resources");
std::string  mNeitherStartedNorRecorded = NotRecorded (mNotFound, "Out of Resources");
std::string  mNotConsumed = Line (Contract::kLauncherNotConsumed, { "Write Protected" });

const std::u16string  mResultName (Contract::kResultVariable, Contract::kResultVariable + std::char_traits<char>::length (Contract::kResultVariable));
const std::u16string  mArmedName (Contract::kArmedVariable, Contract::kArmedVariable + std::char_traits<char>::length (Contract::kArmedVariable));

// The launcher three directories deep, in a directory of 200 characters and
// one of 100: a path that an older launcher cut short to the parent
// directory, and loaded the parent's tool. The tool beside it, or only in the
// parent. And a directory too long for the launcher's buffer at all.
const std::u16string  mLongDirectory = u"\\EFI\\" + std::u16string (200, u'A');
const std::u16string  mDeepDirectory = mLongDirectory + u"\\" + std::u16string (100, u'B');
const std::u16string  mLongOwnPath   = mDeepDirectory + u"\\UpdateBackupBiosFlagLauncher.efi";
const std::u16string  mToolBeside    = mDeepDirectory + u"\\UpdateBackupBiosFlag.efi";
const std::u16string  mParentTool    = mLongDirectory + u"\\UpdateBackupBiosFlag.efi";
const std::u16string  mTooLongPath   = u"\\EFI\\" + std::u16string (600, u'C') + u"\\UpdateBackupBiosFlagLauncher.efi";
const std::u16string  mTooLongTool   = u"\\EFI\\" + std::u16string (600, u'C') + u"\\UpdateBackupBiosFlag.efi";
// The launcher's own path at its buffer's limit: 510 characters is the
// longest it accepts, its name included, and the tool's name must still fit
// after the directory when the launcher's own name is a single letter.
const std::u16string  mLauncherName  = u"\\UpdateBackupBiosFlagLauncher.efi";
const std::u16string  mToolName      = u"\\UpdateBackupBiosFlag.efi";
const std::u16string  mLimitDirectory = u"\\EFI\\" + std::u16string (510 - 5 - mLauncherName.size (), u'D');
const std::u16string  mAtLimit       = mLimitDirectory + mLauncherName;
const std::u16string  mAtLimitTool   = mLimitDirectory + mToolName;
const std::u16string  mOverDirectory = mLimitDirectory + u"E";
const std::u16string  mOverLimit     = mOverDirectory + mLauncherName;
const std::u16string  mOverLimitTool = mOverDirectory + mToolName;
const std::u16string  mShortDirectory = u"\\EFI\\" + std::u16string (510 - 5 - 2, u'S');
const std::u16string  mShortName     = mShortDirectory + u"\\L";
const std::u16string  mShortNameTool = mShortDirectory + mToolName;
// A long path shows its last 200 characters, so that the line fits Print's
// buffer whole.
const std::string     mToolBesideEnd = "..." + Narrow (mToolBeside.substr (mToolBeside.size () - 200));
const std::string     mLongNotFound  = Line (Contract::kLauncherNotLoaded, { mToolBesideEnd.c_str (), "Not Found" });

// The chipset is the tool's business: the launcher must leave it alone.
constexpr ChipsetState  kChipset = { 0x8A, 0x00000001, true };

// Armed, as the Linux command leaves a machine, then changed as told.
template <typename Change>
FirmwareFaults
Armed (Change Apply)
{
  FirmwareFaults  Faults;
  Faults.Armed = true;
  Apply (Faults);
  return Faults;
}

FirmwareFaults
Armed ()
{
  return Armed ([](FirmwareFaults &) {});
}

}  // namespace

// The tool's budget, and the launcher's own path, built in a buffer of 536
// characters on its stack.
const uint64_t  gStackBudget = 1536 + 1536;

const std::vector<Scenario>  gScenarios = {
  { "Armed",                 kChipset, Armed (), 1, mReturned.c_str (), "" },
  { "NotArmed",              kChipset, FirmwareFaults{}, 1, mNotArmed.c_str (), "" },
  { "ArmedThenBootedAgain",  kChipset, Armed (), 2, mTwice.c_str (), "" },
  { "NestedDirectory",       kChipset, Armed ([](FirmwareFaults &F) {
                                         F.OwnPath  = u"\\EFI\\Vendor\\Fleet\\Launcher.efi";
                                         F.ToolPath = u"\\EFI\\Vendor\\Fleet\\UpdateBackupBiosFlag.efi";
                                       }), 1, mReturned.c_str (), "" },
  { "ToolMissing",           kChipset, Armed ([](FirmwareFaults &F) { F.ToolPath = nullptr; }), 1, mNotFound.c_str (), "" },
  { "RefusedWithHandle",     kChipset, Armed ([](FirmwareFaults &F) {
                                         F.LoadImageResult   = EFI_SECURITY_VIOLATION;
                                         F.RefusedWithHandle = true;
                                       }), 1, mRefused.c_str (), "" },
  { "RefusedWithoutHandle",  kChipset, Armed ([](FirmwareFaults &F) { F.LoadImageResult = EFI_ACCESS_DENIED; }),
                             1, mDenied.c_str (), "" },
  { "ToolFails",             kChipset, Armed ([](FirmwareFaults &F) {
                                         F.ToolStatus   = EFI_DEVICE_ERROR;
                                         F.ExitDataSize = 64;
                                       }), 1, mToolFailed.c_str (), "" },
  { "RecordingFails",        kChipset, Armed ([](FirmwareFaults &F) {
                                         F.FailingVariable       = mResultName.c_str ();
                                         F.FailingVariableResult = EFI_OUT_OF_RESOURCES;
                                       }), 1, mNotRecorded.c_str (), "" },
  { "NeitherStartedNorRecorded", kChipset, Armed ([](FirmwareFaults &F) {
                                         F.ToolPath              = nullptr;
                                         F.FailingVariable       = mResultName.c_str ();
                                         F.FailingVariableResult = EFI_OUT_OF_RESOURCES;
                                       }), 1, mNeitherStartedNorRecorded.c_str (), "" },
  // "armed" as another writer could leave it: larger than the launcher
  // reads, or not kept across boots; it is consumed all the same, with the
  // attributes it has.
  { "ArmedLarger",           kChipset, Armed ([](FirmwareFaults &F) { F.ArmedBytes = 64; }), 1, mReturned.c_str (), "" },
  { "ArmedVolatile",         kChipset, Armed ([](FirmwareFaults &F) {
                                         F.ArmedAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
                                       }), 1, mReturned.c_str (), "" },
  { "ArmedNotConsumable",    kChipset, Armed ([](FirmwareFaults &F) {
                                         F.FailingVariable       = mArmedName.c_str ();
                                         F.FailingVariableResult = EFI_WRITE_PROTECTED;
                                       }), 1, mNotConsumed.c_str (), "" },
  { "ResetReturns",          kChipset, Armed ([](FirmwareFaults &F) { F.ResetReturns = true; }), 1, mReturned.c_str (), "" },
  { "NoFilePath",            kChipset, Armed ([](FirmwareFaults &F) { F.OwnPath = nullptr; }), 1, mNoFilePath.c_str (), "" },
  { "NoDevicePath",          kChipset, Armed ([](FirmwareFaults &F) { F.NoDevicePath = true; }), 1, mNoDevice.c_str (), "" },
  { "LongPath",              kChipset, Armed ([](FirmwareFaults &F) {
                                         F.OwnPath  = mLongOwnPath.c_str ();
                                         F.ToolPath = mToolBeside.c_str ();
                                       }), 1, mReturned.c_str (), "" },
  { "LongPathToolInParent",  kChipset, Armed ([](FirmwareFaults &F) {
                                         F.OwnPath  = mLongOwnPath.c_str ();
                                         F.ToolPath = mParentTool.c_str ();
                                       }), 1, mLongNotFound.c_str (), "" },
  { "PathAtLimit",           kChipset, Armed ([](FirmwareFaults &F) {
                                         F.OwnPath  = mAtLimit.c_str ();
                                         F.ToolPath = mAtLimitTool.c_str ();
                                       }), 1, mReturned.c_str (), "" },
  { "PathOverLimit",         kChipset, Armed ([](FirmwareFaults &F) {
                                         F.OwnPath  = mOverLimit.c_str ();
                                         F.ToolPath = mOverLimitTool.c_str ();
                                       }), 1, mTooLong.c_str (), "" },
  { "OneLetterNameAtLimit",  kChipset, Armed ([](FirmwareFaults &F) {
                                         F.OwnPath  = mShortName.c_str ();
                                         F.ToolPath = mShortNameTool.c_str ();
                                       }), 1, mReturned.c_str (), "" },
  { "PathTooLong",           kChipset, Armed ([](FirmwareFaults &F) {
                                         F.OwnPath  = mTooLongPath.c_str ();
                                         F.ToolPath = mTooLongTool.c_str ();
                                       }), 1, mTooLong.c_str (), "" },
  { "AllocateFails",         kChipset, Armed ([](FirmwareFaults &F) { F.AllocateResult = EFI_OUT_OF_RESOURCES; }),
                             1, "", kAssertNoPrintBuffer },
  { "NoRuntimeServices",     kChipset, Armed ([](FirmwareFaults &F) { F.NoRuntimeServices = true; }), 1, "", kAssertNoRuntimeServices },
  { "NoImageHandle",         kChipset, Armed ([](FirmwareFaults &F) { F.NoImageHandle = true; }), 1, mNoHandle.c_str (), "" },
};
