// Build-time platform settings. The values come from the platform build
// description (Application/Platform.cmake) as compiler definitions; a setting
// the platform forgot is a compile error here, not a silent default.
#ifndef PCD_LIB_H_
#define PCD_LIB_H_

#include "Uefi.h"

#define FixedPcdGet32(TokenName)  ((UINT32) (FIXED_PCD_VALUE_##TokenName))

#endif
