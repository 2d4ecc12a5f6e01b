/*
 * Searches an image's bytes for the marker text and checks what follows it; a separate function
 * judges a version by its leading number.
 */
#include "ShimVersion.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr size_t  LONGEST_VERSION = 32;

}  // namespace

std::optional<std::string>
ShimVersion (const Bytes &Image)
{
  static const std::string  Marker = "$Version: ";

  auto  Start = std::search (Image.begin (), Image.end (), Marker.begin (), Marker.end ());

  if (Start == Image.end ()) {
    return std::nullopt;
  }

  Start += Marker.size ();
  // Digits and dots up to the space before "$", the first a digit.
  auto  End = std::find (Start, Image.end (), uint8_t (' '));

  // If the marker ends the image, End equals Image.end () too, and this first test stops *Start
  // from being read.
  if (End == Image.end () || End == Start || size_t (End - Start) > LONGEST_VERSION || !std::isdigit (*Start) ||
      !std::all_of (Start, End, [](uint8_t Byte) { return std::isdigit (Byte) || Byte == '.'; })) {
    return std::nullopt;
  }

  return std::string (Start, End);
}

bool
ShimLoadsForItsSecondStage (const std::string &Version)
{
  size_t  Major = 0;

  // "16.1" gives 1, then 16, and stops at the dot; the 1000 bound prevents overflow.
  for (size_t Index = 0; Index < Version.size () && std::isdigit (static_cast<unsigned char> (Version[Index])) && Major < 1000; Index++) {
    Major = Major * 10 + size_t (Version[Index] - '0');
  }

  return Major >= 16;
}
