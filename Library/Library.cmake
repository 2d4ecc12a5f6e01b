# The support layer: one instance per library class the application uses,
# each listed under its class so that a build can take another instance.
set(ENTRY_POINT_LIB_SOURCES          Library/UefiApplicationEntryPoint.cpp)   # UefiApplicationEntryPoint
set(BOOT_SERVICES_TABLE_LIB_SOURCES  Library/UefiBootServicesTableLib.cpp)    # UefiBootServicesTableLib
set(RUNTIME_SERVICES_TABLE_LIB_SOURCES Library/UefiRuntimeServicesTableLib.cpp) # UefiRuntimeServicesTableLib
set(UEFI_LIB_SOURCES                 Library/UefiLib.cpp)                      # UefiLib: Print
set(PRINT_LIB_SOURCES                Library/BasePrintLib.cpp)                 # PrintLib: the formatter
set(BASE_LIB_SOURCES                 Library/BaseLib.cpp)                      # BaseLib: string lengths
set(DEBUG_LIB_SOURCES                Library/UefiDebugLibStdErr.cpp)           # DebugLib on StdErr
set(MEMORY_ALLOCATION_LIB_SOURCES    Library/UefiMemoryAllocationLib.cpp)      # MemoryAllocationLib
set(SUPPORT_LIBRARY_GLUE_SOURCES     Library/SupportLibrary.cpp)               # the constructors, once for every module
set(DEVICE_PATH_LIB_SOURCES          Library/UefiDevicePathLib.cpp)            # DevicePathLib (the launcher's)
set(SBAT_SOURCES                     Library/SbatSection.cpp)                  # the .sbat section shim asks of every image

set(SUPPORT_LIBRARY_SOURCES
  ${ENTRY_POINT_LIB_SOURCES} ${BOOT_SERVICES_TABLE_LIB_SOURCES} ${RUNTIME_SERVICES_TABLE_LIB_SOURCES}
  ${UEFI_LIB_SOURCES} ${PRINT_LIB_SOURCES} ${BASE_LIB_SOURCES} ${DEBUG_LIB_SOURCES}
  ${MEMORY_ALLOCATION_LIB_SOURCES} ${SUPPORT_LIBRARY_GLUE_SOURCES})

# IoLib, the hardware seam: the processor's instance. Host builds link the
# simulated chipset's instead (Simulation/).
set(IO_LIB_SOURCES Library/IoLibX64.cpp)
