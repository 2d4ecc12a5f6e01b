"""The files under test and where the tests keep things, from the
environment: CTest sets each test's, and a developer can set them by hand
to try one file:

    UEFI_IMAGE=build/UpdateBackupBiosFlag.efi python3 Test/EndToEndTests.py BusTrace
"""

import os

# Variable, and what it names (for the message when it is missing).
_SETTINGS = {
    "UEFI_IMAGE": "the tool's image file",
    "UEFI_LAUNCHER": "the launcher's image file",
    "UEFI_DISK": "the release disk image",
    "UEFI_HOST_BUILD": "the host build's folder",
    "FLEET_COMMAND": "the Linux command, as built",
    "FLEET_COMMAND_TEST_ROOT": "the Linux command's test build, which finds the machine under UPDATE_BACKUP_BIOS_FLAG_ROOT",
    "DEB_FOLDER": "the folder make deb builds the Debian package in",
    "RPM_FOLDER": "the folder make rpm builds the RPM in",
    "NEWEST_OVMF": "the newest Debian release's OVMF folder (make newest-ovmf)",
    "FLEET_CACHE": "the folder that keeps the fleet guest's downloads",
    "SHIM_ROOT": "the folder Debian's signed shim, MokManager and GRUB are unpacked in (make shim)",
}


def _setting(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: it names {_SETTINGS[name]} (ctest sets it)")
    return os.path.abspath(value)


def image():
    return _setting("UEFI_IMAGE")


def launcher():
    return _setting("UEFI_LAUNCHER")


def disk():
    return _setting("UEFI_DISK")


def command():
    return _setting("FLEET_COMMAND")


def test_root_command():
    return _setting("FLEET_COMMAND_TEST_ROOT")


def rpm():
    """The command's RPM (make rpm builds it)."""
    folder = _setting("RPM_FOLDER")
    built = [name for name in os.listdir(folder) if name.endswith(".x86_64.rpm")]
    if len(built) != 1:
        raise RuntimeError(f"{folder} holds {built}, not one package (make rpm builds it)")
    return os.path.join(folder, built[0])


def deb():
    """The command's Debian package (not its debug symbols)."""
    folder = _setting("DEB_FOLDER")
    built = [name for name in os.listdir(folder) if name.startswith("update-backup-bios-flag_") and name.endswith(".deb")]
    if len(built) != 1:
        raise RuntimeError(f"{folder} holds {built}, not one package (make deb builds it)")
    return os.path.join(folder, built[0])


def host_build():
    return _setting("UEFI_HOST_BUILD")


def newest_ovmf():
    return _setting("NEWEST_OVMF")


def fleet_cache():
    return _setting("FLEET_CACHE")


def shim(name="shimx64.efi.signed"):
    """One of Debian's signed shim files: shim itself, or mmx64.efi.signed
    (MokManager)."""
    return _signed_boot_file(os.path.join("usr", "lib", "shim", name))


def signed_grub():
    """Debian's signed GRUB, which shim starts and which starts Debian's kernel."""
    return _signed_boot_file(os.path.join("usr", "lib", "grub", "x86_64-efi-signed", "grubx64.efi.signed"))


def _signed_boot_file(relative):
    path = os.path.join(_setting("SHIM_ROOT"), relative)
    if not os.path.exists(path):
        raise AssertionError(f"{path} is missing (make shim fetches it)")
    return path
