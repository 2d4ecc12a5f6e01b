# The application module: its sources, grouped by library class so that a
# build can swap one instance for another (the image links the processor's
# IoLib, host tests a simulated chipset).
set(MODULE_ENTRY_POINT ModuleEntryPoint)

set(APPLICATION_SOURCES
  Application/AutoGen.cpp
  Application/UpdateBackupBiosFlag.cpp
)
set(CMOS_MAP_SOURCES    Cmos/CmosMap.cpp)
set(CMOS_ACCESS_SOURCES Cmos/CmosAccess.cpp)
set(SUPPORT_LIBRARY_SOURCES
  Library/BaseLib.cpp
  Library/BasePrintLib.cpp
  Library/UefiApplicationEntryPoint.cpp
  Library/UefiBootServicesTableLib.cpp
  Library/UefiDebugLibStdErr.cpp
  Library/UefiLib.cpp
  Library/UefiMemoryAllocationLib.cpp
  Library/UefiRuntimeServicesTableLib.cpp
)
set(IO_LIB_SOURCES Library/IoLibX64.cpp)
