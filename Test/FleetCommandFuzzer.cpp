// The Linux command's parsers under arbitrary bytes: a load option (and the
// device paths in it), a disk's first blocks, a PE header and its
// signatures, signature lists, shim's version text, text for the JSON line
// and /proc/mounts. The input's own size is
// the bound, so ASan sees any read past it.
#include "DevicePath.h"
#include "ImageSigners.h"
#include "Json.h"
#include "LoadOption.h"
#include "Mounts.h"
#include "PartitionTable.h"
#include "PeSignature.h"
#include "ShimVersion.h"

#include <cstdlib>

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  Bytes  Input (Data, Data + Size);

  if (std::optional<LoadOption> Option = ParseLoadOption (Input)) {
    // What parses is whole: its parts add up to the input.
    if (6 + Option->Description.size () + 2 + Option->FilePathList.size () + Option->OptionalData.size () != Size) {
      std::abort ();
    }
  }

  WalkDevicePath (Data, Size, [](const DevicePathNode &) {});
  HasCertificateTable (Input);
  // The input as an image's certificate table and as db.
  for (const Certificate &Signer : ImageSigners (Input)) {
    TrustedBy (Signer, ListedCertificates (Input));
  }
  ListedCertificates (Input);
  if (std::optional<std::string> Version = ShimVersion (Input)) {
    ShimLoadsForItsSecondStage (*Version);
  }

  DiskReader   Read = [&Input](uint64_t Offset, size_t Count, Bytes &Out) {
    if (Offset > Input.size () || Count > Input.size () - Offset) {
      return false;
    }

    Out.assign (Input.begin () + Offset, Input.begin () + Offset + Count);
    return true;
  };
  std::string  Why;

  for (uint32_t Number : { 1u, 2u, 5u, 128u }) {
    FindPartition (Read, 512, Number, Why);
  }

  std::string  Text (Input.begin (), Input.end ());
  std::string  Json = JsonString (Text);

  // Nothing outside printable ASCII leaves unescaped unless it is UTF-8.
  for (unsigned char Character : Json) {
    if (Character < 0x20) {
      std::abort ();
    }
  }

  ParseMounts (Text);
  return 0;
}
