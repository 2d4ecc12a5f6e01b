"""Writes a small, reproducible FAT disk image for UEFI boot media.

The disk has an MBR with one EFI System partition (type 0xEF) starting at
1 MiB, formatted FAT by mtools: no root, no loop devices. Timestamps come
from SOURCE_DATE_EPOCH and the volume serial is fixed, so the same files
give the same bytes. The release's disk is made with it (`make usb`:
python3 Tools/bootdisk.py OUTPUT PATH=FILE...), and the tests' disks too.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
PARTITION_START = 2048                  # sectors: 1 MiB, the usual alignment
DISK_SIGNATURE = 0x55425346             # fixed, for reproducible images
VOLUME_SERIAL = "55425346"
VOLUME_LABEL = "UBBF"
DEFAULT_EPOCH = 315532800               # 1980-01-01, the earliest FAT date


def _master_boot_record(total_sectors):
    partition_sectors = total_sectors - PARTITION_START
    # CHS fields are unused by UEFI: the "beyond CHS" marker FE FF FF.
    entry = struct.pack("<B3sB3sII", 0x00, b"\xfe\xff\xff", 0xEF, b"\xfe\xff\xff",
                        PARTITION_START, partition_sectors)
    record = bytearray(SECTOR)
    struct.pack_into("<I", record, 440, DISK_SIGNATURE)
    record[446:462] = entry
    record[510:512] = b"\x55\xaa"
    return bytes(record)


def esp_device_path_node(size_mib=8):
    """The UEFI hard-drive device-path node of the ESP on a disk that build
    writes with this size: HD(1,MBR,signature,start,size)."""
    total_sectors = size_mib * 1024 * 1024 // SECTOR
    signature = struct.pack("<I", DISK_SIGNATURE).ljust(16, b"\0")
    return struct.pack("<BBHIQQ16sBB", 0x04, 0x01, 42, 1, PARTITION_START, total_sectors - PARTITION_START,
                       signature, 0x01, 0x01)       # MBR partition table, MBR signature


def build(path, files, size_mib=8, epoch=None):
    """Writes the disk at path holding files ({"EFI/BOOT/BOOTX64.EFI": bytes})."""
    if epoch is None:
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH", DEFAULT_EPOCH))
    total_sectors = size_mib * 1024 * 1024 // SECTOR
    with open(path, "wb") as disk:
        disk.write(_master_boot_record(total_sectors))
        disk.truncate(total_sectors * SECTOR)

    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), MTOOLS_SKIP_CHECK="1")
    volume = f"{path}@@{PARTITION_START * SECTOR}"

    def mtools(*command):
        subprocess.run(command, check=True, env=environment)

    mtools("mformat", "-i", volume, "-T", str(total_sectors - PARTITION_START), "-h", "64", "-s", "32",
           "-H", str(PARTITION_START), "-N", VOLUME_SERIAL, "-v", VOLUME_LABEL, "::")
    made = set()
    with tempfile.TemporaryDirectory() as staging:
        for name in sorted(files):
            parts = name.strip("/").split("/")
            for depth in range(1, len(parts)):
                folder = "/".join(parts[:depth])
                if folder not in made:
                    mtools("mmd", "-i", volume, "::/" + folder)
                    made.add(folder)
            local = os.path.join(staging, parts[-1])
            with open(local, "wb") as handle:
                handle.write(files[name])
            os.utime(local, (epoch, epoch))
            mtools("mcopy", "-m", "-i", volume, local, "::/" + "/".join(parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="disk image to write")
    parser.add_argument("files", nargs="+", metavar="PATH_ON_DISK=LOCAL_FILE")
    arguments = parser.parse_args()
    files = {}
    for pair in arguments.files:
        inside, _, local = pair.partition("=")
        with open(local, "rb") as handle:
            files[inside] = handle.read()
    build(arguments.output, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
