# The one-shot launcher module: its own sources and the same support layer
# as the tool; it touches no hardware, so it has no IoLib.
set(LAUNCHER_ENTRY_POINT ModuleEntryPoint)
set(LAUNCHER_SOURCES
  Launcher/AutoGen.cpp
  Launcher/UpdateBackupBiosFlagLauncher.cpp
  ${SUPPORT_LIBRARY_SOURCES}
)
