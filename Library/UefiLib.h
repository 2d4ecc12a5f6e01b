// Console output for the operator.
#ifndef UEFI_LIB_H_
#define UEFI_LIB_H_

#include "Uefi.h"

// Formats (see PrintLib.h) into one pool buffer of the platform's print
// buffer size and writes it to gST->ConOut. Returns the number of characters
// written: 0 when nothing reached the console.
UINTN Print (const CHAR16 *Format, ...);

#endif
