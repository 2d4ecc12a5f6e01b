/*
 * Turns the bytes of a PE32+ file into a PeFile and builds the memory image it has at a chosen
 * base. Parsing runs through headers, sections, the import check and relocations, each step
 * relying on limits the earlier ones have enforced; the first failure writes one line to the error
 * string and returns false. Relocation blocks are read from a laid-out image, not from the file,
 * so sections and bytes must be in the PeFile before that last step. Layout then patches the
 * targets it collected.
 */
#include "PeFile.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr uint16_t  kDosMagic           = 0x5A4D;       // "MZ"
constexpr uint32_t  kPeSignature        = 0x00004550;   // "PE\0\0"
constexpr uint16_t  kMachineX64         = 0x8664;
constexpr uint16_t  kPe32PlusMagic      = 0x20B;
constexpr uint16_t  kSubsystemEfiApp    = 10;
constexpr uint32_t  kOptionalFixedSize  = 112;          // PE32+ optional header before the data directories
constexpr uint32_t  kSectionHeaderSize  = 40;
constexpr uint16_t  kMaxSections        = 96;
constexpr uint32_t  kMinSectionAlign    = 0x1000;       // each section gets pages of its own
constexpr uint32_t  kImportDirectory    = 1;
constexpr uint32_t  kBaseRelocDirectory = 5;
constexpr uint32_t  kMemExecute         = 0x20000000;
constexpr uint32_t  kMemRead            = 0x40000000;
constexpr uint32_t  kMemWrite           = 0x80000000;
constexpr uint16_t  kRelocAbsolute      = 0;
constexpr uint16_t  kRelocDir64         = 10;

// Bounds-checked reads at byte offsets. It holds a reference, so the vector must outlive the
// reader and keep its contents while reads go on.
class Reader {
public:
  explicit Reader (const std::vector<uint8_t> &Bytes) : mBytes (Bytes) {}

  // Subtracts instead of adding so that a huge offset cannot wrap: with 100 bytes, offset 96 and
  // size 8 compare 8 with 4 and fail.
  bool Has (uint64_t Offset, uint64_t Size) const { return Offset <= mBytes.size () && Size <= mBytes.size () - Offset; }

  // Past the end this yields zero and no error, so callers check with Has first wherever zero
  // could pass for real data. Copying with memcpy permits unaligned offsets; the value takes the
  // byte order of the host.
  template <typename T>
  T At (uint64_t Offset) const
  {
    T  Value{};
    if (Has (Offset, sizeof (T))) {
      std::memcpy (&Value, &mBytes[Offset], sizeof (T));
    }
    return Value;
  }

private:
  const std::vector<uint8_t>  &mBytes;
};

// Returns false so that a parser can report and leave in one statement. Numbers arrive widened to
// unsigned long long, so formats must use the ll length; text beyond 159 characters is cut.
bool
Fail (std::string &Error, const char *Format, unsigned long long First = 0, unsigned long long Second = 0)
{
  char  Line[160];

  std::snprintf (Line, sizeof (Line), Format, First, Second);
  Error = Line;
  return false;
}

// Clearing the lowest set bit leaves zero for 0x1000, but 0x1000 for 0x1800. Zero is refused
// separately, as it would pass that test.
bool
PowerOfTwo (uint32_t Value)
{
  return Value != 0 && (Value & (Value - 1)) == 0;
}

}  // namespace

// The end is exclusive: a section at 0x1000 of size 0x200 holds 0x1000 to 0x11FF. Subtracting
// after the first comparison avoids a 32-bit overflow. Null means the address lies in no section,
// as in the gaps between them.
const PeSection *
PeFile::SectionAt (uint32_t Rva) const
{
  for (const PeSection &Section : Sections) {
    if (Rva >= Section.VirtualAddress && Rva - Section.VirtualAddress < Section.VirtualSize) {
      return &Section;
    }
  }
  return nullptr;
}

// Does no range checks of its own: the copies rely on the limits in ParseSections, the patches on
// those in ParseRelocations. Bytes no section supplies stay zero.
std::vector<uint8_t>
PeFile::Layout (uint64_t Base) const
{
  std::vector<uint8_t>  Image (SizeOfImage, 0);

  // The smaller size wins: raw 0x200 with virtual 0x1A4 copies 0x1A4 bytes and drops file padding,
  // while raw 0x200 with virtual 0x3000 leaves the remainder zero.
  for (const PeSection &Section : Sections) {
    // A section with no data may sit at any offset, and an empty one at the
    // image's end: neither is indexed.
    const uint32_t  Copied = Section.RawSize < Section.VirtualSize ? Section.RawSize : Section.VirtualSize;
    if (Copied != 0) {
      std::memcpy (Image.data () + Section.VirtualAddress, Bytes.data () + Section.RawOffset, Copied);
    }
  }

  // Unsigned wraparound makes a lower base work too: moving from 0x180000000 to 0x100000000 gives
  // 0xFFFFFFFF80000000, and 0x180001000 plus that is 0x100001000.
  const uint64_t  Delta = Base - PreferredBase;
  for (uint32_t Rva : Relocations) {
    uint64_t  Address;
    std::memcpy (&Address, Image.data () + Rva, sizeof (Address));
    Address += Delta;
    std::memcpy (Image.data () + Rva, &Address, sizeof (Address));
  }

  return Image;
}

namespace {

// Where the headers put what the later steps read.
struct Headers {
  uint64_t  Optional       = 0;   // file offset of the optional header
  uint16_t  OptionalSize   = 0;
  uint16_t  SectionCount   = 0;
  uint32_t  SizeOfHeaders  = 0;
  uint32_t  DirectoryCount = 0;
};

// The DOS, COFF and optional headers: a PE32+ x64 EFI application with sane
// alignments and sizes.
bool
ParseHeaders (const Reader &In, PeFile &File, Headers &Found, std::string &Error)
{
  if (!In.Has (0, 0x40) || In.At<uint16_t>(0) != kDosMagic) {
    return Fail (Error, "not a PE file: no MZ header");
  }

  const uint64_t  Pe = In.At<uint32_t>(0x3C);
  // The 24 bytes are the 4-byte signature and the 20-byte COFF header, which covers the COFF reads
  // below.
  if (!In.Has (Pe, 24) || In.At<uint32_t>(Pe) != kPeSignature) {
    return Fail (Error, "not a PE file: no PE signature at offset 0x%llX", Pe);
  }

  const uint64_t  Coff    = Pe + 4;
  const uint16_t  Machine = In.At<uint16_t>(Coff);
  Found.SectionCount      = In.At<uint16_t>(Coff + 2);
  Found.OptionalSize      = In.At<uint16_t>(Coff + 16);
  Found.Optional          = Coff + 20;
  if (Machine != kMachineX64) {
    return Fail (Error, "machine 0x%04llX is not x64 (0x8664)", Machine);
  }
  // Covers the fixed fields read below, the last of which is the directory count at offset 108,
  // ending at 112.
  if (Found.OptionalSize < kOptionalFixedSize || !In.Has (Found.Optional, Found.OptionalSize)) {
    return Fail (Error, "optional header of %llu bytes is truncated or too short for PE32+", Found.OptionalSize);
  }
  if (In.At<uint16_t>(Found.Optional) != kPe32PlusMagic) {
    return Fail (Error, "optional header magic 0x%03llX is not PE32+ (0x20B)", In.At<uint16_t>(Found.Optional));
  }

  const uint16_t  Subsystem = In.At<uint16_t>(Found.Optional + 68);
  if (Subsystem != kSubsystemEfiApp) {
    return Fail (Error, "subsystem %llu is not an EFI application (10)", Subsystem);
  }

  File.Characteristics    = In.At<uint16_t>(Coff + 18);
  File.DllCharacteristics = In.At<uint16_t>(Found.Optional + 70);
  File.EntryPoint         = In.At<uint32_t>(Found.Optional + 16);
  File.PreferredBase      = In.At<uint64_t>(Found.Optional + 24);
  File.SectionAlignment   = In.At<uint32_t>(Found.Optional + 32);
  File.SizeOfImage        = In.At<uint32_t>(Found.Optional + 56);
  const uint32_t  FileAlignment = In.At<uint32_t>(Found.Optional + 36);
  Found.SizeOfHeaders           = In.At<uint32_t>(Found.Optional + 60);
  File.SizeOfHeaders            = Found.SizeOfHeaders;
  Found.DirectoryCount          = In.At<uint32_t>(Found.Optional + 108);

  // Must come before the modulo operations here and in ParseSections, since it rules out an
  // alignment of zero.
  if (!PowerOfTwo (File.SectionAlignment) || File.SectionAlignment < kMinSectionAlign) {
    return Fail (Error, "section alignment 0x%llX is not a power of two of at least 4 KiB", File.SectionAlignment);
  }
  if (!PowerOfTwo (FileAlignment) || FileAlignment > File.SectionAlignment) {
    return Fail (Error, "file alignment 0x%llX is not a power of two up to the section alignment", FileAlignment);
  }
  // Layout allocates this many bytes, so the limit also bounds the memory a malformed header can
  // request.
  if (File.SizeOfImage == 0 || File.SizeOfImage > kMaxImageSize) {
    return Fail (Error, "image size 0x%llX is absurd (limit 0x%llX)", File.SizeOfImage, kMaxImageSize);
  }
  if (File.PreferredBase % File.SectionAlignment != 0) {
    return Fail (Error, "preferred base 0x%llX is not section aligned", File.PreferredBase);
  }
  // A directory entry takes 8 bytes, so 16 of them need an optional header of at least 112 + 128 =
  // 240 bytes.
  if (Found.DirectoryCount > 16 || kOptionalFixedSize + 8ull * Found.DirectoryCount > Found.OptionalSize) {
    return Fail (Error, "%llu data directories do not fit the optional header", Found.DirectoryCount);
  }
  if (!In.Has (0, Found.SizeOfHeaders) || Found.SizeOfHeaders > File.SizeOfImage) {
    return Fail (Error, "headers of 0x%llX bytes run past the file or the image", Found.SizeOfHeaders);
  }
  return true;
}

// Sections: inside the file and the image, in order, not overlapping,
// never both writable and executable; the entry point in code.
bool
ParseSections (const Reader &In, const Headers &Found, PeFile &File, std::string &Error)
{
  const uint64_t  Table = Found.Optional + Found.OptionalSize;
  if (Found.SectionCount == 0 || Found.SectionCount > kMaxSections) {
    return Fail (Error, "%llu sections (1 to 96 expected)", Found.SectionCount);
  }
  if (!In.Has (Table, uint64_t{Found.SectionCount} * kSectionHeaderSize)) {
    return Fail (Error, "section table runs past the end of the file");
  }

  // Lowest RVA still unclaimed, starting behind the headers so that no section can cover them.
  // After a section at 0x1000 of size 0x1234 it is 0x2234, and with 4 KiB alignment the next may
  // start at 0x3000.
  uint64_t  NextFree = Found.SizeOfHeaders;
  for (uint16_t Index = 0; Index < Found.SectionCount; Index++) {
    const uint64_t  Header = Table + uint64_t{Index} * kSectionHeaderSize;
    PeSection       Section;
    char            Name[9] = {};

    // A name of eight characters has no terminator in the file; the ninth, zeroed byte supplies
    // it.
    for (int Character = 0; Character < 8; Character++) {
      Name[Character] = static_cast<char>(In.At<uint8_t>(Header + Character));
    }
    Section.Name           = Name;
    Section.VirtualSize    = In.At<uint32_t>(Header + 8);
    Section.VirtualAddress = In.At<uint32_t>(Header + 12);
    Section.RawSize        = In.At<uint32_t>(Header + 16);
    Section.RawOffset      = In.At<uint32_t>(Header + 20);
    const uint32_t  Flags  = In.At<uint32_t>(Header + 36);
    Section.Readable       = (Flags & kMemRead) != 0;
    Section.Writable       = (Flags & kMemWrite) != 0;
    Section.Executable     = (Flags & kMemExecute) != 0;
    // Settled before the range checks, so that they, NextFree and Layout work with the same size.
    if (Section.VirtualSize == 0) {
      Section.VirtualSize = Section.RawSize;
    }

    if (Section.VirtualAddress % File.SectionAlignment != 0 || Section.VirtualAddress < NextFree) {
      return Fail (Error, "section %llu starts at RVA 0x%llX: unaligned, or overlapping what precedes it", Index, Section.VirtualAddress);
    }
    // Summed in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and appear to fit.
    if (uint64_t{Section.VirtualAddress} + Section.VirtualSize > File.SizeOfImage) {
      return Fail (Error, "section %llu ends past the image size 0x%llX", Index, File.SizeOfImage);
    }
    if (Section.RawSize != 0 && !In.Has (Section.RawOffset, Section.RawSize)) {
      return Fail (Error, "section %llu's data at offset 0x%llX runs past the end of the file", Index, Section.RawOffset);
    }
    if (Section.Writable && Section.Executable) {
      return Fail (Error, "section %llu is both writable and executable", Index);
    }
    NextFree = uint64_t{Section.VirtualAddress} + Section.VirtualSize;
    File.Sections.push_back (Section);
  }

  const PeSection  *EntrySection = File.SectionAt (File.EntryPoint);
  if (EntrySection == nullptr || !EntrySection->Executable) {
    return Fail (Error, "entry point RVA 0x%llX is not in executable code", File.EntryPoint);
  }
  return true;
}

struct Directory {
  uint32_t  Rva  = 0;
  uint32_t  Size = 0;
};

// An index beyond the count gives a size of zero, which the callers treat like a directory that is
// present but empty.
Directory
DirectoryAt (const Reader &In, const Headers &Found, uint32_t Index)
{
  if (Index >= Found.DirectoryCount) {
    return {};
  }
  const uint64_t  Entry = Found.Optional + kOptionalFixedSize + 8ull * Index;
  return { In.At<uint32_t>(Entry), In.At<uint32_t>(Entry + 4) };
}

// Base relocations, read from the image as laid out (they are addressed by
// RVA): every block and every target inside the image.
bool
ParseRelocations (const Directory &Relocations, PeFile &File, std::string &Error)
{
  // An image without relocations is accepted; its list stays empty and Layout copies it unpatched
  // at whatever base.
  if (Relocations.Size == 0) {
    return true;
  }
  const uint64_t  End = uint64_t{Relocations.Rva} + Relocations.Size;
  if (End > File.SizeOfImage) {
    return Fail (Error, "relocation directory at RVA 0x%llX runs past the image", Relocations.Rva);
  }

  // The relocation list is still empty here, so this layout holds the file's own values.
  const std::vector<uint8_t>  Image = File.Layout (File.PreferredBase);
  const Reader                In (Image);
  for (uint64_t Block = Relocations.Rva; Block < End;) {
    const uint32_t  Page      = In.At<uint32_t>(Block);
    const uint32_t  BlockSize = In.At<uint32_t>(Block + 4);
    // The minimum of 8 also guarantees progress, as a size of zero would repeat the same block
    // forever. A size field beyond the image reads as zero and is refused here.
    if (BlockSize < 8 || BlockSize % 2 != 0 || Block + BlockSize > End) {
      return Fail (Error, "relocation block at RVA 0x%llX has a bad size 0x%llX", Block, BlockSize);
    }
    for (uint64_t Entry = Block + 8; Entry < Block + BlockSize; Entry += 2) {
      const uint16_t  Value  = In.At<uint16_t>(Entry);
      // The top four bits are the type, the rest an offset from the page: 0xA123 in page 0x2000 is
      // type 10 at RVA 0x2123. Type 0 entries are padding.
      const uint16_t  Type   = Value >> 12;
      const uint64_t  Target = uint64_t{Page} + (Value & 0xFFF);
      if (Type == kRelocAbsolute) {
        continue;
      }
      if (Type != kRelocDir64) {
        return Fail (Error, "relocation type %llu at RVA 0x%llX is not a 64-bit address", Type, Target);
      }
      // The whole 8-byte address has to fit: in an image of 0x3000 bytes the last valid target is
      // 0x2FF8. The check also makes the narrowing to 32 bits below lossless.
      if (Target + 8 > File.SizeOfImage) {
        return Fail (Error, "relocation target RVA 0x%llX is outside the image", Target);
      }
      File.Relocations.push_back (static_cast<uint32_t>(Target));
    }
    Block += BlockSize;
  }
  return true;
}

}  // namespace

bool
ParsePeFile (std::vector<uint8_t> Bytes, PeFile &File, std::string &Error)
{
  const Reader  In (Bytes);
  Headers       Found;

  // Clears results of an earlier parse, since sections and relocations are appended. After a
  // failure the object may be partly filled, so use it only when true is returned.
  File = PeFile ();
  if (!ParseHeaders (In, File, Found, Error) || !ParseSections (In, Found, File, Error)) {
    return false;
  }
  if (DirectoryAt (In, Found, kImportDirectory).Size != 0) {
    return Fail (Error, "the image imports from other files, which no UEFI loader resolves");
  }
  // Has to be read before the move below, because the reader refers to the vector that gives up
  // its contents there. The move in turn precedes ParseRelocations, whose call to Layout copies
  // from File.Bytes.
  const Directory  Relocations = DirectoryAt (In, Found, kBaseRelocDirectory);
  File.Bytes = std::move (Bytes);
  return ParseRelocations (Relocations, File, Error);
}

bool
LoadPeFile (const std::string &Path, PeFile &File, std::string &Error)
{
  std::ifstream  Stream (Path, std::ios::binary);

  if (!Stream) {
    Error = "cannot read " + Path;
    return false;
  }

  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives an empty vector, which ParseHeaders rejects for lack of an MZ header.
  std::vector<uint8_t>  Bytes ((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
  return ParsePeFile (std::move (Bytes), File, Error);
}
