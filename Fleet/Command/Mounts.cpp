#include "Mounts.h"

#include <sstream>

namespace {

bool
IsOctal (char Character)
{
  return Character >= '0' && Character <= '7';
}

std::string
Unescaped (const std::string &Field)
{
  std::string  Out;

  for (size_t Index = 0; Index < Field.size (); Index++) {
    if (Field[Index] == '\\' && Index + 3 < Field.size () && IsOctal (Field[Index + 1]) && IsOctal (Field[Index + 2]) && IsOctal (Field[Index + 3])) {
      Out += static_cast<char> (((Field[Index + 1] - '0') << 6) | ((Field[Index + 2] - '0') << 3) | (Field[Index + 3] - '0'));
      Index += 3;
    } else {
      Out += Field[Index];
    }
  }

  return Out;
}

}  // namespace

std::vector<Mount>
ParseMounts (const std::string &Text)
{
  std::vector<Mount>  Mounts;
  std::istringstream  Lines (Text);
  std::string         Line;

  while (std::getline (Lines, Line)) {
    std::istringstream  Fields (Line);
    Mount               Entry;

    if (Fields >> Entry.Device >> Entry.Path >> Entry.Type) {
      Mounts.push_back ({ Unescaped (Entry.Device), Unescaped (Entry.Path), Unescaped (Entry.Type) });
    }
  }

  return Mounts;
}

const Mount *
MountAt (const std::vector<Mount> &Mounts, const std::string &Path)
{
  const Mount  *Found = nullptr;

  for (const Mount &Entry : Mounts) {
    if (Entry.Path == Path) {
      Found = &Entry;
    }
  }

  return Found;
}
