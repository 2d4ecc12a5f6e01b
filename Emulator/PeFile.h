// Reads a file as a PE32+ x64 EFI application, refusing anything a careful
// UEFI loader would refuse, and lays it out in memory at a chosen base with
// its base relocations applied. The file is untrusted: every offset and size
// is checked before use.
#ifndef PE_FILE_H_
#define PE_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

struct PeSection {
  std::string  Name;
  uint32_t     VirtualAddress  = 0;
  uint32_t     VirtualSize     = 0;   // bytes the image uses in memory
  uint32_t     RawOffset       = 0;
  uint32_t     RawSize         = 0;
  bool         Readable        = false;
  bool         Writable        = false;
  bool         Executable      = false;
};

struct PeFile {
  uint16_t                Characteristics    = 0;   // COFF header flags
  uint16_t                DllCharacteristics = 0;   // optional header flags
  uint64_t                PreferredBase    = 0;
  uint32_t                SizeOfImage      = 0;
  uint32_t                SizeOfHeaders    = 0;
  uint32_t                SectionAlignment = 0;
  uint32_t                EntryPoint       = 0;     // RVA
  std::vector<PeSection>  Sections;
  std::vector<uint32_t>   Relocations;             // RVAs of 64-bit addresses to move with the base

  // The image as a loader lays it out at Base: sections copied, the rest
  // zero, relocations applied. SizeOfImage bytes.
  std::vector<uint8_t> Layout (uint64_t Base) const;

  // The section holding an RVA, or null.
  const PeSection *SectionAt (uint32_t Rva) const;

  std::vector<uint8_t>  Bytes;                     // the file as read
};

// Largest image the emulator agrees to load: far above any tool of this kind.
constexpr uint32_t  kMaxImageSize = 16u << 20;

// Parses Bytes; on a file that is not a loadable PE32+ x64 EFI application,
// returns false and says why in one line.
bool ParsePeFile (std::vector<uint8_t> Bytes, PeFile &File, std::string &Error);

// Reads and parses a file by path.
bool LoadPeFile (const std::string &Path, PeFile &File, std::string &Error);

#endif
