#include "CmosAccess.h"
#include "Library/IoLib.h"

namespace {

constexpr UINTN   RTC_INDEX_PORT       = 0x70;   // bit 7 is the NMI mask
constexpr UINTN   RTC_DATA_PORT        = 0x71;
constexpr UINTN   RTC_UPPER_INDEX_PORT = 0x72;
constexpr UINTN   RTC_UPPER_DATA_PORT  = 0x73;
constexpr UINT8   RTC_NMI_MASK_BIT     = 0x80;

constexpr UINTN   CHIPSET_GENERAL_CONTROL_ADDRESS = 0xFED1F410;
// While set, reading the RTC index port returns the value last written to it.
constexpr UINT32  ALTERNATE_ACCESS_MODE_ENABLE    = 0x10;

// Port 0x70 is write-only in normal operation, and it carries the NMI mask
// with the location number. Read the mask back in alternate access mode so
// that selecting the flag location never changes whether NMIs are masked.
// Each access is issued exactly once, in this order, with no delays.
VOID
SelectCmosFlagIndex (void)
{
  MmioWrite32 (CHIPSET_GENERAL_CONTROL_ADDRESS, MmioRead32 (CHIPSET_GENERAL_CONTROL_ADDRESS) | ALTERNATE_ACCESS_MODE_ENABLE);
  MmioRead32 (CHIPSET_GENERAL_CONTROL_ADDRESS);       // flush the posted write before reading the port
  UINT8  NmiMask = IoRead8 (RTC_INDEX_PORT) & RTC_NMI_MASK_BIT;
  MmioWrite32 (CHIPSET_GENERAL_CONTROL_ADDRESS, MmioRead32 (CHIPSET_GENERAL_CONTROL_ADDRESS) & ~ALTERNATE_ACCESS_MODE_ENABLE);
  IoWrite8 (RTC_INDEX_PORT, (UINT8) (NmiMask | UPDATE_BACKUP_BIOS_FLAG_INDEX));
}

UINT8
ReadUpperCmos (UINT8 Index)
{
  IoWrite8 (RTC_UPPER_INDEX_PORT, Index);
  return IoRead8 (RTC_UPPER_DATA_PORT);
}

VOID
WriteUpperCmos (UINT8 Index, UINT8 Value)
{
  IoWrite8 (RTC_UPPER_INDEX_PORT, Index);
  IoWrite8 (RTC_UPPER_DATA_PORT, Value);
}

}  // namespace

EFI_STATUS
ReadCmosFlag (UINT8 *Value)
{
  SelectCmosFlagIndex ();
  *Value = IoRead8 (RTC_DATA_PORT);
  return EFI_SUCCESS;
}

VOID
WriteCmosFlag (UINT8 Value)
{
  SelectCmosFlagIndex ();
  IoWrite8 (RTC_DATA_PORT, Value);
}

UINT16
ReadCmosChecksum (void)
{
  UINT8  High = ReadUpperCmos (CMOS_CHECKSUM_HIGH_INDEX);
  UINT8  Low  = ReadUpperCmos (CMOS_CHECKSUM_LOW_INDEX);

  return (UINT16) ((High << 8) | Low);
}

VOID
WriteCmosChecksum (UINT16 Checksum)
{
  WriteUpperCmos (CMOS_CHECKSUM_LOW_INDEX, (UINT8) (Checksum & 0xFF));
  WriteUpperCmos (CMOS_CHECKSUM_HIGH_INDEX, (UINT8) (Checksum >> 8));
}
