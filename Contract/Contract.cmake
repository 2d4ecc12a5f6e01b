# The facts the tooling shares about the product, defined once: the
# simulation, the emulator, the tools and the tests read them from what the
# build generates here (Contract.h for C++, contract.py for Python). The
# product keeps its own constants, and the preview's golden listing and
# QEMU's trace expectations keep theirs: those are independent checks of the
# product, not users of this file. The Linux command compiles Contract.h
# in (names, GUID, flag) and holds its own platform check to it.
set(CONTRACT_CONTROL_REGISTER     0xFED1F410)   # the chipset's general control register (MMIO)
set(CONTRACT_CONTROL_OFFSET       0x3410)       # its offset in the root complex register block
set(CONTRACT_ALTERNATE_ACCESS     0x10)         # its bit that lets port 0x70 be read back
set(CONTRACT_RTC_INDEX_PORT       0x70)
set(CONTRACT_RTC_DATA_PORT        0x71)
set(CONTRACT_LAST_RTC_PORT        0x73)         # 0x72/0x73: the upper bank
set(CONTRACT_NMI_MASK_BIT         0x80)         # of the value written to the index port
set(CONTRACT_FLAG_INDEX           0x54)         # lower bank
set(CONTRACT_FLAG_VALUE           0x55)
set(CONTRACT_SUCCESS_LINE         "Set update backup BIOS flag successfully")
set(CONTRACT_VENDOR_GUID          "9abfb484-9e9f-4469-a725-490205d814e4")
set(CONTRACT_RESULT_VARIABLE      "UpdateBackupBiosFlagResult")   # stage, then status: 64 bits each
set(CONTRACT_ARMED_VARIABLE       "UpdateBackupBiosFlagArmed")
set(CONTRACT_RESULT_BYTES         16)
set(CONTRACT_STAGE_RETURNED       1)            # the status is the tool's exit status
set(CONTRACT_STAGE_NOT_STARTED    2)            # the status says why the launcher could not start it
set(CONTRACT_STAGE_SET_FROM_LINUX 3)            # the status is the Linux command's set
# Every stage, for the code that must have words for each (the Linux command's status).
set(CONTRACT_STAGES "${CONTRACT_STAGE_RETURNED}, ${CONTRACT_STAGE_NOT_STARTED}, ${CONTRACT_STAGE_SET_FROM_LINUX}")
# The images and where the Linux command's arm puts them: the launcher
# starts the tool beside itself, and the firmware's boot entry has the label.
set(CONTRACT_TOOL_IMAGE           "UpdateBackupBiosFlag.efi")
set(CONTRACT_LAUNCHER_IMAGE       "UpdateBackupBiosFlagLauncher.efi")
set(CONTRACT_ESP_FOLDER           "EFI/UpdateBackupBiosFlag")     # on the EFI system partition, in Linux's spelling
set(CONTRACT_BOOT_LABEL           "Update backup BIOS flag")
# The launcher's console lines, each %s a status name (or eight hex digits)
# but in NOT_LOADED, whose first is the tool's path. A line ending in
# "; restarting" says ", not recorded (%s)" before it when the record could
# not be written.
set(CONTRACT_LAUNCHER_NOT_ARMED    "Launcher: not armed; nothing started, back to the boot manager")
set(CONTRACT_LAUNCHER_NOT_CONSUMED "Launcher: could not consume the armed variable: %s; nothing started, back to the boot manager")
set(CONTRACT_LAUNCHER_RETURNED     "Launcher: the tool returned %s; restarting")
set(CONTRACT_LAUNCHER_NO_IMAGE     "Launcher: could not find its own image (%s); restarting")
set(CONTRACT_LAUNCHER_NO_DEVICE    "Launcher: could not find its own device (%s); restarting")
set(CONTRACT_LAUNCHER_NO_DIRECTORY "Launcher: could not find its own directory (%s); restarting")
set(CONTRACT_LAUNCHER_NO_TOOL_PATH "Launcher: could not make the tool's path (%s); restarting")
set(CONTRACT_LAUNCHER_NOT_LOADED   "Launcher: could not load %s (%s); restarting")
set(CONTRACT_LAUNCHER_NOT_RECORDED ", not recorded (%s)")

set(CONTRACT_FOLDER ${CMAKE_BINARY_DIR}/Contract)
configure_file(${CMAKE_SOURCE_DIR}/Contract/Contract.h.in ${CONTRACT_FOLDER}/Contract.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/Contract/contract.py.in ${CONTRACT_FOLDER}/contract.py @ONLY)
