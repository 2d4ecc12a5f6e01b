// /proc/mounts, as the kernel writes it: one mount a line, fields separated
// by spaces, and space, tab, newline and backslash inside a field written as
// three-digit octal escapes (\040).
#ifndef FLEET_MOUNTS_H_
#define FLEET_MOUNTS_H_

#include <optional>
#include <string>
#include <vector>

struct Mount {
  std::string  Device;
  std::string  Path;
  std::string  Type;
};

std::vector<Mount> ParseMounts (const std::string &Text);

// The last mount at Path (the one that is seen there), or nothing.
std::optional<Mount> MountAt (const std::vector<Mount> &Mounts, const std::string &Path);

#endif
