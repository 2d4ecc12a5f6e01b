// The image loader under arbitrary files (clang's libFuzzer): it reads
// untrusted input, so any file must be refused or laid out without a read or
// write outside its buffers. A file it accepts is laid out at another base.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/PeFile.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  PeFile       File;
  std::string  Error;

  if (ParsePeFile (std::vector<uint8_t> (Data, Data + Size), File, Error)) {
    const std::vector<uint8_t>  Image = File.Layout (0x10000000);
    if (Image.size () != File.SizeOfImage) {
      __builtin_trap ();
    }
  } else if (Error.empty () || Error.find ('\n') != std::string::npos) {
    __builtin_trap ();     // a refusal is always one line
  }

  return 0;
}
