// DebugLib instance that writes to the standard-error console, and drops
// everything while there is no system table or no StdErr to write to.
#include "DebugLib.h"
#include "PcdLib.h"
#include "PrintLib.h"
#include "UefiBootServicesTableLib.h"

namespace {

// Property mask bits of PcdDebugPropertyMask.
constexpr UINT32  DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED = 0x01;
constexpr UINT32  DEBUG_PROPERTY_DEBUG_PRINT_ENABLED  = 0x02;

// The buffer is on the stack: diagnostics must work when pool memory does not.
VOID
WriteToStdErr (const CHAR8 *Format, VA_LIST Marker)
{
  CHAR16  Buffer[MAX_DEBUG_MESSAGE_LENGTH];

  if (gST == nullptr || gST->StdErr == nullptr) {
    return;
  }

  UnicodeVSPrintAsciiFormat (Buffer, sizeof (Buffer), Format, Marker);
  gST->StdErr->OutputString (gST->StdErr, Buffer);
}

VOID
WriteToStdErr (const CHAR8 *Format, ...)
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  WriteToStdErr (Format, Marker);
  VA_END (Marker);
}

}  // namespace

BOOLEAN
DebugAssertEnabled (void)
{
  return (FixedPcdGet32 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}

BOOLEAN
DebugPrintEnabled (void)
{
  return (FixedPcdGet32 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0;
}

// Reports and returns: the breakpoint and dead-loop properties are off for
// this tool, so a failed assertion never stops the run.
VOID
DebugAssert (const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description)
{
  WriteToStdErr ("ASSERT %a(%d): %a\n", FileName, (INT32) LineNumber, Description);
}

VOID
DebugPrint (UINTN ErrorLevel, const CHAR8 *Format, ...)
{
  VA_LIST  Marker;

  if ((ErrorLevel & FixedPcdGet32 (PcdDebugPrintErrorLevel)) == 0) {
    return;
  }

  VA_START (Marker, Format);
  WriteToStdErr (Format, Marker);
  VA_END (Marker);
}
