/*
 * Turns arbitrary bytes into a quoted JSON string. JsonString asks Utf8SequenceLength at each
 * position and copies a valid sequence whole, or escapes a single byte and tries again at the next
 * one.
 */
#include "Json.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at Text[Index], or 0.
size_t
Utf8SequenceLength (const std::string &Text, size_t Index)
{
  auto      Byte = [&Text](size_t At) { return static_cast<uint8_t> (Text[At]); };
  uint8_t   Lead = Byte (Index);
  size_t    Length;
  uint32_t  Point;

  // C0, C1 and F5 to FF fall through to 0, as no valid sequence starts with them.
  if (Lead < 0x80) {
    return 1;
  } else if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2, Point = Lead & 0x1F;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3, Point = Lead & 0x0F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4, Point = Lead & 0x07;
  } else {
    return 0;
  }

  if (Text.size () - Index < Length) {
    return 0;
  }

  for (size_t Offset = 1; Offset < Length; Offset++) {
    if ((Byte (Index + Offset) & 0xC0) != 0x80) {
      return 0;
    }

    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    Point = (Point << 6) | (Byte (Index + Offset) & 0x3F);
  }

  // Overlong forms, surrogates and points past Unicode are not UTF-8.
  static const uint32_t  Smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };

  if (Point < Smallest[Length] || (Point >= 0xD800 && Point <= 0xDFFF) || Point > 0x10FFFF) {
    return 0;
  }

  return Length;
}

std::string
Escaped (uint8_t Byte)
{
  char  Text[8];

  // Six characters and the NUL fit in Text.
  std::snprintf (Text, sizeof (Text), "\\u%04x", Byte);
  return Text;
}

}  // namespace

std::string
JsonString (const std::string &Text)
{
  std::string  Out = "\"";

  for (size_t Index = 0; Index < Text.size ();) {
    uint8_t  Byte   = static_cast<uint8_t> (Text[Index]);
    size_t   Length = Utf8SequenceLength (Text, Index);

    // Length is tested first, so the branches below see only valid sequences and always advance.
    if (Length == 0 || Byte < 0x20) {
      Out += Escaped (Byte);
      Index++;
    } else if (Byte == '"' || Byte == '\\') {
      Out += '\\';
      Out += static_cast<char> (Byte);
      Index++;
    } else {
      Out.append (Text, Index, Length);
      Index += Length;
    }
  }

  return Out + "\"";
}
