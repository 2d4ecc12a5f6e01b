// The rest of the kernel's interfaces the command uses, each behind one
// function: sysfs (the LPC bridge, block devices), /proc/mounts, the RTC's
// nvmem device, the lock file and reboot.
#ifndef FLEET_SYSTEM_H_
#define FLEET_SYSTEM_H_

#include "DevicePath.h"
#include "Mounts.h"

#include <optional>
#include <string>
#include <vector>

// A whole file, at most Limit bytes; errno, or 0.
int ReadWholeFile (const std::string &Path, Bytes &Out, size_t Limit);

// Empty if this is the platform the tool is for, else what was found.
std::string PlatformProblem ();

// One CMOS byte through the kernel's RTC driver: the nvmem device, or
// /dev/nvram for reading when that is all there is.
constexpr const char  *CMOS_NVMEM = "/sys/bus/nvmem/devices/cmos_nvram0/nvmem";
constexpr const char  *CMOS_NVRAM = "/dev/nvram";
int ReadCmos (uint8_t Index, uint8_t &Value);     // errno (ENOENT: neither is there), or 0
int WriteCmos (uint8_t Index, uint8_t Value);      // through the nvmem device only
int CmosWritable ();                               // 0, or why the nvmem device cannot be written (errno)

// The EFI system partition as mounted here and as the firmware names it.
struct EspLocation {
  std::string                      Path;        // its mount point, normalised
  std::string                      Disk;        // /dev/sda
  uint32_t                         Partition = 0;
  std::optional<PartitionLocation> Location;    // nothing: the partition table could not be read
  std::string                      LocationProblem;
};

// /proc/mounts, whole whatever its size; errno, or 0.
int ReadMounts (std::vector<Mount> &Mounts);

// Given: --esp as typed, or nothing to look at /boot/efi, /efi and /boot.
// Why it is not a vfat mount of a partition, or empty.
std::string FindEsp (const std::optional<std::string> &Given, EspLocation &Esp);

// TERM, INT and HUP are held back from here on and taken at the points the
// caller chooses (between two changes), so that each change is whole and an
// interruption runs the undo. Whatever reason a signal came for, it is
// recorded here.
void HoldSignals ();
int TakePendingSignal ();      // the held signal, or 0
const char *SignalName (int Signal);

// One changing run at a time, and nothing read while one changes: blocks
// until the lock is free, a minute at most, or a held signal arrives (also
// one that came before). Why it has no lock, or empty.
enum class LockKind { Shared, Exclusive };
struct LockWait {
  int   Descriptor = -1;
  bool  TimedOut   = false;
  int   Signal     = 0;       // the one that ended the wait
};
std::string TakeLock (LockKind Kind, LockWait &Wait);

// The boot set wrote the flag in, kept where a reboot clears it (/run) and
// checked against the kernel's boot id, so that status can tell a set the
// firmware has yet to see.
void RecordSetBoot ();
bool SetInThisBoot ();

// Runs reboot(8); empty on success, else what went wrong.
std::string Reboot ();

// The directory the running program is in; Invoked is its argv[0].
std::string ProgramDirectory (const char *Invoked);

#endif
