/*
 * Formats a message into a temporary pool buffer and passes it to the console output of the
 * recorded system table, so the table constructor must have run before anything can appear.
 */
#include "UefiLib.h"
#include "DebugLib.h"
#include "MemoryAllocationLib.h"
#include "PcdLib.h"
#include "PrintLib.h"
#include "UefiBootServicesTableLib.h"

namespace {

UINTN
InternalPrint (const CHAR16 *Format, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, VA_LIST Marker)
{
  ASSERT (Format != NULL);
  ASSERT (Console != NULL);
  if (Format == nullptr || Console == nullptr) {
    return 0;
  }

  // One extra character for the terminator, then scaled to bytes.
  UINTN   BufferSize = (FixedPcdGet32 (PcdUefiLibMaxPrintBufferSize) + 1) * sizeof (CHAR16);
  auto    *Buffer    = static_cast<CHAR16 *>(AllocatePool (BufferSize));

  ASSERT (Buffer != NULL);
  if (Buffer == nullptr) {
    return 0;
  }

  UINTN  Count = UnicodeVSPrint (Buffer, BufferSize, Format, Marker);

  // Empty text skips the firmware call; a warning from the console still counts as written.
  if (Count > 0 && EFI_ERROR (Console->OutputString (Console, Buffer))) {
    Count = 0;
  }

  FreePool (Buffer);
  return Count;
}

}  // namespace

UINTN
Print (const CHAR16 *Format, ...)
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  UINTN  Count = InternalPrint (Format, (gST != nullptr) ? gST->ConOut : nullptr, Marker);
  VA_END (Marker);

  return Count;
}
