/*
 * Converts between the bytes of a load option and its fields. ParseLoadOption finds where each
 * variable-length part ends before it copies any; BuildLoadOption writes the parts in the same
 * order.
 */
#include "LoadOption.h"

#include "DevicePath.h"

std::optional<LoadOption>
ParseLoadOption (const Bytes &Data)
{
  ByteReader  Reader (Data);
  LoadOption  Option;
  uint16_t    PathLength;

  if (!Reader.Read32 (0, Option.Attributes) || !Reader.Read16 (4, PathLength)) {
    return std::nullopt;
  }

  // The description runs to its first NUL character, which must be there.
  size_t    Offset = 6;
  uint16_t  Character;

  for (;;) {
    if (!Reader.Read16 (Offset, Character)) {
      return std::nullopt;
    }

    if (Character == 0) {
      break;
    }

    Offset += 2;
  }

  // Offset is at the NUL here. For a description of two characters it is 10, so bytes 6 to 9 are
  // copied and the path list starts at 12.
  Option.Description.assign (Data.begin () + 6, Data.begin () + Offset);
  Offset += 2;
  if (PathLength == 0 || !Reader.Has (Offset, PathLength)) {
    return std::nullopt;
  }

  // The list holds whole device paths and nothing after the last one's end.
  const uint8_t  *List = Data.data () + Offset;
  size_t         Walked = 0;

  // Each walk covers one device path, and the node lengths it adds up say where the next one
  // begins.
  while (Walked < PathLength) {
    size_t  Length = 0;
    bool    Ended  = WalkDevicePath (List + Walked, PathLength - Walked, [&](const DevicePathNode &Node) {
      Length += NODE_HEADER_LENGTH + Node.BodySize;
    });

    if (!Ended) {
      return std::nullopt;
    }

    Walked += Length;
  }

  Option.FilePathList.assign (List, List + PathLength);
  // Whatever follows the list is optional data, possibly nothing.
  Option.OptionalData.assign (List + PathLength, Data.data () + Data.size ());
  return Option;
}

Bytes
BuildLoadOption (uint32_t Attributes, const std::string &Description, const Bytes &FilePathList, const Bytes &OptionalData)
{
  Bytes  Option;

  AppendLe (Option, Attributes, 4);
  AppendLe (Option, FilePathList.size (), 2);
  // The parser needs the terminating NUL to find the path list.
  Bytes  Text = Ucs2 (Description, true);

  Option.insert (Option.end (), Text.begin (), Text.end ());
  Option.insert (Option.end (), FilePathList.begin (), FilePathList.end ());
  Option.insert (Option.end (), OptionalData.begin (), OptionalData.end ());
  return Option;
}
