// String lengths, bounded by the platform's maximum string lengths.
#ifndef BASE_LIB_H_
#define BASE_LIB_H_

#include "Uefi.h"

UINTN StrLen (const CHAR16 *String);
UINTN AsciiStrLen (const CHAR8 *String);

#endif
