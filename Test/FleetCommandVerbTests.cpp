// The Linux command above its parsers, in-process: the transaction, the arm
// plan and the boot manager on values made here, the stage words against the
// contract and the launcher, and whole verbs on a small made-up machine
// under the test build's system root (so that the sanitizers see them too).
#include <gtest/gtest.h>

#include "ArmPlan.h"
#include "BootManager.h"
#include "Command.h"
#include "Contract.h"
#include "Stages.h"
#include "TestSystemRoot.h"
#include "Transaction.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Launcher/LauncherResult.h"

namespace {

//
// Values
//

TEST (CommandTransactionTest, UndoesNewestFirstAndNamesWhatItCouldNotUndo)
{
  std::vector<std::string>  Undone;
  Transaction               Changes ([] { return 0; });
  // Makes a step that registers its undo under a name and then reports success with an empty
  // string. Name and Works are captured by value because the step runs after this call has
  // returned; Undone is shared by reference so that the order of the undos can be seen.
  auto                      Change = [&Undone](const char *Name, bool Works) {
    return [&Undone, Name, Works](Transaction &Run) {
      Run.Done (Name, [&Undone, Name, Works] { Undone.push_back (Name); return Works; });
      return std::string ();
    };
  };

  std::string  Why = Changes.Run ({ Change ("folder", true), Change ("entry", false), Change ("BootNext", true),
                                    [](Transaction &) { return std::string ("cannot write the armed variable"); } });

  // A failed undo does not stop the older ones: "folder" is still undone after "entry" reports
  // false. As one change is left behind, Changed stays true and the message names it.
  EXPECT_EQ (Undone, (std::vector<std::string> { "BootNext", "entry", "folder" }));
  EXPECT_EQ (Why, "cannot write the armed variable; could not undo: entry");
  EXPECT_TRUE (Changes.Changed ());
}

TEST (CommandTransactionTest, ASignalBetweenStepsUndoesAndACommitKeeps)
{
  // Stands in for the caught signal: the transaction asks for it through the function it was built
  // with, and 0 means none.
  int                       Pending = 0;
  std::vector<std::string>  Undone;
  auto                      Step = [&Undone, &Pending](const char *Name, int Signal) {
    return [&Undone, &Pending, Name, Signal](Transaction &Run) {
      Run.Done (Name, [&Undone, Name] { Undone.push_back (Name); return true; });
      // The signal arrives after the step has registered its undo, so the first step is complete
      // and must be rolled back, while the second must not start.
      Pending = Signal;
      return std::string ();
    };
  };
  Transaction  Interrupted ([&Pending] { return Pending; });

  EXPECT_EQ (Interrupted.Run ({ Step ("first", SIGHUP), Step ("second", 0) }), "interrupted by SIGHUP; undone, the machine is as it was");
  EXPECT_EQ (Undone, (std::vector<std::string> { "first" }));
  EXPECT_FALSE (Interrupted.Changed ());

  Transaction  Kept ([] { return 0; });

  Undone.clear ();
  EXPECT_EQ (Kept.Run ({ Step ("first", 0) }), "");
  // After the commit a later failure has nothing to undo: "first" stays done even though the same
  // transaction then runs a failing step.
  Kept.Commit ();
  EXPECT_EQ (Kept.Run ({ [](Transaction &) { return std::string ("later"); } }), "later; undone, the machine is as it was");
  EXPECT_TRUE (Undone.empty ());
}

// A whole device path of 10 bytes: a file node with one character and the end node. Two paths with
// different tags have the same length and differ in one byte.
Bytes
Path (char Tag)
{
  return Bytes { 0x04, 0x04, 6, 0, uint8_t (Tag), 0, 0x7F, 0xFF, 4, 0 };
}

BootEntry
Entry (uint16_t Number, const char *Label, char Tag, bool Active = true)
{
  LoadOption  Option;

  Option.Attributes   = Active ? LOAD_OPTION_ACTIVE : 0;
  Option.Description  = Ucs2 (Label, false);
  Option.FilePathList = Path (Tag);
  return BootEntry { Number, BootVariableName (Number), Option };
}

// Sets the raw BootOrder variable and its parsed list together, as they have to agree. Without an
// Order both stay unset, which means that the variable does not exist.
BootState
State (std::vector<BootEntry> Entries, std::optional<std::vector<uint16_t>> Order, std::optional<uint16_t> Next = std::nullopt)
{
  BootState  Made;

  Made.Entries = std::move (Entries);
  if (Order) {
    Made.Order     = Variable { VARIABLE_NV_BS_RT, BuildBootOrder (*Order) };
    Made.OrderList = Order;
  }

  Made.NextNumber = Next;
  return Made;
}

TEST (CommandArmPlanTest, ReusesItsEntryTakesANumberNoOneUsesAndKeepsBootOrderToWhatWasRead)
{
  const char   *Ours = Contract::kBootLabel;

  // An empty Order means that BootOrder needs no write. A new entry gets the lowest number that
  // neither an entry nor BootOrder uses: with entry 1 and the order 1, 0, 2 that is 3. In the last
  // case entry 0 has another path and entry 2 is inactive, so both are stale. They leave the
  // order, their numbers are not taken again, and 0, 1, 2 becomes 1, 3.
  struct {
    const char                            *Case;
    BootState                             Before;
    uint16_t                              Entry;
    bool                                  New;
    std::vector<uint16_t>                 Stale;
    std::optional<std::vector<uint16_t>>  Order;
  } Cases[] = {
    { "a first arm", State ({ Entry (1, "Linux", 'L') }, std::vector<uint16_t> { 1 }), 0, true, {}, std::vector<uint16_t> { 1, 0 } },
    { "no BootOrder", State ({ Entry (1, "Linux", 'L') }, std::nullopt), 0, true, {}, std::vector<uint16_t> { 0 } },
    { "a number BootOrder lists without an entry", State ({ Entry (1, "Linux", 'L') }, std::vector<uint16_t> { 1, 0, 2 }), 3, true, {},
      std::vector<uint16_t> { 1, 0, 2, 3 } },
    { "ours, in BootOrder", State ({ Entry (0, Ours, 'A'), Entry (1, "Linux", 'L') }, std::vector<uint16_t> { 1, 0 }), 0, false, {},
      std::nullopt },
    { "ours elsewhere and inactive: stale", State ({ Entry (0, Ours, 'B'), Entry (1, "Linux", 'L'), Entry (2, Ours, 'A', false) },
                                                   std::vector<uint16_t> { 0, 1, 2 }), 3, true, { 0, 2 }, std::vector<uint16_t> { 1, 3 } },
  };

  for (auto &Each : Cases) {
    ArmPlan  Plan;

    ASSERT_EQ (PlanArm (Each.Before, LauncherStart { Path ('A'), {} }, Plan), "") << Each.Case;
    EXPECT_EQ (Plan.Entry, Each.Entry) << Each.Case;
    EXPECT_EQ (Plan.NewEntry, Each.New) << Each.Case;
    EXPECT_EQ (Plan.Stale, Each.Stale) << Each.Case;
    EXPECT_EQ (Plan.Order, Each.Order) << Each.Case;
  }

  // BootOrder that is not whole numbers is left as it is.
  BootState  Odd = State ({ Entry (1, "Linux", 'L') }, std::nullopt);

  ArmPlan  Plan;

  // Three bytes do not divide into numbers, so the variable exists while OrderList stays unset.
  // The arm still succeeds, without a new order.
  Odd.Order = Variable { VARIABLE_NV_BS_RT, Bytes { 1, 0, 2 } };
  ASSERT_EQ (PlanArm (Odd, LauncherStart { Path ('A'), {} }, Plan), "");
  EXPECT_FALSE (Plan.Order);
}

TEST (CommandArmPlanTest, TellsAnotherToolsBootNextFromOursAndFromADanglingOne)
{
  ArmPlan      Plan;
  BootState    Base = State ({ Entry (1, "Linux", 'L'), Entry (7, "Firmware update", 'F'), Entry (4, Contract::kBootLabel, 'A') },
                             std::vector<uint16_t> { 1 });

  // 7 is another tool's entry, 4 carries our label and path, and 0x99 has no entry at all. Plan is
  // reused between the rounds and 7 comes first, so PlanArm also has to clear Foreign left from
  // the round before.
  for (auto [Next, Foreign] : { std::pair<uint16_t, bool> { 7, true }, { 4, false }, { 0x99, false } }) {
    Base.NextNumber = Next;
    ASSERT_EQ (PlanArm (Base, LauncherStart { Path ('A'), {} }, Plan), "");
    EXPECT_EQ (Plan.Foreign.has_value (), Foreign) << Next;
    EXPECT_EQ (Base.NamesOurs (Base.NextNumber), Next == 4) << Next;
  }
}

TEST (CommandStagesTest, EveryStageOfTheContractIsTheLaunchersAndHasWords)
{
  for (uint64_t Stage : Contract::kStages) {
    ASSERT_NE (FindStage (Stage), nullptr) << "stage " << Stage << " has no words in the Linux command";
    EXPECT_TRUE (IsLauncherStage (Stage)) << Stage;
  }

  // And the launcher has none that the contract lacks, each number once.
  size_t  LauncherStages = 0;

  // Counts the launcher's stages by trying each number below 256; a stage of 256 or more would not
  // be counted.
  for (uint64_t Stage = 0; Stage < 256; Stage++) {
    LauncherStages += IsLauncherStage (Stage) ? 1 : 0;
  }

  std::set<uint64_t>  Distinct (std::begin (Contract::kStages), std::end (Contract::kStages));

  EXPECT_EQ (Distinct.size (), std::size (Contract::kStages));
  // The loop above showed that each contract stage is one of the launcher's. With equal counts the
  // two sets are therefore the same.
  EXPECT_EQ (LauncherStages, Distinct.size ());
}

//
// Whole verbs on a made-up machine
//

namespace fs = std::filesystem;

// The GUID of the UEFI global variables. efivarfs names a file by variable, a hyphen and this
// GUID.
constexpr const char  *GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Gives each test its own machine as a folder tree with the sysfs, proc, device and ESP files that
// the verbs read. SetUp points the system root there before a verb runs, Run calls the command
// in-process, and the tests then look at the files it left. Members share mRoot, the tree, and
// mLine, the text of the latest run.
class VerbTest : public testing::Test {
protected:
  void SetUp () override
  {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char  Template[] = "/tmp/fleet-verbs-XXXXXX";

    ASSERT_NE (mkdtemp (Template), nullptr);
    mRoot = Template;
    SetTestSystemRoot (mRoot);
    for (const char *Folder : { "sys/firmware/efi/efivars", "sys/bus/pci/devices/0000:00:1f.0", "sys/bus/nvmem/devices/cmos_nvram0",
                                "sys/class/block", "sys/devices/ata/sda/sda1", "proc", "dev", "run/lock", "boot/efi/EFI", "images" }) {
      fs::create_directories (mRoot + "/" + Folder);
    }

    Write ("sys/bus/pci/devices/0000:00:1f.0/vendor", "0x8086\n");
    Write ("sys/bus/pci/devices/0000:00:1f.0/class", "0x060100\n");
    std::string  Config (256, '\0');

    // The base address is stored low byte first in four bytes from 0xF0, with bit 0 set as well.
    Config[0xF0] = char (Contract::kRootComplexBase | 1), Config[0xF1] = char (Contract::kRootComplexBase >> 8);
    Config[0xF2] = char (Contract::kRootComplexBase >> 16), Config[0xF3] = char (Contract::kRootComplexBase >> 24);
    Write ("sys/bus/pci/devices/0000:00:1f.0/config", Config);
    Write ("sys/bus/nvmem/devices/cmos_nvram0/nvmem", std::string (242, '\0'));
    Write ("sys/devices/ata/sda/sda1/partition", "1\n");
    // The link is relative, so it resolves inside the made-up root. It leads to a partition folder
    // whose parent is the disk's, as in the real sysfs.
    fs::create_directory_symlink ("../../devices/ata/sda/sda1", mRoot + "/sys/class/block/sda1");
    std::string  Disk (2048, '\0');

    // One MBR entry of type 0xEF: the start bytes 00 08 00 00 are 0x800 and the size bytes 00 F8
    // 01 00 are 0x1F800.
    Disk[446 + 4] = char (0xEF), Disk[446 + 8 + 1] = 0x08, Disk[446 + 12] = 0x00, Disk[446 + 13] = 0xF8, Disk[446 + 14] = 0x01;
    Disk[510] = 0x55, Disk[511] = char (0xAA);
    Write ("dev/sda", Disk);
    Mounts ("");
    Write (std::string ("images/") + Contract::kToolImage, "a tool");
    Write (std::string ("images/") + Contract::kLauncherImage, "a launcher");
    // An efivarfs file begins with four bytes of attributes, here 7, and the data follows: the
    // single number 1. The length 6 is given because the zeros would otherwise end the string. No
    // Boot0001 exists, so the order lists a number without an entry.
    Variable ("BootOrder", std::string ("\x07\0\0\0\x01\0", 6));
  }

  void TearDown () override { fs::remove_all (mRoot); }

  // The stream is a temporary that closes at the end of the statement, so the data is in the file
  // before the next line runs. The folder must already exist.
  void Write (const std::string &Path, const std::string &Data) { std::ofstream (mRoot + "/" + Path, std::ios::binary) << Data; }

  // A file that cannot be opened gives nullopt and an empty file gives an empty string, so a
  // deleted variable can be told from an empty one.
  std::optional<std::string> Read (const std::string &Path)
  {
    std::ifstream  File (mRoot + "/" + Path, std::ios::binary);

    return File ? std::optional<std::string> (std::string (std::istreambuf_iterator<char> (File), {})) : std::nullopt;
  }

  void Variable (const std::string &Name, const std::string &Data) { Write ("sys/firmware/efi/efivars/" + Name + "-" + GLOBAL, Data); }

  std::optional<std::string> Variable (const std::string &Name) { return Read ("sys/firmware/efi/efivars/" + Name + "-" + GLOBAL); }

  // /proc/mounts: efivarfs, Filler, then the ESP.
  void Mounts (const std::string &Filler)
  {
    // The ESP comes after Filler, so a reader that stops early or has a fixed limit does not find
    // it. Filler must end with a line break unless it is empty.
    Write ("proc/mounts", "efivarfs /sys/firmware/efi/efivars efivarfs rw 0 0\n" + Filler + "/dev/sda1 /boot/efi vfat rw 0 0\n");
  }

  int Run (std::vector<std::string> Arguments)
  {
    std::vector<char *>  Pointers;

    // The program name goes in before the pointers are taken, since the insertion moves the
    // strings. Arguments is a local copy, so the pointers stay valid until the command returns.
    // The null that ends the list is not part of the count.
    Arguments.insert (Arguments.begin (), "update-backup-bios-flag");
    for (std::string &Each : Arguments) {
      Pointers.push_back (Each.data ());
    }

    Pointers.push_back (nullptr);
    return RunCommand (int (Arguments.size ()), Pointers.data (), mLine);
  }

  std::string  mRoot, mLine;
};

TEST_F (VerbTest, ArmsAndDisarmsLeavingBootOrderAsItWas)
{
  ASSERT_EQ (Run ({ "arm", "--images", mRoot + "/images" }), 0) << mLine;
  // Number 1 is taken by BootOrder, so the new entry is Boot0000. BootNext names it, and it is
  // added to the end of BootOrder, which becomes 1, 0.
  EXPECT_EQ (Variable ("BootNext"), std::string ("\x07\0\0\0\0\0", 6));
  EXPECT_EQ (Variable ("BootOrder"), std::string ("\x07\0\0\0\x01\0\0\0", 8));
  EXPECT_EQ (Read (std::string ("boot/efi/") + Contract::kEspFolder + "/" + Contract::kLauncherImage), "a launcher");
  EXPECT_EQ (Run ({ "status" }), 1) << mLine;
  EXPECT_NE (mLine.find ("armed, the launcher has not run yet (Boot0000"), std::string::npos) << mLine;

  ASSERT_EQ (Run ({ "disarm" }), 0) << mLine;
  EXPECT_EQ (Variable ("BootOrder"), std::string ("\x07\0\0\0\x01\0", 6));
  // Nothing may remain of the arm: BootNext is deleted, not emptied, and the folder on the ESP is
  // removed along with its files.
  EXPECT_FALSE (Variable ("BootNext"));
  EXPECT_FALSE (fs::exists (mRoot + "/boot/efi/" + Contract::kEspFolder));
}

TEST_F (VerbTest, ThousandsOfMountsAndEmptyVariablesStopNoVerb)
{
  std::string  Filler;

  for (int Line = 0; Line < 5000; Line++) {
    Filler += "overlay /var/lib/containers/" + std::to_string (Line) + "/merged overlay rw 0 0\n";
  }

  Mounts (Filler);
  // The file exists but lacks even the four attribute bytes, so a verb that took them for granted
  // would read past the end.
  Variable ("BootNext", "");
  ASSERT_EQ (Run ({ "--json", "arm", "--images", mRoot + "/images" }), 0) << mLine;
  ASSERT_EQ (Run ({ "--json", "disarm" }), 0) << mLine;
  Variable ("BootOrder", "");
  EXPECT_EQ (Run ({ "--json", "status" }), 1) << mLine;
  EXPECT_NE (mLine.find ("no result recorded"), std::string::npos) << mLine;
}

TEST_F (VerbTest, EachVerbTakesOnlyItsOwnOptions)
{
  // Exit 2 is a refused command line: an option of another verb, two verbs or no verb. Help and a
  // dry run of disarm give 0, the latter on a machine that was never armed. The cases share one
  // machine, which is possible because none of them arms it.
  struct {
    std::vector<std::string>  Arguments;
    int                       Exit;
  } Cases[] = {
    { { "status", "--images", "x" }, 2 },  { { "disarm", "--images", "x" }, 2 }, { { "set", "--esp", "x" }, 2 },
    { { "status", "--dry-run" }, 2 },      { { "arm", "--keep-result" }, 2 },    { { "arm", "disarm" }, 2 },
    { { "--json" }, 2 },                   { { "status", "--help" }, 0 },        { { "disarm", "--dry-run" }, 0 },
  };

  for (auto &Each : Cases) {
    EXPECT_EQ (Run (Each.Arguments), Each.Exit) << Each.Arguments[0] << " " << (Each.Arguments.size () > 1 ? Each.Arguments[1] : "");
  }
}

}  // namespace
