// The loader's layout of files it accepts, at their edges: what the parser
// lets through must be laid out without indexing outside either buffer
// (the sanitizer build checks every index).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Emulator/PeFile.h"

namespace {

// What the parser accepts: a section with no raw data may name any file
// offset, and an empty one may start where the image ends.
PeFile
FileWithEmptySections ()
{
  PeFile  File;
  File.PreferredBase    = 0x140000000;
  File.SectionAlignment = 0x1000;
  File.SizeOfImage      = 0x3000;
  File.Bytes.assign (0x400, 0);
  for (uint32_t Offset = 0; Offset < 0x10; Offset++) {
    File.Bytes[0x200 + Offset] = uint8_t (0xA0 + Offset);
  }
  File.Sections = {
    { ".text", 0x1000, 0x10, 0x200, 0x10, true, false, true },
    { ".bss", 0x2000, 0x1000, 0x7FFFFFF0, 0, true, true, false },     // no data, offset far past the file
    { ".empty", 0x3000, 0, 0x400, 0, true, false, false },           // nothing, at the image's end
  };
  File.Relocations = { 0x1008 };
  return File;
}

TEST (PeFileLayout, EmptySectionsAnywhereAreLaidOutAsZeros)
{
  const PeFile                File  = FileWithEmptySections ();
  const std::vector<uint8_t>  Image = File.Layout (File.PreferredBase + 0x10000);

  ASSERT_EQ (Image.size (), File.SizeOfImage);
  EXPECT_EQ (Image[0x1000], 0xA0);
  EXPECT_EQ (Image[0x1007], 0xA7);
  // The relocated word moved by the base difference.
  uint64_t  Word = 0;
  for (int Byte = 7; Byte >= 0; Byte--) {
    Word = (Word << 8) | Image[0x1008 + Byte];
  }
  EXPECT_EQ (Word, 0xAFAEADACABAAA9A8ull + 0x10000);
  for (uint32_t Offset = 0x2000; Offset < 0x3000; Offset++) {
    ASSERT_EQ (Image[Offset], 0) << Offset;
  }
}

}  // namespace
