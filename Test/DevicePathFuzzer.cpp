// Device-path walks over arbitrary bytes (libFuzzer): the input's size is the
// bound given, so a read past it is an AddressSanitizer report. What comes
// back must hold: a directory ends in one separator and doubles none, and an
// appended path walks back to the same size.
#include <cstdlib>

#include "DevicePathNodes.h"
#include "HeapPool.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootServicesTableLib.h"

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  static EFI_BOOT_SERVICES  Services = HeapBootServices ();
  gBS = &Services;

  const ExactCopy  Path (Bytes (Data, Data + Size));
  CHAR16           Directory[64];
  UINTN            Length = 0;

  if (!EFI_ERROR (GetFilePathDirectory (Path.Path (), Path.Size, Directory, sizeof (Directory) / sizeof (CHAR16), &Length))) {
    if (Length == 0 || Length > sizeof (Directory) / sizeof (CHAR16) || Directory[Length - 1] != u'\\') {
      std::abort ();
    }
    for (UINTN Index = 1; Index < Length; Index++) {
      if (Directory[Index] == u'\\' && Directory[Index - 1] == u'\\') {
        std::abort ();
      }
    }
  }

  UINTN  DeviceBytes = 0;
  if (!EFI_ERROR (GetDevicePathSize (Path.Path (), Path.Size, &DeviceBytes))) {
    static const CHAR16  Name[] = u"\\EFI\\Tool.efi";
    const UINTN          NameLength = sizeof (Name) / sizeof (CHAR16) - 1;
    auto                 *Appended  = AppendFilePathNode (Path.Path (), Path.Size, Name, NameLength);
    UINTN                AppendedBytes = 0;
    const UINTN          Expected      = DeviceBytes + 4 + (NameLength + 1) * sizeof (CHAR16);
    if (Appended == nullptr || EFI_ERROR (GetDevicePathSize (Appended, Expected + 4, &AppendedBytes)) ||
        AppendedBytes != Expected) {
      std::abort ();
    }
    FreePool (Appended);
  }
  return 0;
}
