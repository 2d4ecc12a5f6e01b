// The setter's logic over any CMOS map. The product passes its own constant
// map; host tests reach this form to exercise maps the product never has.
#ifndef CMOS_MAP_INTERNAL_H_
#define CMOS_MAP_INTERNAL_H_

#include "Library/Uefi.h"

#define CMOS_EXCLUDE_FROM_CHECKSUM  ((UINT8) 0x01)

struct CMOS_MAP_ENTRY {
  UINT8  Index;
  UINT8  Data;
  UINT8  Attribute;
};

static_assert (sizeof (CMOS_MAP_ENTRY) == 3, "CMOS map rows are three bytes");

EFI_STATUS SetCmosFlagWithMap (const CMOS_MAP_ENTRY *Map, UINTN EntryCount, const UINT8 *Value);

#endif
