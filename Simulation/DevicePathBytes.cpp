/*
 * Copies a device path out of memory reachable only through a read callback, and turns such a copy
 * into readable text. Both check each node's length before stepping over it.
 */
#include "DevicePathBytes.h"

#include <cstdio>

namespace DevicePathBytes {

Bytes
ReadPath (const std::function<bool (uint64_t Address, void *Buffer, size_t Size)> &Read, uint64_t Address, size_t MaxBytes)
{
  Bytes  Path;

  // The size of the copy doubles as the offset of the next node to read.
  while (Path.size () + 4 <= MaxBytes) {
    uint8_t  Header[4];
    if (!Read (Address + Path.size (), Header, sizeof (Header))) {
      return {};
    }
    const size_t  Length = Header[2] | size_t (Header[3]) << 8;
    if (Length < 4 || Path.size () + Length > MaxBytes) {
      return {};
    }
    const size_t  Start = Path.size ();
    Path.resize (Start + Length);
    if (!Read (Address + Start, &Path[Start], Length)) {
      return {};
    }
    // Only the end of the entire path stops the copy, and that node is kept in the result.
    if (Header[0] == END_DEVICE_PATH_TYPE && Header[1] == END_ENTIRE_DEVICE_PATH) {
      return Path;
    }
  }

  return {};
}

std::string
Describe (const Bytes &Path)
{
  std::string  Text;

  for (size_t At = 0; At + 4 <= Path.size ();) {
    const size_t  Length = Path[At + 2] | size_t (Path[At + 3]) << 8;
    if (Length < 4 || At + Length > Path.size ()) {
      return Text + "<malformed>";
    }
    if (Path[At] == MEDIA_DEVICE_PATH && Path[At + 1] == MEDIA_FILEPATH_DP) {
      Text += "/File(";
      for (size_t Index = At + 4; Index + 1 < At + Length && (Path[Index] | Path[Index + 1]) != 0; Index += 2) {
        const unsigned  Character = Path[Index] | unsigned (Path[Index + 1]) << 8;
        char            Shown[8];
        std::snprintf (Shown, sizeof (Shown), Character >= 0x20 && Character < 0x7F ? "%c" : "\\u%04X", Character);
        Text += Shown;
      }
      Text += ")";
    } else if (Path[At] != END_DEVICE_PATH_TYPE) {
      char  Shown[32];
      std::snprintf (Shown, sizeof (Shown), "/Node(%u,%u)", Path[At], Path[At + 1]);
      Text += Shown;
    }
    At += Length;
  }

  // End nodes add no text, so a path with nothing else shows as "/".
  return Text.empty () ? "/" : Text;
}

}  // namespace DevicePathBytes
