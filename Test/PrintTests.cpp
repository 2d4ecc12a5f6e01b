/*
 * Checks the text formatter on its own, then Print on top of a simulated firmware. The formatter
 * tests call the two formatting entry points with a local buffer and compare text and length, so
 * they need no system table. The Print tests hand the library a system table first, then look at
 * what reached the console, the error console and the pool, with one service failing or missing at
 * a time. The library keeps that table in globals, so the fixture clears them on both sides of a
 * test.
 */
#include <gtest/gtest.h>

#include <string>

#include "Library/StatusNames.h"
#include "Library/PcdLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/SupportLibrary.h"
#include "Simulation/SimulatedFirmware.h"

namespace {

// Narrows every character to its low byte so that results compare with plain literals. The high
// byte is lost (U+0141 would read as 'A'), so a test that cares about it must compare the wide
// text.
std::string
LowBytes (const CHAR16 *Text, UINTN Length)
{
  return std::string (Text, Text + Length);
}

// Formats through the UCS-2 entry point into a buffer of BufferChars
// characters; checks that the returned count is the terminated length.
std::string
FormatIn (UINTN BufferChars, const CHAR16 *Format, ...)
{
  // The filler does two jobs: a '#' at the index of the count shows that no terminator was
  // written, and the eight extra characters catch an overrun. With BufferChars 8, indexes 0 to 7
  // belong to the formatter and index 8 must stay '#'.
  std::u16string  Buffer (BufferChars + 8, u'#');
  VA_LIST         Marker;

  VA_START (Marker, Format);
  // The size goes in as bytes but the count comes back in characters: 8 characters are passed as
  // 16.
  UINTN  Count = UnicodeVSPrint (Buffer.data (), BufferChars * sizeof (CHAR16), Format, Marker);
  VA_END (Marker);

  EXPECT_LT (Count, BufferChars);
  EXPECT_EQ (Buffer[Count], u'\0');
  EXPECT_EQ (Buffer[BufferChars], u'#') << "wrote past the buffer";
  return LowBytes (Buffer.data (), Count);
}

// Print's limit in characters, as the platform build sets it (its buffer
// holds one more, the terminator).
constexpr UINTN  kMaxPrint = FixedPcdGet32 (PcdUefiLibMaxPrintBufferSize);

// One more than the limit, so that a text of exactly kMaxPrint characters still fits with its
// terminator.
#define FORMAT(...)  FormatIn (kMaxPrint + 1, __VA_ARGS__)

TEST (FormatterTest, Directives)
{
  EXPECT_EQ (FORMAT (u"plain"), "plain");
  EXPECT_EQ (FORMAT (u"%d|%d|%d", 0, -5, 2147483647), "0|-5|2147483647");
  // The sign counts towards the width and the zeros go after it: -42 in five places is "-0042". A
  // '-' is not taken as a flag, so "%-" is copied as it stands.
  EXPECT_EQ (FORMAT (u"%05d|%5d|%-", -42, 42), "-0042|   42|%-");
  // The smallest INT64 is built by subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ (FORMAT (u"%ld|%Ld", (INT64) -9223372036854775807LL - 1, (INT64) 1), "-9223372036854775808|1");
  EXPECT_EQ (FORMAT (u"%u|%x|%X|%08X", 4294967295U, 0xABCU, 0xABCU, 0x1FU), "4294967295|abc|ABC|0000001F");
  EXPECT_EQ (FORMAT (u"%lx|%LX", 0x123456789ABCDEF0ULL, 0xFFFFFFFFFFFFFFFFULL), "123456789abcdef0|FFFFFFFFFFFFFFFF");
  EXPECT_EQ (FORMAT (u"%a|%5a|%s|%6s", "ab", "ab", u"wide", u"w"), "ab|   ab|wide|     w");
  EXPECT_EQ (FORMAT (u"%a|%s", (const CHAR8 *) nullptr, (const CHAR16 *) nullptr), "<null string>|<null string>");
  EXPECT_EQ (FORMAT (u"%c%c|%%|100%%", 'O', 'K'), "OK|%|100%");
  // An unknown directive is copied with its width and takes no argument; none is passed here.
  EXPECT_EQ (FORMAT (u"%q|%5z"), "%q|%5z");
  // A directive cut off by the end of the format prints nothing, not even its '%'; the next line
  // holds this for one with flag, width and size.
  EXPECT_EQ (FORMAT (u"end %"), "end ");
  EXPECT_EQ (FORMAT (u"end %08l"), "end ");
}

TEST (FormatterTest, LineBreaksBecomeCrLf)
{
  EXPECT_EQ (FORMAT (u"a\nb\n"), "a\r\nb\r\n");
  EXPECT_EQ (FORMAT (u"a\r\nb"), "a\r\nb");
  EXPECT_EQ (FORMAT (u"a\rb\n\n"), "a\rb\r\n\r\n");
  EXPECT_EQ (FORMAT (u"%a", "arg\n"), "arg\n");     // only the format's breaks are converted
  EXPECT_EQ (FORMAT (u"50%\r\n%05\n"), "50%\r\n%05\r\n");  // a break ends an unfinished directive
}

TEST (FormatterTest, AsciiFormatGivesSameText)
{
  // Compared as wide text on purpose: a sign-extended 0xE9 would become 0xFFE9, whose low byte is
  // the same, so LowBytes would hide the error.
  CHAR16  Buffer[64];

  auto  Ascii = [&](const CHAR8 *Format, ...) {
    VA_LIST  Marker;
    VA_START (Marker, Format);
    UINTN  Count = UnicodeVSPrintAsciiFormat (Buffer, sizeof (Buffer), Format, Marker);
    VA_END (Marker);
    return std::u16string (Buffer, Count);
  };

  EXPECT_EQ (Ascii ("ASSERT %a(%d): %a\n", "File.cpp", 12, "x != 0"), u"ASSERT File.cpp(12): x != 0\r\n");
  EXPECT_EQ (Ascii ("%r|%08X", EFI_NOT_READY, 0xBEEFU), u"Not Ready|0000BEEF");
  // Narrow format bytes are Latin-1: 0xE9 is U+00E9, never sign-extended.
  EXPECT_EQ (Ascii ("caf\xE9\n"), u"caf\u00E9\r\n");
  // Both ends of the range with the top bit set, in the format and, for 0xFF, in a %a argument as
  // well.
  EXPECT_EQ (Ascii ("\x80|\xFF|%a", "\xFF"), u"\u0080|\u00FF|\u00FF");
}

// Output is cut to the buffer and always terminated; a line break that does
// not fit whole is dropped rather than split.
TEST (FormatterTest, CutsAtBufferEnd)
{
  std::u16string  Long (kMaxPrint + 80, u'x');

  EXPECT_EQ (FormatIn (kMaxPrint + 1, Long.c_str ()), std::string (kMaxPrint, 'x'));
  EXPECT_EQ (FormatIn (8, u"%a", "0123456789"), "0123456");
  // Width 10 asks for nine spaces before the digit, but seven characters fit, so the digit is
  // never reached.
  EXPECT_EQ (FormatIn (8, u"%10d", 5), "       ");
  // A width past the formatter's cap stops counting instead of wrapping:
  // 2^64 + 3 would wrap to a width of 3 and print "  5".
  EXPECT_EQ (FormatIn (40, u"%18446744073709551619d|", 5), std::string (39, ' '));
  EXPECT_EQ (FormatIn (40, u"%018446744073709551619d|", 5), std::string (39, '0'));
  // Six characters leave one place before the terminator and the break needs two. The X would fit
  // there, yet output ends at the dropped break. With five characters, as in the next check, CR
  // and LF fill the buffer exactly.
  EXPECT_EQ (FormatIn (8, u"123456\nX"), "123456");
  EXPECT_EQ (FormatIn (8, u"12345\nX"), "12345\r\n");
  EXPECT_EQ (FormatIn (1, u"anything"), "");
}

struct StatusName {
  EFI_STATUS   Status;
  const char  *Text;
};

TEST (FormatterTest, StatusNames)
{
  // The top bit tells errors from warnings, so code 4 has two names. It is absent from the digits
  // of an unnamed code: error 25 prints as 00000019, and warning 0x1ABCDEF01 loses its leading 1.
  const StatusName  Names[] = {
    { EFI_SUCCESS, "Success" },
    { ENCODE_WARNING (1), "Warning Unknown Glyph" },
    { ENCODE_WARNING (2), "Warning Delete Failure" },
    { ENCODE_WARNING (3), "Warning Write Failure" },
    { ENCODE_WARNING (4), "Warning Buffer Too Small" },
    { ENCODE_ERROR (1), "Load Error" },
    { ENCODE_ERROR (2), "Invalid Parameter" },
    { ENCODE_ERROR (3), "Unsupported" },
    { ENCODE_ERROR (4), "Bad Buffer Size" },
    { ENCODE_ERROR (5), "Buffer Too Small" },
    { ENCODE_ERROR (6), "Not Ready" },
    { ENCODE_ERROR (7), "Device Error" },
    { ENCODE_ERROR (8), "Write Protected" },
    { ENCODE_ERROR (9), "Out of Resources" },
    { ENCODE_ERROR (10), "Volume Corrupt" },
    { ENCODE_ERROR (11), "Volume Full" },
    { ENCODE_ERROR (12), "No Media" },
    { ENCODE_ERROR (13), "Media changed" },
    { ENCODE_ERROR (14), "Not Found" },
    { ENCODE_ERROR (15), "Access Denied" },
    { ENCODE_ERROR (16), "No Response" },
    { ENCODE_ERROR (17), "No mapping" },
    { ENCODE_ERROR (18), "Time out" },
    { ENCODE_ERROR (19), "Not started" },
    { ENCODE_ERROR (20), "Already started" },
    { ENCODE_ERROR (21), "Aborted" },
    { ENCODE_ERROR (22), "ICMP Error" },
    { ENCODE_ERROR (23), "TFTP Error" },
    { ENCODE_ERROR (24), "Protocol Error" },
    // Unnamed: eight upper-case hex digits of the low 32 bits.
    { ENCODE_ERROR (25), "00000019" },
    { ENCODE_ERROR (0), "00000000" },
    { ENCODE_ERROR (0xDEADBEEFULL), "DEADBEEF" },
    { ENCODE_WARNING (5), "00000005" },
    { ENCODE_WARNING (0x1ABCDEF01ULL), "ABCDEF01" },
  };

  for (const StatusName &Name : Names) {
    EXPECT_EQ (FORMAT (u"%r", Name.Status), Name.Text) << std::hex << Name.Status;
  }
}

// The launcher and the Linux command name every code UEFI defines; the
// codes %r leaves as numbers are named here, unassigned ones are not.
TEST (FormatterTest, StatusTextNamesEveryUefiCode)
{
  const StatusName  Names[] = {
    { ENCODE_WARNING (4), "Warning Buffer Too Small" },
    { ENCODE_WARNING (5), "Warning Stale Data" },
    { ENCODE_WARNING (6), "Warning File System" },
    { ENCODE_WARNING (7), "Warning Reset Required" },
    { ENCODE_WARNING (8), "00000008" },
    { ENCODE_ERROR (24), "Protocol Error" },
    { ENCODE_ERROR (25), "Incompatible Version" },
    { ENCODE_ERROR (26), "Security Violation" },
    { ENCODE_ERROR (27), "CRC Error" },
    { ENCODE_ERROR (28), "End of Media" },
    { ENCODE_ERROR (29), "0000001D" },
    { ENCODE_ERROR (30), "0000001E" },
    { ENCODE_ERROR (31), "End of File" },
    { ENCODE_ERROR (32), "Invalid Language" },
    { ENCODE_ERROR (33), "Compromised Data" },
    { ENCODE_ERROR (34), "IP Address Conflict" },
    { ENCODE_ERROR (35), "HTTP Error" },
    { ENCODE_ERROR (36), "00000024" },
    { ENCODE_ERROR (0), "00000000" },
    { ENCODE_ERROR (0xDEADBEEFULL), "DEADBEEF" },
  };

  for (const StatusName &Name : Names) {
    // Eight digits and the terminator, for codes without a name.
    CHAR8  Digits[9];
    EXPECT_STREQ (StatusText (Name.Status, Digits), Name.Text) << std::hex << Name.Status;
  }
}

// Firmware is a member, so it is built before SetUp and destroyed after TearDown: the library
// globals are cleared while the table they point to still exists. Tests may change the table or
// the faults after SetUp, before they call Print.
class PrintTest : public ::testing::Test {
protected:
  SimulatedFirmware  Firmware;

  void SetUp () override
  {
    ResetSupportLibraryGlobals ();
    UefiBootServicesTableLibConstructor (Firmware.ImageHandle (), &Firmware.SystemTable);
  }

  void TearDown () override { ResetSupportLibraryGlobals (); }
};

TEST_F (PrintTest, WritesOnePoolBufferToConsoleAndFreesIt)
{
  // "Value 7" is seven characters and the converted line break adds two. The buffer is requested
  // at full size however short the text is.
  EXPECT_EQ (Print (u"Value %d\n", 7), 9u);

  EXPECT_EQ (Firmware.ConOut.Ascii (), "Value 7\r\n");
  EXPECT_EQ (Firmware.ConOut.Calls, 1);
  ASSERT_EQ (Firmware.Allocations.size (), 1u);
  EXPECT_EQ (Firmware.Allocations[0].Type, EfiBootServicesData);
  EXPECT_EQ (Firmware.Allocations[0].Size, (kMaxPrint + 1) * sizeof (CHAR16));
  EXPECT_TRUE (Firmware.Outstanding.empty ());
  EXPECT_EQ (Firmware.StdErr.Ascii (), "");
}

TEST_F (PrintTest, LongOutputIsCutToTheBufferSize)
{
  std::u16string  Long (kMaxPrint + 180, u'y');

  EXPECT_EQ (Print (u"%s", Long.c_str ()), kMaxPrint);
  EXPECT_EQ (Firmware.ConOut.Ascii (), std::string (kMaxPrint, 'y'));
}

TEST_F (PrintTest, RejectedTextCountsAsNothingWritten)
{
  // The console is called and refuses: the count is 0, not the formatted length, and the buffer
  // must still be freed.
  Firmware.Faults.ConOutResult = EFI_DEVICE_ERROR;

  EXPECT_EQ (Print (u"lost\n"), 0u);
  EXPECT_EQ (Firmware.ConOut.Calls, 1);
  EXPECT_TRUE (Firmware.Outstanding.empty ());
  EXPECT_EQ (Firmware.StdErr.Ascii (), "");
}

TEST_F (PrintTest, NoConsoleIsReportedAndNothingAllocated)
{
  Firmware.SystemTable.ConOut = nullptr;

  EXPECT_EQ (Print (u"lost\n"), 0u);
  // The asserted expression appears with NULL already expanded, so the match depends on the
  // variable's name and on how NULL is defined. Print must also return after the report.
  EXPECT_NE (Firmware.StdErr.Ascii ().find ("Console != ((void *) 0)\r\n"), std::string::npos)
    << Firmware.StdErr.Ascii ();
  EXPECT_TRUE (Firmware.Allocations.empty ());
}

TEST_F (PrintTest, FailedAllocationIsReportedAndNothingWritten)
{
  Firmware.Faults.AllocateResult = EFI_OUT_OF_RESOURCES;

  EXPECT_EQ (Print (u"lost\n"), 0u);
  EXPECT_NE (Firmware.StdErr.Ascii ().find ("Buffer != ((void *) 0)\r\n"), std::string::npos)
    << Firmware.StdErr.Ascii ();
  EXPECT_EQ (Firmware.ConOut.Calls, 0);
  // With no buffer obtained, FreePool must not be called at all, not even with a null pointer.
  EXPECT_EQ (Firmware.FreeCalls, 0);
}

TEST_F (PrintTest, FailedFreeIsReportedAfterTheText)
{
  Firmware.Faults.FreeResult = EFI_INVALID_PARAMETER;

  EXPECT_EQ (Print (u"shown\n"), 7u);
  EXPECT_EQ (Firmware.ConOut.Ascii (), "shown\r\n");

  const std::string  Errors = Firmware.StdErr.Ascii ();
  // Searching backwards from position 0 tests the prefix alone. The line number that follows is
  // left unchecked, so edits to the library source do not break the test.
  EXPECT_EQ (Errors.rfind ("\r\nASSERT_EFI_ERROR (Status = Invalid Parameter)\r\nASSERT Library/UefiMemoryAllocationLib.cpp(", 0), 0u)
    << Errors;
  // The expected ending is 24 characters long; the size test comes first to keep the subtraction
  // from wrapping on short output.
  EXPECT_TRUE (Errors.size () > 24 && Errors.substr (Errors.size () - 24) == "): !EFI_ERROR (Status)\r\n") << Errors;
}

TEST_F (PrintTest, NoSystemTableMeansNoOutputAndNoCrash)
{
  // Undoes what SetUp installed, while Firmware stays alive to show that no call reached it.
  ResetSupportLibraryGlobals ();

  EXPECT_EQ (Print (u"lost\n"), 0u);
  EXPECT_EQ (Firmware.ConOut.Calls + Firmware.StdErr.Calls, 0);
  EXPECT_TRUE (Firmware.Allocations.empty ());
}

}  // namespace
