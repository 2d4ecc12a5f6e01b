/*
 * Reaches the machine through file operations, mostly by way of SystemPath, and reports trouble as
 * an errno or as a sentence that is empty on success. HoldSignals must run before TakeLock,
 * because it installs the handler that ends a wait and blocks the signals which the wait lets in.
 * TakeLock first tries without blocking, then waits through WaitOrJump and WaitForLock, while
 * CatchSignal hands the signal number back in a global. FindEsp goes from a mount to its device,
 * and Locate from there to the disk and its partition table. RecordSetBoot and SetInThisBoot share
 * one file holding a boot id.
 */
#include "System.h"

#include "Mounts.h"
#include "PartitionTable.h"
#include "SystemRoot.h"

#include "Contract.h"

#include <fcntl.h>
#include <signal.h>
#include <setjmp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

// TakeLock clears this before a wait and reads it afterwards to tell the alarm from an
// interruption.
volatile sig_atomic_t  gCaughtSignal = 0;

constexpr int  HELD_SIGNALS[] = { SIGTERM, SIGINT, SIGHUP };

// Usable only while WaitOrJump's frame is live, so CatchSignal jumps only when mWaitingForLock is
// nonzero.
sigjmp_buf             mLockWait;
volatile sig_atomic_t  mWaitingForLock = 0;

void
CatchSignal (int Signal)
{
  gCaughtSignal = Signal;
  if (mWaitingForLock != 0) {
    // Cleared before the jump, so that a second signal arriving in the handler does not jump as
    // well.
    mWaitingForLock = 0;
    siglongjmp (mLockWait, 1);
  }
}

sigset_t
HeldSet ()
{
  sigset_t  Set;

  sigemptyset (&Set);
  for (int Each : HELD_SIGNALS) {
    sigaddset (&Set, Each);
  }

  return Set;
}

constexpr const char  *LPC_BRIDGE        = "/sys/bus/pci/devices/0000:00:1f.0";
constexpr size_t      RCBA_OFFSET        = 0xF0;        // root complex base address, in config space
constexpr uint32_t    RCBA_MASK          = 0xFFFFC001;  // the base and its enable bit
constexpr uint32_t    RCBA_EXPECTED      = 0xFED1C000;  // the general control register is at +0x3410
static_assert (RCBA_EXPECTED == Contract::kRootComplexBase, "the platform check looks for the tool's register");
constexpr uint8_t     CMOS_NVMEM_FIRST   = 14;          // the nvmem device starts after the clock registers
constexpr const char  *LOCK_DIRECTORIES[] = { "/run/lock", "/run" };
constexpr const char  *LOCK_NAME         = "update-backup-bios-flag.lock";
constexpr unsigned    LOCK_SECONDS       = 60;
constexpr const char  *BOOT_ID           = "/proc/sys/kernel/random/boot_id";
constexpr const char  *SET_BOOT          = "/run/update-backup-bios-flag.set-boot";

// An unreadable file and an empty one both give "", so callers cannot tell them apart. The
// trailing newline that sysfs adds would otherwise spoil comparisons.
std::string
ReadTrimmed (const std::string &Path)
{
  Bytes  Contents;

  if (ReadWholeFile (Path, Contents, 4096) != 0) {
    return "";
  }

  std::string  Text (Contents.begin (), Contents.end ());

  while (!Text.empty () && (Text.back () == '\n' || Text.back () == ' ')) {
    Text.pop_back ();
  }

  return Text;
}

std::string
Hex32 (uint32_t Value)
{
  return "0x" + HexDigits (Value, 8);
}

std::string
LastComponent (const std::string &Path)
{
  size_t  Slash = Path.find_last_of ('/');

  return (Slash == std::string::npos) ? Path : Path.substr (Slash + 1);
}

bool
IsDirectory (const std::string &Path)
{
  struct stat  Status;

  return stat (Path.c_str (), &Status) == 0 && S_ISDIR (Status.st_mode);
}

// The disk and partition behind a mounted device, through sysfs.
std::string
Locate (const std::string &MountPath, const std::string &Device, EspLocation &Esp)
{
  // /dev/disk/by-uuid/... and the like are links to the device node.
  char         Resolved[PATH_MAX];
  // A link such as one in /dev/disk/by-uuid becomes /dev/sda1, whose last component, sda1, is the
  // name sysfs uses. If it does not resolve, the last component of Device itself is tried.
  std::string  Name = LastComponent ((realpath (SystemPath (Device).c_str (), Resolved) != nullptr) ? Resolved : Device);
  std::string  Block = SystemPath ("/sys/class/block/" + Name);
  std::string  Number = ReadTrimmed (Block + "/partition");
  char         DiskFolder[PATH_MAX];

  // Only a partition has a "partition" file in sysfs. Nine digits at most keep the number within
  // uint32_t. The entry in /sys/class/block is a link, so "/.." resolves to the folder of the
  // parent disk, not to /sys/class/block.
  if (Number.empty () || Number.find_first_not_of ("0123456789") != std::string::npos || Number.size () > 9 ||
      realpath ((Block + "/..").c_str (), DiskFolder) == nullptr) {
    return "cannot tell which disk and partition hold " + MountPath + " (" + Device + " is not a partition)";
  }

  // From here on the mount is accepted: a failure to read the disk goes into LocationProblem and
  // the function still returns empty.
  Esp = EspLocation ();
  Esp.Path      = MountPath;
  Esp.Disk      = "/dev/" + LastComponent (DiskFolder);
  Esp.Partition = static_cast<uint32_t> (std::strtoul (Number.c_str (), nullptr, 10));

  std::string  BlockSizeText = ReadTrimmed (std::string (DiskFolder) + "/queue/logical_block_size");
  uint32_t     BlockSize = BlockSizeText.empty () ? 512 : static_cast<uint32_t> (std::strtoul (BlockSizeText.c_str (), nullptr, 10));
  int          Disk = open (SystemPath (Esp.Disk).c_str (), O_RDONLY | O_CLOEXEC);

  if (Disk < 0) {
    Esp.LocationProblem = "cannot open " + Esp.Disk + ": " + std::strerror (errno);
    return "";
  }

  // A short read counts as a failure. The reader borrows the Disk descriptor, so it must not be
  // used after the close below.
  DiskReader  Read = [Disk](uint64_t Offset, size_t Count, Bytes &Out) {
    Out.resize (Count);
    ssize_t  Got = pread (Disk, Out.data (), Count, off_t (Offset));

    return Got == ssize_t (Count);
  };

  Esp.Location = FindPartition (Read, BlockSize, Esp.Partition, Esp.LocationProblem);
  close (Disk);
  return "";
}

}  // namespace

// Stops at Limit without an error, so a longer file is cut and still gives 0. If opening fails,
// Out is untouched; if a later read fails, Out keeps what came before it.
int
ReadWholeFile (const std::string &Path, Bytes &Out, size_t Limit)
{
  int  Descriptor = open (Path.c_str (), O_RDONLY | O_CLOEXEC);

  if (Descriptor < 0) {
    return errno;
  }

  Out.clear ();
  uint8_t  Chunk[65536];
  int      Error = 0;

  while (Out.size () < Limit) {
    ssize_t  Count = read (Descriptor, Chunk, std::min (sizeof (Chunk), Limit - Out.size ()));

    // The handlers are installed without SA_RESTART, so a signal can interrupt a read that has
    // lost nothing; it is simply repeated.
    if (Count < 0 && errno == EINTR) {
      continue;
    }

    if (Count <= 0) {
      Error = (Count < 0) ? errno : 0;
      break;
    }

    Out.insert (Out.end (), Chunk, Chunk + Count);
  }

  close (Descriptor);
  return Error;
}

std::string
PlatformProblem ()
{
  std::string  Bridge = SystemPath (LPC_BRIDGE);
  std::string  Vendor = ReadTrimmed (Bridge + "/vendor");
  std::string  Class  = ReadTrimmed (Bridge + "/class");
  Bytes        Config;

  if (Vendor.empty ()) {
    return "no PCI device at 0000:00:1f.0";
  }

  // Only the first six characters of the class are compared, so "0x060100" passes whatever its
  // last two digits are.
  if (Vendor != "0x8086" || Class.compare (0, 6, "0x0601") != 0) {
    return "0000:00:1f.0 is " + Vendor + " class " + Class + ", not Intel's LPC bridge (0x8086, class 0x0601)";
  }

  uint32_t  Rcba;

  // The kernel shows an unprivileged reader only the first 64 bytes of config space, which do not
  // reach offset 0xF0.
  if (ReadWholeFile (Bridge + "/config", Config, 4096) != 0 || !ByteReader (Config).Read32 (RCBA_OFFSET, Rcba)) {
    return "cannot read the root complex base address of 0000:00:1f.0";
  }

  // Bits 1 to 13 are ignored. 0xFED1C001 passes, while 0xFED1C000 has the right base but is
  // refused because its enable bit is clear.
  if ((Rcba & RCBA_MASK) != (RCBA_EXPECTED | 1)) {
    return "the root complex base address of 0000:00:1f.0 is " + Hex32 (Rcba) + ", not " + Hex32 (RCBA_EXPECTED) + " enabled";
  }

  return "";
}

int
ReadCmos (uint8_t Index, uint8_t &Value)
{
  // Stays ENOENT if neither source opens, since a failed open goes on to the next source without
  // recording its errno.
  int  Error = ENOENT;

  for (const char *Source : { CMOS_NVMEM, CMOS_NVRAM }) {
    int  Descriptor = open (SystemPath (Source).c_str (), O_RDONLY | O_CLOEXEC);

    if (Descriptor < 0) {
      continue;
    }

    // Offset 0 of either device is CMOS byte 14, so index 80 is read at offset 66. An index below
    // 14 makes the offset negative, which pread refuses.
    ssize_t  Got = pread (Descriptor, &Value, 1, Index - CMOS_NVMEM_FIRST);

    // A read of zero bytes sets no errno, so EIO stands in for it; otherwise a stale value could
    // be returned.
    Error = (Got == 1) ? 0 : (Got < 0) ? errno : EIO;
    close (Descriptor);
    if (Error == 0) {
      return 0;
    }
  }

  return Error;
}

// Asks without opening the device. access goes by the real user id, not the effective one.
int
CmosWritable ()
{
  return (access (SystemPath (CMOS_NVMEM).c_str (), W_OK) == 0) ? 0 : errno;
}

int
WriteCmos (uint8_t Index, uint8_t Value)
{
  int  Descriptor = open (SystemPath (CMOS_NVMEM).c_str (), O_WRONLY | O_CLOEXEC);

  if (Descriptor < 0) {
    return errno;
  }

  // Uses the same shift by 14 as ReadCmos, so that both address the same byte.
  ssize_t  Put   = pwrite (Descriptor, &Value, 1, Index - CMOS_NVMEM_FIRST);
  int      Error = (Put == 1) ? 0 : (Put < 0) ? errno : EIO;

  close (Descriptor);
  return Error;
}

int
ReadMounts (std::vector<Mount> &Mounts)
{
  Bytes  Text;
  // No size limit, because files in /proc report a size of 0 and a cut table could hide a mount.
  // Mounts is filled even on an error, so callers must check the result first.
  int    Error = ReadWholeFile (SystemPath ("/proc/mounts"), Text, SIZE_MAX);

  Mounts = ParseMounts (std::string (Text.begin (), Text.end ()));
  return Error;
}

std::string
FindEsp (const std::optional<std::string> &Given, EspLocation &Esp)
{
  std::vector<Mount>  Mounts;

  if (int Error = ReadMounts (Mounts)) {
    return std::string ("cannot read /proc/mounts (") + std::strerror (Error) + ")";
  }

  if (Given) {
    char  Normal[PATH_MAX];

    // An empty argument never reaches realpath, so errno would say nothing about it and ENOENT is
    // given instead.
    if (Given->empty () || realpath (SystemPath (*Given).c_str (), Normal) == nullptr) {
      return "'" + *Given + "' does not exist (" + std::strerror (Given->empty () ? ENOENT : errno) + ")";
    }

    // The resolved path is looked up, so a link or a trailing slash in what was typed does not
    // matter.
    std::string           Path  = SystemName (Normal);
    std::optional<Mount>  Found = MountAt (Mounts, Path);

    if (!Found || Found->Type != "vfat") {
      return *Given + " is not an EFI system partition: " + (!Found ? std::string ("not a mount point") : "a " + Found->Type + " mount, not vfat");
    }

    return Locate (Path, Found->Device, Esp);
  }

  // A guessed directory must also hold an EFI folder, which one named by the user need not. The
  // first match wins, so /boot is used only when the other two do not fit.
  for (const char *Candidate : { "/boot/efi", "/efi", "/boot" }) {
    std::optional<Mount>  Found = MountAt (Mounts, Candidate);

    if (Found && Found->Type == "vfat" &&
        (IsDirectory (SystemPath (std::string (Candidate) + "/EFI")) || IsDirectory (SystemPath (std::string (Candidate) + "/efi")))) {
      return Locate (Candidate, Found->Device, Esp);
    }
  }

  return "no EFI system partition found at /boot/efi, /efi or /boot; name it with --esp DIR";
}

void
HoldSignals ()
{
  struct sigaction  Action = {};

  Action.sa_handler = CatchSignal;     // no SA_RESTART: a wait it interrupts ends
  sigemptyset (&Action.sa_mask);
  // SIGALRM gets the handler but is not in HeldSet. Without a handler the alarm that limits the
  // lock wait would end the process.
  for (int Each : { SIGTERM, SIGINT, SIGHUP, SIGALRM }) {
    sigaction (Each, &Action, nullptr);
  }

  sigset_t  Held = HeldSet ();

  sigprocmask (SIG_BLOCK, &Held, nullptr);
}

// The zero timeout turns sigtimedwait into a poll. It removes the signal it returns, so each one
// is reported once, and it relies on the signals being blocked by HoldSignals.
int
TakePendingSignal ()
{
  sigset_t         Held = HeldSet ();
  struct timespec  Now  = {};
  int              Signal = sigtimedwait (&Held, nullptr, &Now);

  return (Signal > 0) ? Signal : 0;
}

const char *
SignalName (int Signal)
{
  switch (Signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

namespace {

// The lock file, in the first lock directory that takes it: its descriptor
// in Descriptor, or why there is none.
std::string
OpenLockFile (int &Descriptor)
{
  std::string  Why;

  for (const char *Directory : LOCK_DIRECTORIES) {
    std::string  Folder = SystemPath (Directory);

    // The result is ignored: the directory usually exists, and if it is really unusable the open
    // below fails and gives the reason.
    mkdir (Folder.c_str (), 0755);
    // O_NOFOLLOW refuses a link planted under the lock's name, and O_CLOEXEC keeps started
    // programs from inheriting the descriptor and with it the lock.
    Descriptor = open ((Folder + "/" + LOCK_NAME).c_str (), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Descriptor >= 0) {
      return "";
    }

    Why = std::string ("cannot open the lock file in ") + Directory + " (" + std::strerror (errno) + ")";
  }

  // Only the reason from the last directory tried is reported.
  return Why;
}

// Waits for another run's lock with the interrupting signals let in and an
// alarm for the limit. 0 when locked, else the errno of flock.
int
WaitForLock (int Descriptor, int Operation)
{
  sigset_t  Waiting;

  sigemptyset (&Waiting);
  for (int Each : { SIGTERM, SIGINT, SIGHUP, SIGALRM }) {
    sigaddset (&Waiting, Each);
  }

  alarm (LOCK_SECONDS);
  // Must be set before the signals are unblocked: one already pending is delivered before
  // sigprocmask returns, and the handler would then not jump.
  mWaitingForLock = 1;
  sigprocmask (SIG_UNBLOCK, &Waiting, nullptr);
  int  Error = (flock (Descriptor, Operation) == 0) ? 0 : errno;

  // Signals are blocked before the flag is cleared. One that lands after flock succeeded but
  // before this line still jumps, and the wait then counts as interrupted.
  sigprocmask (SIG_BLOCK, &Waiting, nullptr);
  mWaitingForLock = 0;
  alarm (0);
  return Error;
}

// The wait, from which a signal jumps back here wherever it stands, so that
// none is lost between letting signals in and blocking in flock. What it
// needs is in mWait, not on the stack the jump leaves. 0 when locked, EINTR
// when a signal (the alarm included) ended it, else the errno of flock.
struct {
  int  Descriptor;
  int  Operation;
} mWait;

int
WaitOrJump ()
{
  // sigsetjmp is called here because this frame outlives the call to WaitForLock; jumping into a
  // function that has returned is undefined. It gives 0 at first and 1 after a jump.
  if (sigsetjmp (mLockWait, 1) != 0) {
    mWaitingForLock = 0;      // the mask is back as it was at sigsetjmp: held
    alarm (0);
    return EINTR;
  }

  return WaitForLock (mWait.Descriptor, mWait.Operation);
}

}  // namespace

std::string
TakeLock (LockKind Kind, LockWait &Wait)
{
  int          Descriptor = -1;
  int          Operation  = (Kind == LockKind::Shared) ? LOCK_SH : LOCK_EX;
  std::string  Why        = OpenLockFile (Descriptor);

  Wait = LockWait ();
  if (!Why.empty ()) {
    return Why;
  }

  // Held by another run: a signal that came before the wait ends it now.
  int  Error = 0;

  // A free lock is taken at once, without touching signals. Any failure leads to the wait, where
  // the blocking flock reports an errno other than contention.
  if (flock (Descriptor, Operation | LOCK_NB) != 0) {
    // Forgets signals caught earlier, so that the SIGALRM test below speaks of this wait only.
    gCaughtSignal = 0;
    Wait.Signal   = TakePendingSignal ();
    mWait         = { Descriptor, Operation };
    Error         = (Wait.Signal != 0) ? EINTR : WaitOrJump ();
  }

  if (Error == 0) {
    // The lock lasts while this descriptor is open, and it is the caller's from here on.
    Wait.Descriptor = Descriptor;
    return "";
  }

  // Closing also releases a lock that flock obtained just before a signal jumped out of the wait.
  close (Descriptor);
  if (Error != EINTR) {
    return std::string ("cannot take the lock (") + std::strerror (Error) + ")";
  }

  if (Wait.Signal == 0 && gCaughtSignal == SIGALRM) {
    Wait.TimedOut = true;
    return "another run of update-backup-bios-flag has held the lock for a minute";
  }

  Wait.Signal = (Wait.Signal != 0) ? Wait.Signal : int (gCaughtSignal);
  return "interrupted while waiting for the lock";
}

void
RecordSetBoot ()
{
  std::string  Boot = ReadTrimmed (SystemPath (BOOT_ID));
  std::string  Record = SystemPath (SET_BOOT);
  int          Descriptor = open (Record.c_str (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);

  if (Descriptor < 0) {
    return;      // then status cannot tell, and says nothing of it
  }

  // A partly written id is removed, so that no broken record stays behind.
  if (write (Descriptor, Boot.data (), Boot.size ()) != ssize_t (Boot.size ())) {
    unlink (Record.c_str ());
  }

  close (Descriptor);
}

bool
SetInThisBoot ()
{
  std::string  Boot = ReadTrimmed (SystemPath (BOOT_ID));

  // Without the empty test, a missing boot id and a missing record would both read as "" and count
  // as equal.
  return !Boot.empty () && ReadTrimmed (SystemPath (SET_BOOT)) == Boot;
}

std::string
Reboot ()
{
  // reboot(8) gets the signals this process holds back.
  posix_spawnattr_t  Attributes;
  sigset_t           None;
  pid_t              Child;
  char               Name[] = "reboot";
  char               *Arguments[] = { Name, nullptr };

  sigemptyset (&None);
  posix_spawnattr_init (&Attributes);
  posix_spawnattr_setsigmask (&Attributes, &None);
  posix_spawnattr_setflags (&Attributes, POSIX_SPAWN_SETSIGMASK);
  // posix_spawnp searches PATH and returns the error number itself, so errno is not consulted.
  int  Error = posix_spawnp (&Child, Name, nullptr, &Attributes, Arguments, environ);

  posix_spawnattr_destroy (&Attributes);
  if (Error != 0) {
    return std::string ("cannot start reboot: ") + std::strerror (Error);
  }

  int  Status;

  // A caught signal can interrupt the wait; giving up then would leave the child's outcome
  // unknown.
  while (waitpid (Child, &Status, 0) < 0) {
    if (errno != EINTR) {
      return std::string ("cannot wait for reboot: ") + std::strerror (errno);
    }
  }

  if (WIFEXITED (Status) && WEXITSTATUS (Status) == 0) {
    return "";
  }

  return WIFEXITED (Status) ? "reboot exited " + std::to_string (WEXITSTATUS (Status))
                            : "reboot ended by signal " + std::to_string (WTERMSIG (Status));
}

std::string
ProgramDirectory (const char *Invoked)
{
  char         Path[PATH_MAX];
  // readlink adds no terminating zero, so the text is built from Length.
  ssize_t      Length = readlink ("/proc/self/exe", Path, sizeof (Path) - 1);
  std::string  Program;

  // Without /proc, the path it was started by, if that names a file.
  if (Length > 0) {
    Program.assign (Path, size_t (Length));
  } else if (std::strchr (Invoked, '/') != nullptr && realpath (Invoked, Path) != nullptr) {
    Program = Path;
  } else {
    // A bare name was found through PATH, and that search is not repeated here.
    return ".";
  }

  // "/usr/bin/tool" gives "/usr/bin", without a trailing slash.
  return Program.substr (0, Program.find_last_of ('/'));
}
