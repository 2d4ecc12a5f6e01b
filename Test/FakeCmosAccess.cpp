/*
 * Implements the CMOS access functions over one global object: each call is logged first, then
 * served from or stored in its fields.
 */
#include "FakeCmosAccess.h"

#include <cstdio>

#include "Cmos/CmosAccess.h"

FakeCmosAccess  gFakeCmos;

namespace {

std::string
CallWith (const char *Name, unsigned Value)
{
  char  Text[48];

  // Two digits are a minimum: 5 becomes 0x05, while 0x1354 keeps all four.
  std::snprintf (Text, sizeof (Text), "%s 0x%02X", Name, Value);
  return Text;
}

}  // namespace

EFI_STATUS
ReadCmosFlag (UINT8 *Value)
{
  gFakeCmos.Calls.push_back ("ReadCmosFlag");
  // On any other status, warnings included, the caller's byte stays untouched.
  if (gFakeCmos.ReadResult == EFI_SUCCESS) {
    *Value = gFakeCmos.Flag;
  }

  return gFakeCmos.ReadResult;
}

VOID
WriteCmosFlag (UINT8 Value)
{
  gFakeCmos.Calls.push_back (CallWith ("WriteCmosFlag", Value));
  gFakeCmos.Flag = Value;
}

UINT16
ReadCmosChecksum (void)
{
  gFakeCmos.Calls.push_back ("ReadCmosChecksum");
  return gFakeCmos.Checksum;
}

VOID
WriteCmosChecksum (UINT16 Checksum)
{
  gFakeCmos.Calls.push_back (CallWith ("WriteCmosChecksum", Checksum));
  gFakeCmos.Checksum = Checksum;
}
