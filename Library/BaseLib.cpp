#include "BaseLib.h"
#include "DebugLib.h"
#include "PcdLib.h"

namespace {

// A string with no terminator within the platform maximum is a caller bug:
// report it and treat the string as ending at the maximum.
template <typename CharType>
UINTN BoundedLength (const CharType *String, UINTN Maximum)
{
  UINTN  Length = 0;

  for ( ; Length < Maximum && String[Length] != 0; Length++) {
  }

  ASSERT (Length < Maximum);
  return Length;
}

}  // namespace

UINTN
StrLen (const CHAR16 *String)
{
  return BoundedLength (String, FixedPcdGet32 (PcdMaximumUnicodeStringLength));
}

UINTN
AsciiStrLen (const CHAR8 *String)
{
  return BoundedLength (String, FixedPcdGet32 (PcdMaximumAsciiStringLength));
}
