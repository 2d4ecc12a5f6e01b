# The application module: its own sources and the library classes it uses.
# Which IoLib instance goes with them is the build's choice: the image links
# the processor's, host builds the simulated chipset's.
set(MODULE_ENTRY_POINT ModuleEntryPoint)

include(Cmos/Cmos.cmake)
include(Library/Library.cmake)

set(APPLICATION_SOURCES
  Application/AutoGen.cpp
  Application/UpdateBackupBiosFlag.cpp
)

# Everything but the hardware seam.
set(MODULE_SOURCES ${APPLICATION_SOURCES} ${CMOS_MAP_SOURCES} ${CMOS_ACCESS_SOURCES} ${SUPPORT_LIBRARY_SOURCES})
