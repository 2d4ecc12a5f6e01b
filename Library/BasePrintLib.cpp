#include "PrintLib.h"
#include "BaseLib.h"
#include "StatusNames.h"

namespace {

constexpr CHAR8  mNullString[] = "<null string>";
constexpr CHAR8  mHexDigits[]  = "0123456789ABCDEF0123456789abcdef";

struct OUTPUT {
  CHAR16  *Buffer;
  UINTN   Limit;      // characters that fit before the terminator
  UINTN   Length;
};

// Returns FALSE once the buffer is full; the caller stops there.
BOOLEAN
PutChar (OUTPUT &Out, CHAR16 Character)
{
  if (Out.Length >= Out.Limit) {
    return FALSE;
  }

  Out.Buffer[Out.Length++] = Character;
  return TRUE;
}

BOOLEAN
PutLineBreak (OUTPUT &Out)
{
  if (Out.Length + 2 > Out.Limit) {
    return FALSE;
  }

  Out.Buffer[Out.Length++] = u'\r';
  Out.Buffer[Out.Length++] = u'\n';
  return TRUE;
}

// One converted argument: text of either width, with an optional sign that
// goes before any zero padding.
struct PIECE {
  const CHAR8   *Ascii;
  const CHAR16  *Wide;
  UINTN         Length;
  CHAR8         Sign;
};

// Writes the digits of Value right-aligned into Digits; returns the first one.
CHAR8 *
FormatNumber (CHAR8 (&Digits)[24], UINT64 Value, UINT32 Radix, BOOLEAN UpperCase)
{
  CHAR8  *Cursor = &Digits[sizeof (Digits) - 1];

  *Cursor = '\0';
  do {
    *--Cursor = mHexDigits[(UpperCase ? 0 : 16) + (Value % Radix)];
    Value    /= Radix;
  } while (Value != 0);

  return Cursor;
}

struct DIRECTIVE {
  BOOLEAN  ZeroPad;
  BOOLEAN  Long;
  UINTN    Width;
  CHAR16   Type;
};

// Storage a converted argument may point into: the digits of a number, or a
// single character.
struct SCRATCH {
  CHAR8   Digits[24];
  CHAR8   Status[9];      // an unnamed status's hex digits
  CHAR16  Character[2];
};

// Converts one argument to the text it prints as. Returns FALSE when Type is
// not a directive this formatter knows; then nothing is taken from Marker.
BOOLEAN
ConvertArgument (const DIRECTIVE &Directive, VA_LIST *Marker, SCRATCH &Scratch, PIECE &Piece)
{
  Piece = { nullptr, nullptr, 0, 0 };

  // The analyzer checks this function on its own and cannot see that every
  // caller passes a list it started (VA_COPY in Format).
  // NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
  switch (Directive.Type) {
    case 'a':
      Piece.Ascii = VA_ARG (*Marker, const CHAR8 *);
      break;

    case 's':
      Piece.Wide = VA_ARG (*Marker, const CHAR16 *);
      break;

    case 'c':
    case '%':
      Scratch.Character[0] = (Directive.Type == 'c') ? (CHAR16) VA_ARG (*Marker, UINT32) : u'%';
      Scratch.Character[1] = 0;
      Piece.Wide           = Scratch.Character;      // a NUL character prints as nothing
      break;

    case 'd': {
      INT64   Value     = Directive.Long ? VA_ARG (*Marker, INT64) : VA_ARG (*Marker, INT32);
      UINT64  Magnitude = (UINT64) Value;

      if (Value < 0) {
        Piece.Sign = '-';
        Magnitude  = 0 - Magnitude;
      }

      Piece.Ascii = FormatNumber (Scratch.Digits, Magnitude, 10, TRUE);
      break;
    }

    case 'u':
    case 'x':
    case 'X': {
      UINT64  Value = Directive.Long ? VA_ARG (*Marker, UINT64) : VA_ARG (*Marker, UINT32);

      Piece.Ascii = FormatNumber (Scratch.Digits, Value, (Directive.Type == 'u') ? 10 : 16, Directive.Type != 'x');
      break;
    }

    case 'r': {
      Piece.Ascii = StatusText (VA_ARG (*Marker, EFI_STATUS), Scratch.Status, EFI_WARN_BUFFER_TOO_SMALL,
                                EFI_PROTOCOL_ERROR & ~MAX_BIT);
      break;
    }

    default:
      return FALSE;
  }
  // NOLINTEND(clang-analyzer-valist.Uninitialized)

  if (Piece.Ascii == nullptr && Piece.Wide == nullptr) {
    Piece.Ascii = mNullString;
  }

  Piece.Length = (Piece.Wide != nullptr) ? StrLen (Piece.Wide) : AsciiStrLen (Piece.Ascii);
  return TRUE;
}

// Writes converted text, padded to the directive's width; cut where the
// buffer ends.
VOID
EmitPiece (OUTPUT &Out, const DIRECTIVE &Directive, const PIECE &Piece)
{
  UINTN  Used = Piece.Length + (Piece.Sign != 0 ? 1 : 0);
  UINTN  Pad  = (Directive.Width > Used) ? Directive.Width - Used : 0;

  if (!Directive.ZeroPad) {
    for ( ; Pad > 0 && PutChar (Out, u' '); Pad--) {
    }
  }

  if (Piece.Sign != 0) {
    PutChar (Out, (CHAR16) Piece.Sign);
  }

  for ( ; Pad > 0 && PutChar (Out, u'0'); Pad--) {
  }

  for (UINTN Index = 0; Index < Piece.Length; Index++) {
    if (!PutChar (Out, (Piece.Ascii != nullptr) ? (CHAR16) (UINT8) Piece.Ascii[Index] : Piece.Wide[Index])) {
      break;
    }
  }
}

// A format character as the console character it stands for: narrow format
// bytes are Latin-1, so they widen without sign extension.
CHAR16 Widen (CHAR8 Character) { return (CHAR16) (UINT8) Character; }
CHAR16 Widen (CHAR16 Character) { return Character; }

template <typename FormatChar>
BOOLEAN
IsLineBreak (FormatChar Character)
{
  return Character == '\r' || Character == '\n';
}

// Reads "[0][width][l|L]" after a '%'; returns where the type should be.
template <typename FormatChar>
const FormatChar *
ParseDirective (const FormatChar *Cursor, DIRECTIVE &Directive)
{
  Directive = { FALSE, FALSE, 0, 0 };

  if (*Cursor == '0') {
    Directive.ZeroPad = TRUE;
    Cursor++;
  }

  for ( ; *Cursor >= '0' && *Cursor <= '9'; Cursor++) {
    if (Directive.Width < 10000) {
      Directive.Width = Directive.Width * 10 + (UINTN) (*Cursor - '0');
    }
  }

  if (*Cursor == 'l' || *Cursor == 'L') {
    Directive.Long = TRUE;
    Cursor++;
  }

  return Cursor;
}

// Writes format text as it stands; FALSE once the buffer is full.
template <typename FormatChar>
BOOLEAN
PutText (OUTPUT &Out, const FormatChar *Start, const FormatChar *End)
{
  for ( ; Start < End; Start++) {
    if (!PutChar (Out, Widen (*Start))) {
      return FALSE;
    }
  }

  return TRUE;
}

// The only part that depends on the format's character type: walking it.
// Each step consumes what it writes and hands the cursor on, never back.
template <typename FormatChar>
UINTN
Format (CHAR16 *StartOfBuffer, UINTN BufferSize, const FormatChar *FormatString, VA_LIST Marker)
{
  if (StartOfBuffer == nullptr || BufferSize < sizeof (CHAR16)) {
    return 0;
  }

  OUTPUT             Out    = { StartOfBuffer, BufferSize / sizeof (CHAR16) - 1, 0 };
  const FormatChar   *Cursor = FormatString;
  VA_LIST            Arguments;

  VA_COPY (Arguments, Marker);
  while (Cursor != nullptr && *Cursor != 0) {
    // "\n" and "\r\n" are one line break, written CR LF.
    if (IsLineBreak (*Cursor)) {
      if (*Cursor == '\r' && Cursor[1] != '\n') {
        if (!PutChar (Out, u'\r')) {
          break;
        }
        Cursor++;
        continue;
      }

      if (!PutLineBreak (Out)) {
        break;
      }
      Cursor += (*Cursor == '\r') ? 2 : 1;
      continue;
    }

    if (*Cursor != '%') {
      if (!PutChar (Out, Widen (*Cursor))) {
        break;
      }
      Cursor++;
      continue;
    }

    DIRECTIVE         Directive;
    const FormatChar  *Type = ParseDirective (Cursor + 1, Directive);

    if (*Type == 0) {
      break;                  // the format ends inside a directive
    }

    // A line break is never a directive's type: the directive ends before
    // it, shown as written, and the break is the next step's.
    if (IsLineBreak (*Type)) {
      PutText (Out, Cursor, Type);
      Cursor = Type;
      continue;
    }

    SCRATCH  Scratch = {};
    PIECE    Piece   = {};

    Directive.Type = Widen (*Type);
    if (ConvertArgument (Directive, &Arguments, Scratch, Piece)) {
      EmitPiece (Out, Directive, Piece);
    } else {
      PutText (Out, Cursor, Type + 1);     // not a directive this formatter knows: shown as written
    }
    Cursor = Type + 1;
  }

  VA_END (Arguments);
  StartOfBuffer[Out.Length] = 0;
  return Out.Length;
}

}  // namespace

UINTN
UnicodeVSPrint (CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker)
{
  return Format (StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN
UnicodeVSPrintAsciiFormat (CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker)
{
  return Format (StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN
UnicodeSPrint (CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...)
{
  VA_LIST  Marker;

  VA_START (Marker, FormatString);
  UINTN  Length = UnicodeVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Length;
}
