// A CmosAccess instance that records the setter's calls in order and serves
// the values the test chooses, so that the setter's policy is seen alone.
#ifndef FAKE_CMOS_ACCESS_H_
#define FAKE_CMOS_ACCESS_H_

#include <string>
#include <vector>

#include "Library/Uefi.h"

struct FakeCmosAccess {
  UINT8                     Flag         = 0;
  UINT16                    Checksum     = 0;
  EFI_STATUS                ReadResult   = EFI_SUCCESS;
  std::vector<std::string>  Calls;        // "ReadCmosFlag", "WriteCmosFlag 0x55", ...
};

extern FakeCmosAccess  gFakeCmos;

#endif
