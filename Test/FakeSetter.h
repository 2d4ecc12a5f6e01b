// A SetUpdateBackupBiosFlag instance that answers with the status the test
// chooses and remembers what it was asked to store.
#ifndef FAKE_SETTER_H_
#define FAKE_SETTER_H_

#include "Library/Uefi.h"

struct FakeSetter {
  EFI_STATUS  Result = EFI_SUCCESS;
  int         Calls  = 0;
  UINT8       Value  = 0;
};

extern FakeSetter  gFakeSetter;

#endif
