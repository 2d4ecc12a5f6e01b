/*
 * Splits mount table text into lines and fields and looks mounts up by path. Fields are separated
 * while still escaped and decoded only afterwards, so an escaped space cannot split a path.
 */
#include "Mounts.h"

#include <algorithm>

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
    // A backslash without three octal digits after it is kept as it is; the length test comes
    // first so that the digits exist.
    if (Field[Index] == '\\' && Index + 3 < Field.size () && IsOctal (Field[Index + 1]) && IsOctal (Field[Index + 2]) && IsOctal (Field[Index + 3])) {
      // Each digit gives three bits: \040 is 0 + 4 * 8 + 0 = 32, a space.
      Out += static_cast<char> (((Field[Index + 1] - '0') << 6) | ((Field[Index + 2] - '0') << 3) | (Field[Index + 3] - '0'));
      // The loop's own increment passes the backslash, and decoded characters are not scanned
      // again.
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
  size_t              Start = 0;

  while (Start < Text.size ()) {
    size_t       End = Text.find ('\n', Start);
    std::string  Line = Text.substr (Start, (End == std::string::npos) ? std::string::npos : End - Start);
    std::string  Fields[3];
    size_t       Cursor = 0;

    // Moved on before the fields are read; a last line without a newline ends the loop.
    Start = (End == std::string::npos) ? Text.size () : End + 1;
    for (std::string &Field : Fields) {
      size_t  First = Line.find_first_not_of (" \t", Cursor);
      size_t  Last  = (First == std::string::npos) ? std::string::npos : Line.find_first_of (" \t", First);

      if (First == std::string::npos) {
        break;
      }

      Field  = Line.substr (First, (Last == std::string::npos) ? std::string::npos : Last - First);
      Cursor = (Last == std::string::npos) ? Line.size () : Last;
    }

    // Fields fill in order, so a third one means all three are there; blank and shorter lines are
    // dropped.
    if (!Fields[2].empty ()) {
      Mounts.push_back ({ Unescaped (Fields[0]), Unescaped (Fields[1]), Unescaped (Fields[2]) });
    }
  }

  return Mounts;
}

std::optional<Mount>
MountAt (const std::vector<Mount> &Mounts, const std::string &Path)
{
  // Searched from the back because a later mount covers an earlier one at the same path.
  auto  Found = std::find_if (Mounts.rbegin (), Mounts.rend (), [&Path](const Mount &Entry) { return Entry.Path == Path; });

  return (Found == Mounts.rend ()) ? std::nullopt : std::optional<Mount> (*Found);
}
