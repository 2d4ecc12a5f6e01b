// The support layer as a whole: its constructors, in the order every module
// runs them, and the clearing of what they record, as a freshly loaded image
// has it (for a host that runs one image's code several times).
#ifndef SUPPORT_LIBRARY_H_
#define SUPPORT_LIBRARY_H_

#include "Uefi.h"

// Records the image handle and the tables; neither constructor can fail.
VOID
ProcessSupportLibraryConstructors (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

VOID
ResetSupportLibraryGlobals (
  VOID
  );

#endif
