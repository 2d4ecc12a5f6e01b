# The one-shot launcher module: its own sources and the same support layer
# as the tool, and DevicePathLib; it touches no hardware, so it has no IoLib.
set(LAUNCHER_ENTRY_POINT ModuleEntryPoint)
set(LAUNCHER_MODULE_SOURCES
  Launcher/AutoGen.cpp
  Launcher/UpdateBackupBiosFlagLauncher.cpp
)
set(LAUNCHER_SOURCES ${LAUNCHER_MODULE_SOURCES} ${SUPPORT_LIBRARY_SOURCES} ${DEVICE_PATH_LIB_SOURCES})
