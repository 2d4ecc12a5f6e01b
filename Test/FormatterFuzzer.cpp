// libFuzzer target for the formatter behind Print and the diagnostics.
//
// Builds a format from the supported directives (flags, widths, the 64-bit
// modifier), literal text and line breaks, with matching arguments: strings
// longer than the print buffer, any number, statuses of every class. Runs it
// as a UCS-2 format and as an ASCII format into a buffer of exactly the
// stated size, and checks: nothing written past the buffer (AddressSanitizer),
// the output terminated, the returned count equal to its length, every line
// break a whole CR LF, and both format widths giving the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "Library/PcdLib.h"
#include "Library/PrintLib.h"

namespace {

constexpr size_t  kMaxArguments    = 16;
constexpr size_t  kPrintBufferSize = FixedPcdGet32 (PcdUefiLibMaxPrintBufferSize) + 1;   // Print's buffer, in characters

#define SLOTS(A)  A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15]

// Every argument travels as one 64-bit slot, as on the firmware's calling
// convention; a 32-bit directive reads the low half of its slot.
template <typename FormatChar, UINTN (*Entry)(CHAR16 *, UINTN, const FormatChar *, VA_LIST)>
UINTN
Call (CHAR16 *Buffer, UINTN Size, const FormatChar *Format, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, Format);
  UINTN  Count = Entry (Buffer, Size, Format, Marker);
  VA_END (Marker);
  return Count;
}

// Text with no control character (the formatter converts only the format's
// own line breaks, and those are what the checks look at) and no '%' (so
// literal text never consumes an argument): printable ASCII, and Latin-1
// bytes at or above 0x80, which both format widths must show alike.
char
TextChar (FuzzedDataProvider &In)
{
  char  Character = static_cast<char>(In.ConsumeBool () ? In.ConsumeIntegralInRange<int>(0x20, 0x7E)
                                                         : In.ConsumeIntegralInRange<int>(0x80, 0xFF));

  return Character == '%' ? '_' : Character;
}

uint64_t
Status (FuzzedDataProvider &In)
{
  const uint64_t  Error = 0x8000000000000000ULL;

  switch (In.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:  return In.ConsumeIntegralInRange<uint64_t>(0, 6);            // success, warnings, unnamed warnings
    case 1:  return Error | In.ConsumeIntegralInRange<uint64_t>(0, 26);   // named errors and their neighbours
    case 2:  return Error | In.ConsumeIntegral<uint32_t>();
    default: return In.ConsumeIntegral<uint64_t>();
  }
}

// Checks one output; aborts (a finding) on any broken promise.
void
Check (const std::vector<CHAR16> &Buffer, UINTN Count)
{
  if (Count >= Buffer.size () || Buffer[Count] != 0) {
    std::abort ();
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    if (Buffer[Index] == 0) {
      std::abort ();                                                       // count past the terminator
    }
    if (Buffer[Index] == u'\n' && (Index == 0 || Buffer[Index - 1] != u'\r')) {
      std::abort ();                                                       // LF without CR
    }
    if (Buffer[Index] == u'\r' && (Index + 1 == Count || Buffer[Index + 1] != u'\n')) {
      std::abort ();                                                       // CR without LF, or a split pair
    }
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  FuzzedDataProvider         In (Data, Size);
  size_t                     BufferChars = In.ConsumeBool () ? kPrintBufferSize : In.ConsumeIntegralInRange<size_t>(1, 400);
  std::string                Format;
  std::deque<std::string>    AsciiArguments;      // deque: addresses stay put
  std::deque<std::u16string> WideArguments;
  uint64_t                   Slots[kMaxArguments] = {};
  size_t                     Used = 0;

  while (In.remaining_bytes () > 0 && Format.size () < 1000) {
    switch (In.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        Format += std::string (In.ConsumeIntegralInRange<size_t>(1, 40), TextChar (In));
        break;
      case 1:
        Format += In.ConsumeBool () ? "\n" : "\r\n";
        break;
      case 2:
        Format += In.ConsumeBool () ? "%%" : "%q";
        break;
      default: {
        if (Used == kMaxArguments) {
          break;
        }

        const char  Type = "asdcuxXr"[In.ConsumeIntegralInRange<int>(0, 7)];
        Format += '%';
        if (In.ConsumeBool ()) {
          Format += '0';
        }
        if (In.ConsumeBool ()) {
          Format += std::to_string (In.ConsumeIntegralInRange<int>(1, 500));
        }
        if (In.ConsumeBool ()) {
          Format += In.ConsumeBool () ? 'l' : 'L';
        }
        Format += Type;

        uint64_t  &Slot = Slots[Used++];
        size_t    Length = In.ConsumeIntegralInRange<size_t>(0, 700);
        switch (Type) {
          case 'a':
            AsciiArguments.emplace_back (Length, TextChar (In));
            Slot = In.ConsumeIntegralInRange<int>(0, 15) == 0 ? 0 : reinterpret_cast<uintptr_t>(AsciiArguments.back ().c_str ());
            break;
          case 's':
            WideArguments.emplace_back (Length, static_cast<CHAR16>(In.ConsumeIntegralInRange<int>(0x20, 0xFFFF)));
            Slot = In.ConsumeIntegralInRange<int>(0, 15) == 0 ? 0 : reinterpret_cast<uintptr_t>(WideArguments.back ().c_str ());
            break;
          case 'c':
            Slot = static_cast<uint64_t>(In.ConsumeBool () ? 0 : In.ConsumeIntegralInRange<int>(0x20, 0xFFFF));
            break;
          case 'r':
            Slot = Status (In);
            break;
          default:
            Slot = In.ConsumeIntegral<uint64_t>();
            break;
        }
      }
    }
  }

  if (In.ConsumeBool ()) {
    Format += '%';                  // a format that ends inside a directive
  }

  std::u16string       WideFormat;
  for (char Byte : Format) {
    WideFormat += static_cast<char16_t>(static_cast<unsigned char>(Byte));    // Latin-1, as the formatter reads it
  }
  std::vector<CHAR16>  FromWide (BufferChars);
  std::vector<CHAR16>  FromAscii (BufferChars);

  UINTN  WideCount  = Call<CHAR16, UnicodeVSPrint> (FromWide.data (), BufferChars * sizeof (CHAR16), WideFormat.c_str (), SLOTS (Slots));
  UINTN  AsciiCount = Call<CHAR8, UnicodeVSPrintAsciiFormat> (FromAscii.data (), BufferChars * sizeof (CHAR16), Format.c_str (), SLOTS (Slots));

  Check (FromWide, WideCount);
  Check (FromAscii, AsciiCount);
  if (WideCount != AsciiCount || FromWide != FromAscii) {
    std::abort ();
  }

  return 0;
}
