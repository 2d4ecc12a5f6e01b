// Reads the built image's PE/COFF headers and checks what a UEFI loader and a
// careful reviewer rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint16_t  kMachineX64           = 0x8664;
constexpr uint16_t  kPe32PlusMagic        = 0x20B;
constexpr uint16_t  kSubsystemEfiApp      = 10;
constexpr uint16_t  kRelocsStripped       = 0x0001;
constexpr uint16_t  kDynamicBase          = 0x0040;
constexpr uint16_t  kNxCompat             = 0x0100;
constexpr uint32_t  kMemExecute           = 0x20000000;
constexpr uint32_t  kMemWrite             = 0x80000000;
constexpr size_t    kImportDirectory      = 1;
constexpr size_t    kBaseRelocDirectory   = 5;
constexpr uint16_t  kRelocAbsolute        = 0;    // padding entry
constexpr uint16_t  kRelocDir64           = 10;
constexpr size_t    kImageSizeBudget      = 6 * 1024;

struct Section {
  std::string  Name;
  uint32_t     VirtualSize, VirtualAddress, RawSize, RawOffset, Characteristics;
};

class PeImage : public ::testing::Test {
protected:
  std::vector<uint8_t>  Bytes;
  size_t                Coff = 0, Optional = 0;
  std::vector<Section>  Sections;

  template <typename T>
  T At (size_t Offset) const
  {
    T  Value{};
    if (Offset + sizeof (T) <= Bytes.size ()) {
      std::memcpy (&Value, &Bytes[Offset], sizeof (T));
    } else {
      ADD_FAILURE () << "read past the end of the image at " << Offset;
    }
    return Value;
  }

  uint32_t DirectoryRva (size_t Index) const { return At<uint32_t>(Optional + 112 + Index * 8); }
  uint32_t DirectorySize (size_t Index) const { return At<uint32_t>(Optional + 116 + Index * 8); }
  uint32_t SizeOfImage () const { return At<uint32_t>(Optional + 56); }

  // File offset of an RVA, through the section that holds it.
  size_t FileOffset (uint32_t Rva) const
  {
    for (const Section &Entry : Sections) {
      if (Rva >= Entry.VirtualAddress && Rva < Entry.VirtualAddress + Entry.RawSize) {
        return Entry.RawOffset + (Rva - Entry.VirtualAddress);
      }
    }
    ADD_FAILURE () << "RVA " << Rva << " is in no section's file data";
    return 0;
  }

  void SetUp () override
  {
    // The built image, or any other file named by UEFI_IMAGE.
    const char     *Path = std::getenv ("UEFI_IMAGE") != nullptr ? std::getenv ("UEFI_IMAGE") : UEFI_IMAGE_PATH;
    std::ifstream  File (Path, std::ios::binary);
    ASSERT_TRUE (File) << "no image at " << Path << " (make image builds it)";
    Bytes.assign (std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());

    ASSERT_GT (Bytes.size (), 0x40u);
    ASSERT_EQ (At<uint16_t>(0), 0x5A4D) << "MZ";
    size_t  Pe = At<uint32_t>(0x3C);
    ASSERT_EQ (At<uint32_t>(Pe), 0x00004550u) << "PE\\0\\0";
    Coff     = Pe + 4;
    Optional = Coff + 20;

    size_t  First = Optional + At<uint16_t>(Coff + 16);
    for (unsigned Index = 0; Index < At<uint16_t>(Coff + 2); Index++) {
      size_t   Header = First + Index * 40;
      Section  Entry;
      Entry.Name.assign (reinterpret_cast<const char *>(&Bytes.at (Header)), strnlen (reinterpret_cast<const char *>(&Bytes.at (Header)), 8));
      Entry.VirtualSize     = At<uint32_t>(Header + 8);
      Entry.VirtualAddress  = At<uint32_t>(Header + 12);
      Entry.RawSize         = At<uint32_t>(Header + 16);
      Entry.RawOffset       = At<uint32_t>(Header + 20);
      Entry.Characteristics = At<uint32_t>(Header + 36);
      Sections.push_back (Entry);
    }
  }
};

TEST_F (PeImage, IsX64EfiApplication)
{
  EXPECT_EQ (At<uint16_t>(Coff), kMachineX64);
  EXPECT_EQ (At<uint16_t>(Optional), kPe32PlusMagic);
  EXPECT_EQ (At<uint16_t>(Optional + 68), kSubsystemEfiApp);
  EXPECT_EQ (At<uint32_t>(Optional + 32), 0x1000u) << "section alignment";

  uint32_t  Entry = At<uint32_t>(Optional + 16);
  bool      InCode = false;
  for (const Section &Item : Sections) {
    InCode |= Entry >= Item.VirtualAddress && Entry < Item.VirtualAddress + Item.VirtualSize && (Item.Characteristics & kMemExecute);
  }
  EXPECT_TRUE (InCode) << "entry point outside executable code";
}

TEST_F (PeImage, IsRelocatableWithRelocationsInsideTheImage)
{
  EXPECT_EQ (At<uint16_t>(Coff + 18) & kRelocsStripped, 0) << "relocations stripped";
  EXPECT_NE (At<uint16_t>(Optional + 70) & kDynamicBase, 0) << "DYNAMIC_BASE";

  // Walk every base relocation block; each entry must patch a 64-bit
  // address that lies wholly inside the loaded image.
  std::set<uint32_t>  Patched;
  uint32_t            Rva  = DirectoryRva (kBaseRelocDirectory);
  uint32_t            Size = DirectorySize (kBaseRelocDirectory);
  for (uint32_t Done = 0; Done < Size; ) {
    size_t    Block     = FileOffset (Rva + Done);
    uint32_t  Page      = At<uint32_t>(Block);
    uint32_t  BlockSize = At<uint32_t>(Block + 4);
    ASSERT_GE (BlockSize, 8u);
    for (uint32_t Entry = 8; Entry < BlockSize; Entry += 2) {
      uint16_t  Value = At<uint16_t>(Block + Entry);
      uint16_t  Type  = Value >> 12;
      EXPECT_TRUE (Type == kRelocDir64 || Type == kRelocAbsolute) << "relocation type " << Type;
      if (Type == kRelocDir64) {
        EXPECT_LE (Page + (Value & 0xFFF) + 8u, SizeOfImage ());
        Patched.insert (Page + (Value & 0xFFF));
      }
    }
    Done += BlockSize;
  }

  // The other way round: every data word that holds an address inside the
  // image (as linked) must have its relocation, or the image breaks when
  // the firmware loads it elsewhere.
  uint64_t  ImageBase = At<uint64_t>(Optional + 24);
  for (const Section &Entry : Sections) {
    if ((Entry.Characteristics & kMemExecute) != 0) {
      continue;
    }
    for (uint32_t Offset = 0; Offset + 8 <= std::min (Entry.RawSize, Entry.VirtualSize); Offset += 8) {
      uint64_t  Word = At<uint64_t>(Entry.RawOffset + Offset);
      if (Word >= ImageBase && Word < ImageBase + SizeOfImage ()) {
        EXPECT_EQ (Patched.count (Entry.VirtualAddress + Offset), 1u)
          << Entry.Name << "+" << Offset << " holds an image address with no relocation";
      }
    }
  }
}

TEST_F (PeImage, HasNoImportsAndNoWritableCode)
{
  EXPECT_EQ (DirectorySize (kImportDirectory), 0u) << "import table";
  EXPECT_NE (At<uint16_t>(Optional + 70) & kNxCompat, 0) << "NX_COMPAT";
  for (const Section &Entry : Sections) {
    EXPECT_FALSE ((Entry.Characteristics & kMemWrite) && (Entry.Characteristics & kMemExecute))
      << Entry.Name << " is writable and executable";
  }
}

// Growth past the budget should be a conscious decision, made here. A
// signature appended by signing is not counted.
TEST_F (PeImage, StaysWithinSizeBudget)
{
  size_t  End = 0;
  for (const Section &Entry : Sections) {
    End = std::max<size_t>(End, Entry.RawOffset + Entry.RawSize);
  }
  EXPECT_LE (End, kImageSizeBudget);
}

}  // namespace
