// The RTC CMOS locations this tool uses, and the only code that reaches them.
#ifndef CMOS_ACCESS_H_
#define CMOS_ACCESS_H_

#include "Library/Uefi.h"

#define UPDATE_BACKUP_BIOS_FLAG_INDEX  ((UINT8) 0x54)   // lower bank
#define CMOS_CHECKSUM_HIGH_INDEX       ((UINT8) 0xFF)   // upper bank
#define CMOS_CHECKSUM_LOW_INDEX        ((UINT8) 0xFE)   // upper bank

// Selects the flag location (keeping the NMI-mask bit) and reads it.
// Always EFI_SUCCESS: port reads cannot report a failure.
EFI_STATUS ReadCmosFlag (UINT8 *Value);

// Selects the flag location (keeping the NMI-mask bit) and writes it.
VOID WriteCmosFlag (UINT8 Value);

// The 16-bit checksum in the upper bank: high byte read first.
UINT16 ReadCmosChecksum (void);

// Low byte written first, then the high byte.
VOID WriteCmosChecksum (UINT16 Checksum);

#endif
