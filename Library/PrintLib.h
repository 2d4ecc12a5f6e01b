// The formatter behind Print and the diagnostics.
//
// Directives: %a (CHAR8 string), %s (CHAR16 string), %c (CHAR16), %d, %u, %x,
// %X, %r (EFI_STATUS by name) and %%, with an optional '0' flag, a width and
// the 'l'/'L' modifier for 64-bit numbers. A "\n" of the format is written as
// CR LF ("\r\n" stays one CR LF), never split at the end of the buffer.
// The output is cut to fit and always terminated.
#ifndef PRINT_LIB_H_
#define PRINT_LIB_H_

#include "Uefi.h"

// Both return the number of CHAR16 characters written before the terminator;
// BufferSize is in bytes, as the firmware libraries count it.
UINTN UnicodeVSPrint (CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker);
UINTN UnicodeVSPrintAsciiFormat (CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker);
UINTN UnicodeSPrint (CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);

#endif
