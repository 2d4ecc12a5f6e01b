// Checks the built image (or the file named by UEFI_IMAGE) as a UEFI loader
// and a careful reviewer see it. The loader refuses anything that is not a
// relocatable PE32+ x64 EFI application with its entry point in code, no
// imports, no section both writable and executable and every relocation
// inside the image; these tests add what a loader would accept but we do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Emulator/PeFile.h"

namespace {

constexpr uint16_t  kRelocsStripped  = 0x0001;
constexpr uint16_t  kDynamicBase     = 0x0040;
constexpr uint16_t  kNxCompat        = 0x0100;

// The file's size budget: UEFI_IMAGE_SIZE_BUDGET bytes, or the tool's.
size_t
ImageSizeBudget ()
{
  const char  *Budget = std::getenv ("UEFI_IMAGE_SIZE_BUDGET");
  return Budget != nullptr ? std::strtoul (Budget, nullptr, 0) : 6 * 1024;
}

class PeImage : public ::testing::Test {
protected:
  PeFile  File;

  void SetUp () override
  {
    const char   *Path = std::getenv ("UEFI_IMAGE") != nullptr ? std::getenv ("UEFI_IMAGE") : UEFI_IMAGE_PATH;
    std::string  Error;
    ASSERT_TRUE (LoadPeFile (Path, File, Error)) << Path << ": " << Error << " (make image builds it)";
  }
};

TEST_F (PeImage, SectionsArePageAligned)
{
  EXPECT_EQ (File.SectionAlignment, 0x1000u);
}

TEST_F (PeImage, IsRelocatableAndNotExecutableWhereItHoldsData)
{
  EXPECT_EQ (File.Characteristics & kRelocsStripped, 0) << "relocations stripped";
  EXPECT_NE (File.DllCharacteristics & kDynamicBase, 0) << "DYNAMIC_BASE";
  EXPECT_NE (File.DllCharacteristics & kNxCompat, 0) << "NX_COMPAT";
}

// Every data word that holds an address inside the image (as linked) must
// have its relocation, or the image breaks when the firmware loads it
// elsewhere.
TEST_F (PeImage, EveryImageAddressInDataHasARelocation)
{
  const std::set<uint32_t>  Patched (File.Relocations.begin (), File.Relocations.end ());

  for (const PeSection &Section : File.Sections) {
    if (Section.Executable) {
      continue;
    }
    for (uint32_t Offset = 0; Offset + 8 <= std::min (Section.RawSize, Section.VirtualSize); Offset += 8) {
      uint64_t  Word = 0;
      std::memcpy (&Word, &File.Bytes[Section.RawOffset + Offset], sizeof (Word));
      if (Word >= File.PreferredBase && Word < File.PreferredBase + File.SizeOfImage) {
        EXPECT_EQ (Patched.count (Section.VirtualAddress + Offset), 1u)
          << Section.Name << "+" << Offset << " holds an image address with no relocation";
      }
    }
  }
}

// Shim, and loaders built like it, refuse a section whose file data would
// start inside the headers, even one with no file data at all (offset 0);
// the PE format and OVMF allow it.
TEST_F (PeImage, NoSectionPointsIntoTheHeaders)
{
  for (const PeSection &Section : File.Sections) {
    EXPECT_GE (Section.RawOffset, File.SizeOfHeaders) << Section.Name << " starts inside the headers";
  }
}

// Shim, in secure mode, refuses a second stage without SBAT data: a .sbat
// section of CSV lines, six fields each, the format's own line first. Its
// bytes end at the text (the rest of the file data is padding).
TEST_F (PeImage, CarriesTheSbatDataShimAsksFor)
{
  const auto  Sbat = std::find_if (File.Sections.begin (), File.Sections.end (),
                                   [] (const PeSection &Section) { return Section.Name == ".sbat"; });
  ASSERT_NE (Sbat, File.Sections.end ()) << "no .sbat section";
  EXPECT_FALSE (Sbat->Writable || Sbat->Executable);
  ASSERT_LE (Sbat->VirtualSize, Sbat->RawSize);
  std::string  Text (reinterpret_cast<const char *>(&File.Bytes[Sbat->RawOffset]), Sbat->VirtualSize);
  Text = Text.substr (0, Text.find ('\0'));
  EXPECT_EQ (Text.rfind ("sbat,1,SBAT Version,sbat,1,", 0), 0u) << Text;
  ASSERT_FALSE (Text.empty ());
  EXPECT_EQ (Text.back (), '\n');
  size_t  Lines = 0;
  for (size_t Start = 0; Start < Text.size (); Start = Text.find ('\n', Start) + 1, Lines++) {
    const std::string  Line = Text.substr (Start, Text.find ('\n', Start) - Start);
    EXPECT_EQ (std::count (Line.begin (), Line.end (), ','), 5) << Line;
  }
  EXPECT_GE (Lines, 2u) << "no line of this project's own";
}

// Growth past the budget should be a conscious decision, made here. A
// signature appended by signing is not counted.
TEST_F (PeImage, StaysWithinSizeBudget)
{
  size_t  End = 0;
  for (const PeSection &Section : File.Sections) {
    End = std::max<size_t>(End, Section.RawOffset + Section.RawSize);
  }
  EXPECT_LE (End, ImageSizeBudget ());
}

}  // namespace
