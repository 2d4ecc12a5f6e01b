#!/usr/bin/env python3
"""The fleet command's own logic, fast and without a guest, over a made-up
machine: /sys a tree of files (an efivarfs directory of Name-GUID files, the
LPC bridge's PCI files, the CMOS nvmem file, the ESP's block device),
/dev/sda a file holding the disk's partition table, /proc/mounts saying what
is mounted, the EFI system partition a folder on /boot/efi (the guest's
end-to-end test has the real vfat and efivarfs), and reboot a stub that
records its calls.

Most cases run the command's test build, which finds that machine under the
folder UPDATE_BACKUP_BIOS_FLAG_ROOT names: no root, no namespace, so the
classes run side by side. As root, they run it in Debian 11's userland (its
glibc 2.31 and dash), chrooted into; without root, in this system's. The cases that need what only real mounts show (a
read-only variable, efivarfs's immutable flag) run the shipped command as
root in a mount namespace of its own, where the tree is bound over /sys,
/proc, /dev, /run and /boot.

The boot manager's variables are built and read here with this file's own
encoder of load options and device paths, and efibootmgr reads the same
directory (EFIVARFS_PATH) as a second oracle.

Settings from the environment (testbed.settings): FLEET_COMMAND and
FLEET_COMMAND_TEST_ROOT (the command to test, and its test build); UEFI_IMAGE and UEFI_LAUNCHER (the images it copies) if
set, else any files will do.
"""

import fcntl
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import uuid

import contract
from testbed import guest, keys, settings

COMMAND = settings.command()
TEST_ROOT_COMMAND = settings.test_root_command()
AS_ROOT = os.geteuid() == 0
IMAGE_NAMES = (contract.TOOL_IMAGE, contract.LAUNCHER_IMAGE)
GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
RESULT = f"{contract.RESULT_VARIABLE}-{contract.VENDOR_GUID}"
ARMED = f"{contract.ARMED_VARIABLE}-{contract.VENDOR_GUID}"
SECURE_BOOT = f"SecureBoot-{GLOBAL}"
DB = "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f"
MOK_LIST_RT = "MokListRT-605dab50-e046-4300-abb6-3dd810dd8b23"
BOOT_NEXT = f"BootNext-{GLOBAL}"
BOOT_ORDER = f"BootOrder-{GLOBAL}"
ESP_FOLDER = contract.ESP_FOLDER
LOADER = "\\" + ESP_FOLDER.replace("/", "\\") + "\\" + contract.LAUNCHER_IMAGE
OUR_LABEL = contract.BOOT_LABEL
DISK_SIGNATURE = "55425346"
PARTITION_GUID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"
PARTITION_START, PARTITION_SIZE = 0x800, 0x1F800
OUR_TEXT = f"HD(1,MBR,0x{DISK_SIGNATURE},0x800,0x1f800)/File({LOADER})"
ATTRIBUTES = b"\x07\x00\x00\x00"
NVMEM_FIRST = 14


def result_bytes(stage, status):
    return ATTRIBUTES + stage.to_bytes(8, "little") + status.to_bytes(8, "little")


def boot_name(number):
    return f"Boot{number:04X}-{GLOBAL}"


def hard_drive_file_path(table, loader=LOADER, signature=DISK_SIGNATURE, partition=1):
    """HD(partition, MBR|GPT, signature, start, size)/File(loader)/End, as the UEFI specification lays it out."""
    if table == "GPT":
        sig, kind = uuid.UUID(PARTITION_GUID).bytes_le, 2
    else:
        sig, kind = bytes.fromhex(signature)[::-1] + bytes(12), 1
    node = struct.pack("<BBHIQQ16sBB", 4, 1, 42, partition, PARTITION_START, PARTITION_SIZE, sig, kind, kind)
    text = (loader + "\0").encode("utf-16-le")
    return node + struct.pack("<BBH", 4, 4, 4 + len(text)) + text + b"\x7f\xff\x04\x00"


def load_option(label, path, active=True, optional=b""):
    return (ATTRIBUTES + struct.pack("<IH", 1 if active else 0, len(path)) + (label + "\0").encode("utf-16-le")
            + path + optional)


def parse_load_option(data):
    """(active, label, device path) of a Boot#### variable's bytes; Nones if it is not one."""
    try:
        attributes, length = struct.unpack_from("<IH", data, 4)
        end = data.index(b"\0\0", 10)
        end += (end - 10) % 2
        return bool(attributes & 1), data[10:end].decode("utf-16-le"), data[end + 2:end + 2 + length]
    except (struct.error, ValueError):
        return None, None, None


def optional_data(data):
    """What a Boot#### variable hands its file after the device path."""
    attributes, length = struct.unpack_from("<IH", data, 4)
    end = data.index(b"\0\0", 10)
    end += (end - 10) % 2
    return data[end + 2 + length:]


def boot_numbers(data):
    return [f"{n:04X}" for n in struct.unpack(f"<{(len(data) - 4) // 2}H", data[4:])] if data else None


class FakeMachine:
    """One machine's worth of firmware variables, sysfs, ESP and tools; with
    real_mounts, run in a namespace where it is mounted as a machine's."""

    def __init__(self, root, images, real_mounts=False, immutable=AS_ROOT, userland=None):
        self.root, self.images, self.real_mounts, self.immutable = root, images, real_mounts, immutable
        self.userland = userland
        self.command = COMMAND if real_mounts else TEST_ROOT_COMMAND
        self.sys = os.path.join(root, "sys")
        self.efivars = os.path.join(self.sys, "firmware", "efi", "efivars")
        self.lpc = os.path.join(self.sys, "bus", "pci", "devices", "0000:00:1f.0")
        self.nvmem = os.path.join(self.sys, "bus", "nvmem", "devices", "cmos_nvram0", "nvmem")
        self.esp = os.path.join(root, "boot", "efi")
        self.bin = os.path.join(root, "bin")
        for folder in (self.efivars, self.lpc, os.path.dirname(self.nvmem), self.bin, os.path.join(root, "dev"),
                       os.path.join(root, "proc"), os.path.join(root, "run", "lock"), self.esp,
                       os.path.join(self.sys, "class", "block"), os.path.join(self.sys, "devices", "ata", "sda", "sda1")):
            os.makedirs(folder, exist_ok=True)
        self.set_mounts()
        self.write(os.path.join(self.sys, "devices", "ata", "sda", "sda1", "partition"), "1\n")
        self.disk = os.path.join(root, "dev", "sda")
        self.set_disk("MBR")
        os.symlink("../../devices/ata/sda/sda1", os.path.join(self.sys, "class", "block", "sda1"))
        self.set_lpc_bridge()
        self.write(self.nvmem, bytes(242))
        os.makedirs(os.path.join(self.esp, "EFI"))
        self.write(os.path.join(self.bin, "reboot"),
                   '#!/bin/sh\necho called >> "$FAKE_REBOOT_LOG"\nexit "${FAKE_REBOOT_EXIT:-0}"\n', mode=0o755)
        self.reboot_log = os.path.join(root, "reboots")
        self.reboot_exit = 0
        self.set_variable(boot_name(1), load_option("Linux", hard_drive_file_path("MBR", "\\EFI\\linux\\vmlinuz.efi")))
        self.reboot_in_place()

    def reboot_in_place(self):
        """What a reboot changes for the command: a new boot id."""
        folder = os.path.join(self.root, "proc", "sys", "kernel", "random")
        os.makedirs(folder, exist_ok=True)
        self.write(os.path.join(folder, "boot_id"), f"{uuid.uuid4()}\n")
        self.set_variable(BOOT_ORDER, ATTRIBUTES + b"\x01\x00")

    @staticmethod
    def write(path, data, mode=0o644):
        with open(path, "wb") as handle:
            handle.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, mode)

    def set_mounts(self, esp_line="/dev/sda1 /boot/efi vfat rw 0 0"):
        self.write(os.path.join(self.root, "proc", "mounts"),
                   f"efivarfs /sys/firmware/efi/efivars efivarfs rw 0 0\n{esp_line}\n")

    def set_disk(self, table):
        """The disk's first sectors: an MBR with its signature and partition
        1, or a protective MBR and a GPT whose first partition has PARTITION_GUID."""
        disk = bytearray(4 * 512)
        disk[440:444] = bytes.fromhex(DISK_SIGNATURE)[::-1]
        disk[510:512] = b"\x55\xaa"
        entry = 446
        if table == "GPT":
            disk[entry + 4] = 0xEE
            struct.pack_into("<II", disk, entry + 8, 1, 0xFFFFFFFF)
            disk[512:520] = b"EFI PART"
            struct.pack_into("<QII", disk, 512 + 72, 2, 4, 128)          # entries from LBA 2, 4 of 128 bytes
            disk[1024:1040] = uuid.UUID("c12a7328-f81f-11d2-ba4b-00a0c93ec93b").bytes_le
            disk[1024 + 16:1024 + 32] = uuid.UUID(PARTITION_GUID).bytes_le
            struct.pack_into("<QQ", disk, 1024 + 32, PARTITION_START, PARTITION_START + PARTITION_SIZE - 1)
        else:
            disk[entry + 4] = 0xEF
            struct.pack_into("<II", disk, entry + 8, PARTITION_START, PARTITION_SIZE)
        self.write(self.disk, bytes(disk))
        return hard_drive_file_path(table)

    def set_lpc_bridge(self, vendor="0x8086", device_class="0x060100", rcba=contract.ROOT_COMPLEX_BASE | 1):
        config = bytearray(256)
        config[0xF0:0xF4] = rcba.to_bytes(4, "little")
        self.write(os.path.join(self.lpc, "vendor"), vendor + "\n")
        self.write(os.path.join(self.lpc, "class"), device_class + "\n")
        self.write(os.path.join(self.lpc, "config"), bytes(config))

    def variable(self, name):
        path = os.path.join(self.efivars, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as handle:
            return handle.read()

    def set_variable(self, name, data):
        self.release_variables()
        self.write(os.path.join(self.efivars, name), data)
        self.mark_variables_immutable()

    def remove_variable(self, name):
        self.release_variables()
        os.remove(os.path.join(self.efivars, name))

    def entries(self):
        """{number: (active, label, device path)} of every Boot#### variable."""
        found = {}
        for name in os.listdir(self.efivars):
            if re.fullmatch(f"Boot[0-9A-Fa-f]{{4}}-{GLOBAL}", name):
                found[name[4:8]] = parse_load_option(self.variable(name))
        return found

    def boot_next(self):
        data = self.variable(BOOT_NEXT)
        return None if data is None or len(data) != 6 else f"{struct.unpack('<H', data[4:6])[0]:04X}"

    def boot_order(self):
        return boot_numbers(self.variable(BOOT_ORDER))

    def esp_files(self):
        """Every file and folder on the ESP: {path: bytes, or the kind of a special file}."""
        files = {}
        for folder, folders, names in os.walk(self.esp):
            files.update({os.path.relpath(os.path.join(folder, name), self.esp) + "/": "folder" for name in folders})
            for name in names:
                path = os.path.join(folder, name)
                if stat.S_ISFIFO(os.lstat(path).st_mode):
                    files[os.path.relpath(path, self.esp)] = "fifo"
                    continue
                with open(path, "rb") as handle:
                    files[os.path.relpath(path, self.esp)] = handle.read()
        return files

    def put_on_esp(self, path, data):
        os.makedirs(os.path.dirname(os.path.join(self.esp, path)), exist_ok=True)
        self.write(os.path.join(self.esp, path), data)

    def snapshot(self):
        """What the firmware and the next boot would see."""
        variables = {name: self.variable(name) for name in sorted(os.listdir(self.efivars))}
        return variables, self.esp_files()

    def path(self, system_path):
        """Where the command finds a path of the system."""
        return system_path if self.real_mounts else self.root + system_path

    def run_shell(self, snippet, path_prefix=None, setup_extra=""):
        """Runs a shell snippet on the machine (as root in its namespace with
        real_mounts; setup_extra runs there first); returns the CompletedProcess."""
        environment = dict(os.environ, FAKE_REBOOT_LOG=self.reboot_log, FAKE_REBOOT_EXIT=str(self.reboot_exit),
                           PATH=f"{self.bin}:{path_prefix or os.environ['PATH']}", IMAGES=self.images,
                           COMMAND=os.path.abspath(self.command), UPDATE_BACKUP_BIOS_FLAG_ROOT=self.root)
        if not self.real_mounts:
            done = subprocess.run(self.in_userland(setup_extra + snippet), capture_output=True, env=environment)
            self.mark_variables_immutable()
            return done
        setup = (
            "set -e; mount --make-rprivate /; "
            # /dev: the disk's file and the real null device, nothing else.
            f"mkdir -p '{self.root}/host-dev'; mount --bind /dev '{self.root}/host-dev'; mount -t tmpfs none /dev; "
            f"touch /dev/null /dev/sda; mount --bind '{self.root}/host-dev/null' /dev/null; "
            f"mount --bind '{self.disk}' /dev/sda; "
            f"mount --bind '{self.root}/boot' /boot; "
            f"mount --bind '{self.root}/run' /run; mount --bind '{self.sys}' /sys; "
            f"mount --bind '{self.root}/proc' /proc; {setup_extra} set +e; " + snippet)
        done = subprocess.run(["unshare", "-m", "sh", "-c", setup], capture_output=True, env=environment)
        self.mark_variables_immutable()
        return done

    def in_userland(self, snippet):
        """The shell that runs snippet: this system's, or, with a userland,
        that tree's, chrooted into with the folders the snippet needs (the
        machine's tree, the images, the command's) at their own paths."""
        if self.userland is None:
            return ["sh", "-c", snippet]
        needed = {os.path.dirname(self.root), os.path.dirname(os.path.abspath(self.command)), "/dev"}
        binds = "".join(f"mkdir -p '{self.userland}{path}' && mount --rbind '{path}' '{self.userland}{path}' && "
                        for path in sorted(needed))
        return ["unshare", "-m", "sh", "-c",
                f"mount --make-rprivate / && {binds}mkdir -p '{self.userland}/proc' && "
                f"mount -t proc proc '{self.userland}/proc' && exec chroot '{self.userland}' /bin/sh -c \"$0\"", snippet]

    def mark_variables_immutable(self):
        """As efivarfs shows the variables it does not know: the command must
        clear the flag first (where this process may set it: as root)."""
        if not self.immutable:
            return
        names = [os.path.join(self.efivars, n) for n in os.listdir(self.efivars)]
        if names:
            subprocess.run(["chattr", "+i", *names], capture_output=True)

    def release_variables(self):
        if self.immutable:
            subprocess.run(["chattr", "-R", "-i", self.efivars], check=True, capture_output=True)

    def run_command(self, arguments, path_prefix=None, setup_extra=""):
        quoted = " ".join("'" + a.replace("'", "'\\''") + "'" for a in arguments)
        return self.run_shell(f'"$COMMAND" {quoted}', path_prefix, setup_extra)

    def run(self, *arguments, path_prefix=None, setup_extra=""):
        """The command with the arguments (and --images for arm); returns (exit, the parsed JSON line)."""
        images = ["--images", self.images] if "arm" in arguments else []
        done = self.run_command([*images, *arguments], path_prefix, setup_extra)
        return done.returncode, parse_one_line(done)

    def read_only(self, name):
        """Setup that makes one variable read-only for the command (writes and deletes fail)."""
        assert self.real_mounts, "a read-only variable needs a real mount"
        path = f"/sys/firmware/efi/efivars/{name}"
        return f"mount --bind '{path}' '{path}'; mount -o remount,ro,bind '{path}';"


def parse_one_line(done):
    """The command prints exactly one line, and with --json it is JSON whatever it says."""
    lines = done.stdout.decode().splitlines()
    if len(lines) != 1:
        raise AssertionError(f"expected one line, got {lines!r}; stderr {done.stderr.decode()!r}")
    report = json.loads(lines[0])
    if report["exit"] != done.returncode:
        raise AssertionError(f"the line says exit {report['exit']}, the process {done.returncode}")
    return report


class Case(unittest.TestCase):
    REAL_MOUNTS = False
    # The userland the command runs among: as root, Debian 11's (its glibc
    # 2.31 and dash, the oldest shown), chrooted into; without root, this
    # system's. The command is the same static file in either.
    USERLAND = staticmethod(guest.oldest_userland) if AS_ROOT else None

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        images = os.path.join(self.scratch, "images")
        os.makedirs(images)
        for name, variable in zip(IMAGE_NAMES, ("UEFI_IMAGE", "UEFI_LAUNCHER")):
            source = os.environ.get(variable)
            if source:
                shutil.copyfile(source, os.path.join(images, name))
            else:
                FakeMachine.write(os.path.join(images, name), f"stand-in for {name}".encode())
        self.images = images
        self.machine = FakeMachine(os.path.join(self.scratch, "machine"), images, self.REAL_MOUNTS,
                                   userland=self.USERLAND and self.USERLAND())

    def tearDown(self):
        subprocess.run(["chattr", "-R", "-i", self.scratch], capture_output=True)
        shutil.rmtree(self.scratch)

    def image(self, name):
        with open(os.path.join(self.images, name), "rb") as handle:
            return handle.read()

    def our_entries(self):
        return {n: e for n, e in self.machine.entries().items() if e[1] == OUR_LABEL}

    def assert_armed(self, report, path=None):
        self.assertEqual(report["exit"], 0, report)
        entries = self.our_entries()
        self.assertEqual(len(entries), 1, entries)
        number, (active, _, found) = next(iter(entries.items()))
        self.assertEqual((found, active), (path or hard_drive_file_path("MBR"), True))
        self.assertEqual(self.machine.boot_next(), number)
        self.assertEqual(self.machine.boot_order()[-1], number, "the entry goes at the end of BootOrder")
        files = self.machine.esp_files()
        self.assertEqual({k: v for k, v in files.items() if k.startswith(ESP_FOLDER)},
                         {f"{ESP_FOLDER}/": "folder", **{f"{ESP_FOLDER}/{name}": self.image(name) for name in IMAGE_NAMES}})
        self.assertEqual(self.machine.variable(ARMED), ATTRIBUTES + b"\x01")
        return number

    def add_entry(self, number, label, path=b"\x01\x01\x06\x00\x00\x1f\x7f\xff\x04\x00", active=True):
        self.machine.set_variable(boot_name(number), load_option(label, path, active))


class Arm(Case):
    def test_arms_once_reuses_its_entry_and_removes_the_old_result(self):
        for table in ("MBR", "GPT"):
            with self.subTest(table=table):
                path = self.machine.set_disk(table)
                self.machine.set_variable(RESULT, result_bytes(1, 0))
                status, report = self.machine.run("--json", "arm")
                number = self.assert_armed(report, path)
                self.assertTrue(report["changed"])
                self.assertEqual(self.machine.boot_order(), ["0001", number])
                self.assertIsNone(self.machine.variable(RESULT))
                status, report = self.machine.run("arm", "--json")
                self.assertEqual(self.assert_armed(report, path), number)
                self.assertEqual(self.machine.boot_order(), ["0001", number], "arming twice added the entry twice")
                status, report = self.machine.run("--json", "disarm")
                self.assertEqual(status, 0, report)
                self.assertEqual(self.machine.boot_order(), ["0001"], "disarm restores BootOrder")

    def test_efibootmgr_reads_the_entry_the_command_made(self):
        # A second oracle, which the Makefile installs: missing, this fails.
        status, report = self.machine.run("--json", "arm")
        number = self.assert_armed(report)
        listing = subprocess.run(["efibootmgr", "-v"], capture_output=True, text=True, check=True,
                                 env=dict(os.environ, EFIVARFS_PATH=self.machine.efivars + "/")).stdout
        self.assertIn(f"BootNext: {number}", listing)
        self.assertIn(f"BootOrder: 0001,{number}", listing)
        line = next(line for line in listing.splitlines() if line.startswith(f"Boot{number}"))
        self.assertRegex(line, rf"^Boot{number}\* {OUR_LABEL}\s+{re.escape(OUR_TEXT)}")

    def test_an_entry_that_does_not_start_our_launcher_here_is_replaced(self):
        other_disk = hard_drive_file_path("MBR", signature="12345678")
        other_file = hard_drive_file_path("MBR", loader="\\EFI\\Other\\Launcher.efi")
        for active, path in ((False, hard_drive_file_path("MBR")), (True, other_disk), (True, other_file)):
            with self.subTest(active=active, path=path):
                self.add_entry(4, OUR_LABEL, path, active)
                self.machine.set_variable(BOOT_ORDER, ATTRIBUTES + b"\x01\x00\x04\x00")
                status, report = self.machine.run("--json", "arm")
                number = self.assert_armed(report)
                self.assertNotEqual(number, "0004")
                self.assertNotIn("0004", self.machine.entries())
                self.assertEqual(self.machine.boot_order(), ["0001", number], "the stale entry stayed in BootOrder")
                self.machine.run("--json", "disarm")

    def test_a_lowercase_entry_of_ours_is_replaced_and_arming_works(self):
        self.machine.set_variable(f"Boot000a-{GLOBAL}", load_option(OUR_LABEL, hard_drive_file_path("MBR")))
        status, report = self.machine.run("--json", "arm")
        number = self.assert_armed(report)
        self.assertEqual(report["entry"], f"Boot{number}")

    def test_interrupted_after_a_change_it_undoes_what_it_did(self):
        # The launcher's old copy on the ESP is a pipe: the command stops on
        # it after copying the tool, until this side has sent the signal and
        # the pipe its bytes. The undo puts those bytes back.
        old = b"an older launcher"
        launcher = os.path.join(ESP_FOLDER, contract.LAUNCHER_IMAGE)
        os.makedirs(os.path.join(self.machine.esp, ESP_FOLDER))
        self.machine.set_variable(RESULT, result_bytes(1, 0))
        for signal in ("TERM", "INT", "HUP"):
            with self.subTest(signal=signal):
                self.machine.put_on_esp(launcher, old)
                before = self.machine.snapshot()
                os.remove(os.path.join(self.machine.esp, launcher))
                os.mkfifo(os.path.join(self.machine.esp, launcher))
                inside = self.machine.path(f"/boot/efi/{launcher}")
                done = self.machine.run_shell(
                    f'"$COMMAND" --images "$IMAGES" --json arm > "$IMAGES/../line" & command=$!; '
                    f'exec 3> {inside}; kill -{signal} $command; printf "{old.decode()}" >&3; exec 3>&-; wait $command')
                with open(os.path.join(self.scratch, "line")) as handle:
                    report = json.loads(handle.read())
                self.assertEqual((done.returncode, report["exit"]), (1, 1), report)
                self.assertIn(f"interrupted by SIG{signal}; undone, the machine is as it was", report["reason"])
                self.assertEqual(self.machine.snapshot(), before)

    def test_what_a_kill_leaves_is_told_by_status_and_repaired_by_arm(self):
        # Killed after the entry and "armed", before BootNext.
        self.add_entry(3, OUR_LABEL, hard_drive_file_path("MBR"))
        self.machine.set_variable(ARMED, ATTRIBUTES + b"\x01")
        self.machine.set_variable(RESULT, result_bytes(1, 0))
        status, report = self.machine.run("--json", "status")
        self.assertEqual(status, 1, report)
        self.assertIn("armed but not scheduled", report["reason"])
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(self.assert_armed(report), "0003")
        status, report = self.machine.run("--json", "status")
        self.assertIn("armed, the launcher has not run yet (Boot0003", report["reason"])

    def test_another_tools_pending_boot_next_is_kept_unless_forced(self):
        self.add_entry(7, "Firmware update")
        self.machine.set_variable(BOOT_NEXT, ATTRIBUTES + b"\x07\x00")
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 2, report)
        self.assertIn("Boot0007", report["reason"])
        self.assertEqual((report["foreign_bootnext"], report["changed"]), ("Boot0007", False))
        self.assertNotIn("replaced_bootnext", report, "nothing was replaced")
        self.assertEqual(self.machine.snapshot(), before)

        status, report = self.machine.run("--json", "arm", "--force")
        self.assert_armed(report)
        self.assertEqual(report["replaced_bootnext"], "Boot0007")
        self.assertIn("replaced the pending BootNext Boot0007", report["reason"])

    def test_entries_of_other_tools_are_left_alone(self):
        # A label that differs only in trailing spaces, and bytes no parser reads.
        self.add_entry(5, OUR_LABEL + "  ", hard_drive_file_path("MBR"))
        self.machine.set_variable(boot_name(6), ATTRIBUTES + b"\x01\x00\x00\x10garbage")
        for verb in ("arm", "disarm"):
            with self.subTest(verb=verb):
                status, report = self.machine.run("--json", verb)
                self.assertEqual(status, 0, report)
                self.assertIn("0005", self.machine.entries())
                self.assertIsNotNone(self.machine.variable(boot_name(6)))

    def test_two_runs_at_once_make_one_entry_and_whole_files(self):
        done = self.machine.run_shell('"$COMMAND" --images "$IMAGES" --json arm > "$IMAGES/../a" & '
                                      '"$COMMAND" --images "$IMAGES" --json arm > "$IMAGES/../b"; wait')
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("a", "b"):
            with open(os.path.join(self.scratch, name)) as handle:
                self.assertEqual(json.loads(handle.read())["exit"], 0)
        self.assert_armed({"exit": 0})
        self.assertEqual(sorted(self.machine.esp_files()), sorted(["EFI/", f"{ESP_FOLDER}/"] + [f"{ESP_FOLDER}/{n}" for n in IMAGE_NAMES]),
                         "temporary files were left behind")

    @unittest.skipUnless(AS_ROOT, "an immutable folder needs root")
    def test_the_lock_falls_back_and_never_fails_without_its_line(self):
        lock = os.path.join(self.machine.root, "run", "lock")
        os.rmdir(lock)
        FakeMachine.write(lock, b"not a directory")
        status, report = self.machine.run("--json", "arm")
        self.assert_armed(report)
        os.remove(os.path.join(self.machine.root, "run", "update-backup-bios-flag.lock"))
        subprocess.run(["chattr", "+i", os.path.join(self.machine.root, "run")], check=True)
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual(status, 2, report)
        self.assertIn("cannot open the lock file", report["reason"])

    def test_the_images_beside_the_command_are_found_however_it_is_started(self):
        shutil.copy(self.machine.command, os.path.join(self.images, "update-backup-bios-flag"))
        done = self.machine.run_shell('cd "$IMAGES/.." && CDPATH=/ ./images/update-backup-bios-flag --json arm')
        self.assert_armed(parse_one_line(done))

    def test_reboot_is_asked_for_and_its_failure_reported(self):
        status, report = self.machine.run("--json", "arm", "--reboot")
        self.assertEqual((status, report["reboot"]), (0, True))
        self.assertTrue(os.path.exists(self.machine.reboot_log))
        self.machine.reboot_exit = 1
        status, report = self.machine.run("--json", "arm", "--reboot")
        self.assertEqual(status, 1, report)
        self.assertIn("reboot failed", report["reason"])

    def test_dry_run_changes_nothing_and_says_whether_it_would(self):
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm", "--dry-run")
        self.assertEqual((status, report["entry"], report["changed"], report["would_change"]), (0, "new", False, True))
        status, report = self.machine.run("--json", "disarm", "--dry-run")
        self.assertEqual((status, report["would_change"]), (0, False), report)
        self.assertEqual(self.machine.snapshot(), before)
        self.machine.run("--json", "arm")
        status, report = self.machine.run("--json", "disarm", "--dry-run")
        self.assertEqual((status, report["would_change"]), (0, True), report)


class Esp(Case):
    def test_the_esp_is_a_vfat_mount_of_a_partition_however_it_is_named(self):
        spaced = os.path.join(self.machine.root, "boot", "e f i")
        os.makedirs(os.path.join(spaced, "EFI"))
        cases = {
            ("/boot/efi/",): (0, "/dev/sda1 /boot/efi vfat rw 0 0"),
            ("/boot/../boot/efi",): (0, "/dev/sda1 /boot/efi vfat rw 0 0"),
            ("/boot/e f i",): (0, "/dev/sda1 /boot/e\\040f\\040i vfat rw 0 0"),
            ("/boot/efi",): (2, "/dev/sda1 /boot/efi ext4 rw 0 0"),
            ("/boot",): (2, "/dev/sda1 /boot/efi vfat rw 0 0"),
        }
        for (esp,), (expected, mounts) in cases.items():
            with self.subTest(esp=esp, mounts=mounts):
                self.machine.set_mounts(mounts)
                status, report = self.machine.run("--json", "arm", "--esp", esp)
                self.assertEqual(status, expected, report)
                if expected == 0:
                    self.machine.run("--json", "disarm", "--esp", esp)

    def test_an_empty_esp_or_an_unreadable_partition_table_is_refused(self):
        before = self.machine.snapshot()
        for verb in ("arm", "disarm"):
            with self.subTest(verb=verb):
                status, report = self.machine.run("--json", verb, "--esp", "")
                self.assertEqual(status, 2, report)
                self.assertIn("does not exist", report["reason"])
        self.machine.write(self.machine.disk, bytes(2048))
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 2, report)
        self.assertIn("cannot read where partition 1 of /dev/sda is", report["reason"])
        self.assertEqual(self.machine.snapshot(), before)

    def test_disarm_without_the_esp_still_disarms_the_firmware_and_names_the_files(self):
        status, report = self.machine.run("--json", "arm")
        number = self.assert_armed(report)
        self.machine.set_mounts("/dev/sda1 /mnt vfat rw 0 0")
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual(status, 1, report)
        self.assertIn("\\EFI\\UpdateBackupBiosFlag may remain", report["reason"])
        self.assertEqual((self.our_entries(), self.machine.boot_next(), self.machine.variable(ARMED)), ({}, None, None))
        self.assertNotIn(number, self.machine.boot_order())


class WrongMachine(Case):
    BRIDGES = {
        "no device at 00:1f.0": None,
        "another vendor": {"vendor": "0x1022"},
        "not an ISA bridge": {"device_class": "0x060400"},
        "root complex disabled": {"rcba": contract.ROOT_COMPLEX_BASE},
        "root complex elsewhere": {"rcba": 0xFEC00001},
    }

    def test_arm_and_set_refuse_a_machine_the_tool_is_not_for(self):
        for name, bridge in self.BRIDGES.items():
            with self.subTest(bridge=name):
                if bridge is None:
                    shutil.rmtree(self.machine.lpc)
                else:
                    self.machine.set_lpc_bridge(**bridge)
                before = self.machine.snapshot()
                with open(self.machine.nvmem, "rb") as handle:
                    cmos_before = handle.read()
                for verb in ("arm", "set"):
                    status, report = self.machine.run("--json", verb)
                    self.assertEqual(status, 2, report)
                    self.assertIn("not the platform the tool is for", report["reason"])
                    self.assertEqual(self.machine.snapshot(), before)
                    with open(self.machine.nvmem, "rb") as handle:
                        self.assertEqual(handle.read(), cmos_before)
                os.makedirs(self.machine.lpc, exist_ok=True)
                self.machine.set_lpc_bridge()

    def test_force_runs_anyway_and_says_so(self):
        self.machine.set_lpc_bridge(vendor="0x1022")
        status, report = self.machine.run("--json", "arm", "--force")
        self.assert_armed(report)
        self.assertIn("unrecognised platform", report["forced"])


class SecureBoot(Case):
    def setUp(self):
        super().setUp()
        self.machine.set_variable(SECURE_BOOT, ATTRIBUTES + b"\x01")

    def sign_images(self, trusted_by=DB, name="operator"):
        """Signs both images with a new key whose certificate goes into
        trusted_by (db, MokListRT, or None: nowhere)."""
        key, cert = keys.throwaway(self.scratch, name, subject=f"/CN=fleet command test {name}/")
        for image in IMAGE_NAMES:
            path = os.path.join(self.images, image)
            os.replace(keys.sign(key, cert, path, path + ".signed"), path)
        if trusted_by:
            self.machine.set_variable(trusted_by, ATTRIBUTES + keys.signature_list(keys.der(cert)))
        return cert

    @unittest.skipUnless(os.environ.get("UEFI_IMAGE"), "needs real images to sign")
    def test_unsigned_images_are_refused_and_signed_ones_armed(self):
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 2, report)
        self.assertIn("not signed", report["reason"])
        self.assertEqual(self.machine.snapshot(), before)
        status, report = self.machine.run("--json", "arm", "--force")
        self.assert_armed(report)
        self.assertIn("unsigned", report["forced"])
        self.sign_images()
        status, report = self.machine.run("--json", "arm")
        self.assert_armed(report)
        self.assertNotIn("forced", report)

    def put_shim(self, version, folder="debian"):
        """A stand-in for the distribution's shim: its version text is all
        that the command reads of it."""
        self.machine.put_on_esp(f"EFI/{folder}/shimx64.efi", b"MZ\0shim\0$Version: " + version + b" $\0$BuildMachine: x $")

    @unittest.skipUnless(os.environ.get("UEFI_IMAGE"), "needs real images to sign")
    def test_arms_through_the_esps_shim_from_16_on_and_refuses_an_older_one(self):
        self.sign_images(MOK_LIST_RT)
        shim = "\\EFI\\debian\\shimx64.efi"
        self.put_shim(b"15.8")
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 2, report)
        self.assertIn(f"the ESP's shim {shim} is 15.8: the launcher needs shim 16 or later", report["reason"])
        self.assertEqual(self.machine.snapshot(), before)

        # shim starts the launcher, named in the entry's optional data; a
        # second run keeps that entry.
        self.put_shim(b"16.1")
        for run in ("first", "again"):
            with self.subTest(run=run):
                status, report = self.machine.run("--json", "arm")
                number = self.assert_armed(report, path=hard_drive_file_path("MBR", loader=shim))
                self.assertEqual(report["shim"], shim)
                self.assertEqual(optional_data(self.machine.variable(boot_name(int(number, 16)))),
                                 (LOADER + "\0").encode("utf-16-le"))
        # Without shim only db counts, which lacks the MOK; without Secure
        # Boot the firmware starts the launcher.
        os.remove(os.path.join(self.machine.esp, "EFI", "debian", "shimx64.efi"))
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm")
        self.assertEqual((status, report["trusted"]), (2, False), report)
        self.assertIn(f"{IMAGE_NAMES[0]}, {IMAGE_NAMES[1]} is signed by no key in db:", report["reason"])
        self.assertEqual(self.machine.snapshot(), before)
        self.put_shim(b"16.1")
        self.machine.set_variable(SECURE_BOOT, ATTRIBUTES + b"\x00")
        status, report = self.machine.run("--json", "arm")
        self.assert_armed(report)
        self.assertNotIn("shim", report)
        self.assertFalse(report["secure_boot"])

    @unittest.skipUnless(os.environ.get("UEFI_IMAGE"), "needs real images to sign")
    def test_images_signed_by_a_key_nobody_enrolled_are_refused_and_db_or_its_issuer_is_enough(self):
        self.sign_images(None, "stranger")
        for trusted in (None, MOK_LIST_RT):       # without shim, MokListRT does not count
            with self.subTest(moks=trusted):
                if trusted:
                    self.machine.set_variable(trusted, ATTRIBUTES + keys.signature_list(keys.der(self.sign_images(None, "mok"))))
                before = self.machine.snapshot()
                status, report = self.machine.run("--json", "arm", "--dry-run")
                self.assertEqual((status, report["secure_boot"], report["trusted"]), (2, True, False), report)
                self.assertIn("is signed by no key in db: the firmware would refuse it; nothing changed", report["reason"])
                self.assertEqual(self.machine.snapshot(), before)
        status, report = self.machine.run("--json", "arm", "--force")
        self.assert_armed(report)
        self.assertIn("signed by no key in db", report["forced"])

        # A certificate in db, or the one that issued the signer's.
        self.sign_images(DB)
        status, report = self.machine.run("--json", "arm", "--dry-run")
        self.assertEqual((status, report["trusted"]), (0, True), report)
        authority_key, authority = keys.throwaway(self.scratch, "authority", subject="/CN=fleet command test authority/")
        key, cert = keys.issued(self.scratch, "issued", authority_key, authority)
        for image in IMAGE_NAMES:
            path = os.path.join(self.images, image)
            os.replace(keys.sign(key, cert, path, path + ".signed"), path)
        self.machine.set_variable(DB, ATTRIBUTES + keys.signature_list(keys.der(authority)))
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(report["trusted"], True, report)
        self.assert_armed(report)

    @unittest.skipUnless(os.environ.get("UEFI_IMAGE"), "needs real images to sign")
    def test_a_shim_that_names_no_version_is_refused_and_force_arms_without_it(self):
        self.sign_images()
        self.put_shim(b"unknown")
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 2, report)
        self.assertIn("names no version", report["reason"])
        status, report = self.machine.run("--json", "arm", "--force")
        self.assert_armed(report)
        self.assertIn("armed without shim", report["forced"])
        self.assertIn("names no version", report["forced"])


class Disarm(Case):
    def arm(self):
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 0, report)
        self.machine.set_variable(RESULT, result_bytes(1, 0))

    def test_removes_everything_of_ours_and_nothing_else(self):
        # No Boot0001 (which efibootmgr needs to delete BootNext), and another tool's entry.
        self.machine.remove_variable(boot_name(1))
        self.machine.set_variable(BOOT_ORDER, ATTRIBUTES + b"\x07\x00\x01\x00")
        self.add_entry(7, "Firmware update")
        order = self.machine.boot_order()
        self.arm()
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual((status, report["changed"]), (0, True), report)
        self.assertEqual((self.our_entries(), self.machine.boot_next(), self.machine.boot_order()), ({}, None, order))
        self.assertIn("0007", self.machine.entries())
        self.assertEqual(sorted(os.listdir(self.machine.efivars)), sorted([BOOT_ORDER, boot_name(7)]))
        self.assertFalse([p for p in self.machine.esp_files() if p.startswith(ESP_FOLDER)])
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual((status, report["changed"]), (0, False), report)

    def test_keep_result_removes_the_arming_and_keeps_what_the_launcher_recorded(self):
        self.arm()
        status, report = self.machine.run("--json", "disarm", "--keep-result")
        self.assertEqual(status, 0, report)
        self.assertEqual(self.machine.variable(RESULT), result_bytes(1, 0))
        self.assertEqual((self.our_entries(), self.machine.variable(ARMED)), ({}, None))
        status, report = self.machine.run("--json", "status")
        self.assertEqual((status, report["stage"]), (0, "returned"), report)



@unittest.skipUnless(AS_ROOT, "real mounts need root")
class RealMounts(Case):
    """What only a real mount shows: variables that cannot be written or removed."""
    REAL_MOUNTS = True
    USERLAND = None

    def arm_with_result(self):
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 0, report)
        self.machine.set_variable(RESULT, result_bytes(1, 0))

    def test_a_failure_after_a_change_leaves_the_machine_as_it_was(self):
        self.machine.set_variable(RESULT, result_bytes(1, 0))
        self.machine.set_variable(BOOT_NEXT, ATTRIBUTES + b"\x99\x00")      # dangling: would be replaced
        for older in (None, b"an older tool"):      # the folder made by this run, or there before it
            with self.subTest(older=older):
                if older:
                    self.machine.put_on_esp(f"{ESP_FOLDER}/{contract.TOOL_IMAGE}", older)
                self.fail_every_change()

    def fail_every_change(self):
        before = self.machine.snapshot()
        faults = {
            "the entry cannot be created": f"chattr +i /sys/firmware/efi/efivars;",
            "BootOrder cannot be written": self.machine.read_only(BOOT_ORDER),
            "BootNext cannot be written": self.machine.read_only(BOOT_NEXT),
            "the earlier result cannot be removed": self.machine.read_only(RESULT),
        }
        for fault, setup in faults.items():
            with self.subTest(fault=fault):
                status, report = self.machine.run("--json", "arm", setup_extra=setup)
                self.machine.release_variables()
                self.assertEqual(status, 1, report)
                self.assertIn("undone, the machine is as it was", report["reason"])
                self.assertFalse(report["changed"])
                self.assertEqual(self.machine.snapshot(), before)

    def test_set_checks_that_it_can_record_and_write_before_it_writes(self):
        nvmem = "/sys/bus/nvmem/devices/cmos_nvram0/nvmem"
        faults = {
            "efivarfs is read-only": ("mount --bind /sys/firmware/efi/efivars /sys/firmware/efi/efivars; "
                                      "mount -o remount,ro,bind /sys/firmware/efi/efivars;", "cannot record the result"),
            "the nvmem device is read-only": (f"mount --bind {nvmem} {nvmem}; mount -o remount,ro,bind {nvmem};",
                                              f"cannot write {nvmem} (Read-only file system)"),
        }
        for fault, (setup, words) in faults.items():
            with self.subTest(fault=fault):
                before = self.machine.snapshot()
                with open(self.machine.nvmem, "rb") as handle:
                    cmos = handle.read()
                status, report = self.machine.run("--json", "set", setup_extra=setup)
                self.assertEqual((status, report["changed"]), (2, False), report)
                self.assertIn(words, report["reason"])
                self.assertNotIn("use arm", report["reason"])
                self.assertEqual(self.machine.snapshot(), before)
                with open(self.machine.nvmem, "rb") as handle:
                    self.assertEqual(handle.read(), cmos)

    def test_what_cannot_be_removed_is_reported_with_what_is_left(self):
        self.arm_with_result()
        number = self.machine.boot_next()
        for name, left in ((boot_name(int(number, 16)), "entries left: Boot"), (BOOT_NEXT, "cannot remove BootNext")):
            with self.subTest(variable=name):
                status, report = self.machine.run("--json", "disarm", setup_extra=self.machine.read_only(name))
                self.assertEqual(status, 1, report)
                self.assertIn(left, report["reason"])
                self.machine.release_variables()
                self.arm_with_result()


class Status(Case):
    CASES = [
        # (result variable, the flag byte, exit, words in the reason)
        (None, 0x00, 1, "no result recorded"),
        (result_bytes(1, 0), contract.FLAG_VALUE, 0, "not yet acted on"),
        (result_bytes(1, 0), 0x00, 0, "the firmware may have acted on it and cleared it"),
        (result_bytes(3, 0), 0x00, 0, "set succeeded"),
        (result_bytes(1, 0x8000000000000007), contract.FLAG_VALUE, 1, "the tool failed (Device Error)"),
        (result_bytes(1, 0x8000000000000063), contract.FLAG_VALUE, 1, "the tool failed (00000063)"),
        (result_bytes(2, 0x800000000000000E), 0x00, 1, "could not start the tool (Not Found)"),
        (result_bytes(2, 0x800000000000001A), 0x00, 1, "could not start the tool (Security Violation)"),
        (result_bytes(3, 0x8000000000000007), 0x00, 1, "set failed (Device Error)"),
        (ATTRIBUTES + bytes(8), contract.FLAG_VALUE, 1, "the recorded result is 8 bytes"),
        (ATTRIBUTES, contract.FLAG_VALUE, 1, "no result recorded"),       # an empty file holds no variable
        (result_bytes(1, 0) + b"\0", contract.FLAG_VALUE, 1, "the recorded result is 17 bytes"),
        (result_bytes(9, 0), contract.FLAG_VALUE, 1, "stage 0x0000000000000009"),
    ]

    def test_the_verdict_is_the_recorded_result(self):
        for variable, flag, expected, words in self.CASES:
            with self.subTest(variable=variable, flag=flag):
                if self.machine.variable(RESULT) is not None:
                    self.machine.remove_variable(RESULT)
                if variable is not None:
                    self.machine.set_variable(RESULT, variable)
                cmos = bytearray(242)
                cmos[contract.FLAG_INDEX - NVMEM_FIRST] = flag
                self.machine.write(self.machine.nvmem, bytes(cmos))
                status, report = self.machine.run("--json", "status")
                self.assertEqual(status, expected, report)
                self.assertIn(words, report["reason"])
                self.assertEqual(report["cmos_0x54"], f"0x{flag:02X}")
                self.assertFalse(report["changed"])

    def test_armed_is_scheduled_or_not_and_a_pending_launcher_is_named_after_set(self):
        self.machine.set_variable(ARMED, ATTRIBUTES + b"\x01")
        status, report = self.machine.run("--json", "status")
        self.assertEqual(status, 1, report)
        self.assertIn("armed but not scheduled", report["reason"])
        self.machine.remove_variable(ARMED)
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 0, report)
        status, report = self.machine.run("--json", "set")
        self.assertEqual(status, 0, report)
        status, report = self.machine.run("--json", "status")
        self.assertEqual((status, report["stage"]), (0, "set-from-linux"), report)
        self.assertIn("armed, the launcher has not run yet", report["reason"])

    def test_another_tools_boot_next_does_not_schedule_the_launcher(self):
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 0, report)
        self.add_entry(7, "Firmware update")
        self.machine.set_variable(BOOT_NEXT, ATTRIBUTES + b"\x07\x00")
        status, report = self.machine.run("--json", "status")
        self.assertEqual((status, report["armed"]), (1, "not-scheduled"), report)
        self.assertIn("armed but not scheduled", report["reason"])

    def test_every_verb_reports_another_tools_pending_boot_next(self):
        self.add_entry(7, "Firmware update")
        self.machine.set_variable(BOOT_NEXT, ATTRIBUTES + b"\x07\x00")
        for verb in ("status", "set", "disarm", "arm"):
            with self.subTest(verb=verb):
                status, report = self.machine.run("--json", verb)
                self.assertEqual(report.get("foreign_bootnext"), "Boot0007", report)
                self.assertEqual(self.machine.boot_next(), "0007")
        self.assertIn("Boot0007 is pending as BootNext for another tool", self.machine.run("--json", "set")[1]["reason"])


class Set(Case):
    def test_until_a_reboot_status_says_the_firmware_has_yet_to_act(self):
        status, report = self.machine.run("--json", "set", "--dry-run")
        self.assertEqual((status, report["would_change"], report["changed"]), (0, True, False), report)
        for run in ("set", "set again"):
            with self.subTest(run=run):
                status, report = self.machine.run("--json", "set")
                self.assertEqual(status, 0, report)
                status, report = self.machine.run("--json", "status")
                self.assertEqual((status, report["pending_reboot"]), (0, True), report)
                self.assertIn("set, the firmware acts at the next reboot", report["reason"])
        status, report = self.machine.run("--json", "set", "--dry-run")
        self.assertEqual((status, report["would_change"]), (0, False), report)
        self.machine.reboot_in_place()
        status, report = self.machine.run("--json", "status")
        self.assertEqual((status, report["pending_reboot"]), (0, False), report)
        self.assertIn("set succeeded", report["reason"])

    def test_writes_the_flag_alone_and_records_it(self):
        cmos = bytes(range(242))
        self.machine.write(self.machine.nvmem, cmos)
        status, report = self.machine.run("--json", "set")
        self.assertEqual(status, 0, report)
        with open(self.machine.nvmem, "rb") as handle:
            after = handle.read()
        expected = bytearray(cmos)
        expected[contract.FLAG_INDEX - NVMEM_FIRST] = contract.FLAG_VALUE
        self.assertEqual(after, bytes(expected))
        self.assertEqual(self.machine.variable(RESULT), result_bytes(3, 0))
        status, report = self.machine.run("--json", "status")
        self.assertEqual((status, report["stage"]), (0, "set-from-linux"))

    def test_setting_again_changes_nothing_until_the_flag_is_consumed(self):
        status, report = self.machine.run("--json", "set")
        self.assertEqual((status, report["changed"]), (0, True), report)
        with open(self.machine.nvmem, "rb") as handle:
            cmos = handle.read()
        for recorded in (result_bytes(3, 0), result_bytes(1, 0)):      # by set, or by the tool
            with self.subTest(recorded=recorded):
                self.machine.set_variable(RESULT, recorded)
                status, report = self.machine.run("--json", "set")
                self.assertEqual((status, report["changed"], report["cmos_0x54"]), (0, False, f"0x{contract.FLAG_VALUE:02X}"), report)
                self.assertEqual(self.machine.variable(RESULT), recorded)
                with open(self.machine.nvmem, "rb") as handle:
                    self.assertEqual(handle.read(), cmos)

        # A failure on record, or the flag consumed: set writes it again.
        for recorded, flag in ((result_bytes(3, 0x8000000000000007), contract.FLAG_VALUE), (result_bytes(3, 0), 0x00)):
            with self.subTest(recorded=recorded, flag=flag):
                self.machine.set_variable(RESULT, recorded)
                changed = bytearray(cmos)
                changed[contract.FLAG_INDEX - NVMEM_FIRST] = flag
                self.machine.write(self.machine.nvmem, bytes(changed))
                status, report = self.machine.run("--json", "set")
                self.assertEqual((status, report["changed"]), (0, True), report)
                self.assertEqual(self.machine.variable(RESULT), result_bytes(3, 0))

    def test_a_flag_that_does_not_read_back_is_a_failure(self):
        os.remove(self.machine.nvmem)
        os.symlink("/dev/null", self.machine.nvmem)      # takes the write, reads back nothing
        status, report = self.machine.run("--json", "set")
        self.assertEqual(status, 1, report)
        self.assertEqual(self.machine.variable(RESULT), result_bytes(3, 0x8000000000000007))

    def test_without_the_nvmem_device_it_points_at_arm(self):
        os.remove(self.machine.nvmem)
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "set")
        self.assertEqual(status, 2, report)
        self.assertIn("use arm", report["reason"])
        self.assertEqual(self.machine.snapshot(), before)


class OddMachines(Case):
    """What fleets have: many mounts, and what the kernel or other tools leave in efivarfs."""

    def test_any_number_of_mounts(self):
        # Past a thousand lines (container hosts), and past 4 MiB with the ESP last.
        for count in (1500, 70000):
            with self.subTest(count=count):
                filler = "".join(f"overlay /var/lib/containers/storage/overlay/{n:08d}/merged overlay rw 0 0\n"
                                 for n in range(count))
                self.machine.write(os.path.join(self.machine.root, "proc", "mounts"),
                                   "efivarfs /sys/firmware/efi/efivars efivarfs rw 0 0\n" + filler +
                                   "/dev/sda1 /boot/efi vfat rw 0 0\n")
                for verb in ("arm", "status", "disarm"):
                    status, report = self.machine.run("--json", verb)
                    self.assertEqual(status, 1 if verb == "status" else 0, report)

    def test_what_others_leave_in_efivarfs_stops_no_verb(self):
        # (variable, its file, whether BootOrder is left byte for byte as it was)
        cases = {
            "an empty BootNext file": (BOOT_NEXT, b"", False),
            "an empty BootOrder file": (BOOT_ORDER, b"", False),
            "a BootNext of its attributes alone": (BOOT_NEXT, ATTRIBUTES, False),
            "a BootNext of three bytes": (BOOT_NEXT, ATTRIBUTES + b"\x01\x00\x00", False),
            "a BootOrder of odd length": (BOOT_ORDER, ATTRIBUTES + b"\x01\x00\x02", True),
        }
        for case, (name, data, order_kept) in cases.items():
            with self.subTest(case=case):
                self.machine.set_variable(name, data)
                status, report = self.machine.run("--json", "arm")
                number = self.assert_armed(report) if not order_kept else None
                self.assertEqual(status, 0, report)
                if order_kept:
                    self.assertEqual(self.machine.variable(BOOT_ORDER), data, "BootOrder was rewritten")
                    self.assertIn("BootOrder of 3 bytes", report["ignored"])
                else:
                    self.assertIn(number, self.machine.boot_order())
                status, report = self.machine.run("--json", "disarm")
                self.assertEqual(status, 0, report)
                self.assertEqual(self.our_entries(), {})
                if order_kept:
                    self.assertEqual(self.machine.variable(BOOT_ORDER), data)
                self.machine.set_variable(BOOT_ORDER, ATTRIBUTES + b"\x01\x00")

    def test_a_number_boot_order_lists_without_an_entry_is_not_taken(self):
        self.machine.set_variable(BOOT_ORDER, ATTRIBUTES + b"\x01\x00\x00\x00")
        status, report = self.machine.run("--json", "arm")
        number = self.assert_armed(report)
        self.assertNotEqual(number, "0000")
        self.assertEqual(self.machine.boot_order(), ["0001", "0000", number])
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual((status, self.machine.boot_order()), (0, ["0001", "0000"]), report)


# The calls by which the command changes a machine; strace kills it at one.
# Its count is per call: the n-th write is one point, the n-th rename another.
CHANGING_CALLS = ("write", "pwrite64", "ftruncate", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
                  "mkdirat", "rmdir")


class Killed(Case):
    """A run killed (SIGKILL: no undo) at each of its changes in turn leaves a
    machine that status describes truly and the next run puts right."""
    USERLAND = None             # strace is this system's

    def kill_at(self, machine, call, number, arguments):
        """The command on machine, killed at its number-th call; whether it was."""
        quoted = " ".join(f"'{a}'" for a in arguments)
        done = machine.run_shell(f'exec strace -f -qq -o /dev/null -e trace={call} '
                                 f'-e inject={call}:signal=KILL:when={number} "$COMMAND" {quoted}')
        return done.returncode in (-9, 128 + 9)

    def machines(self, prepare):
        """For each changing call the run makes, a fresh machine on which it was
        killed there: (the call and its number, the machine)."""
        for call in CHANGING_CALLS:
            for number in range(1, 100):
                # Without the immutable flag, which the other classes cover:
                # two processes fewer for each of the many runs.
                machine = FakeMachine(os.path.join(self.scratch, f"killed-{call}-{number}"), self.images, self.REAL_MOUNTS,
                                      immutable=False)
                if not self.kill_at(machine, call, number, prepare(machine)):
                    break
                yield f"{call} {number}", machine

    def assert_put_right(self, machine):
        self.machine = machine
        status, report = machine.run("--json", "arm")
        self.assert_armed(report)
        status, report = machine.run("--json", "disarm")
        self.assertEqual(status, 0, report)
        self.assertEqual((self.our_entries(), machine.boot_next(), machine.boot_order()), ({}, None, ["0001"]))
        self.assertFalse([p for p in machine.esp_files() if p.startswith(ESP_FOLDER)])

    def assert_safe(self, machine, older):
        """Each image whole (new, or older if there was one), and BootNext last:
        while it names our entry, all that the launcher needs is there."""
        files = machine.esp_files()
        for name in IMAGE_NAMES:
            found = files.get(f"{ESP_FOLDER}/{name}")
            kind = {self.image(name): "new", f"an older {name}".encode(): "older", None: "missing"}.get(found, "cut")
            self.assertIn(kind, ("new", "older", "missing") if older else ("new", "missing"), f"{name} is {kind}")
        next_entry = machine.entries().get(machine.boot_next())
        if machine.boot_next() is not None:
            self.assertTrue(next_entry and next_entry[1] == OUR_LABEL and machine.variable(ARMED) and
                            all(f"{ESP_FOLDER}/{name}" in files for name in IMAGE_NAMES),
                            f"BootNext {machine.boot_next()} does not start an armed launcher")

    def test_a_first_arm_killed_anywhere(self):
        for call, machine in self.machines(lambda machine: ["--images", self.images, "--json", "arm"]):
            with self.subTest(call=call):
                self.assert_safe(machine, older=False)
                self.assert_put_right(machine)

    def test_a_second_arm_killed_anywhere(self):
        older = os.path.join(self.scratch, "older")
        os.makedirs(older)
        for name in IMAGE_NAMES:
            FakeMachine.write(os.path.join(older, name), f"an older {name}".encode())

        def armed_with_older_images(machine):
            done = machine.run_command(["--images", older, "--json", "arm"])
            self.assertEqual(done.returncode, 0, done.stdout)
            return ["--images", self.images, "--json", "arm"]

        for call, machine in self.machines(armed_with_older_images):
            with self.subTest(call=call):
                self.assertTrue(all(f"{ESP_FOLDER}/{name}" in machine.esp_files() for name in IMAGE_NAMES),
                                "an image went missing")
                self.assert_safe(machine, older=True)
                self.assert_put_right(machine)

    def test_a_disarm_killed_anywhere(self):
        def armed(machine):
            done = machine.run_command(["--images", self.images, "--json", "arm"])
            self.assertEqual(done.returncode, 0, done.stdout)
            return ["--json", "disarm"]

        for call, machine in self.machines(armed):
            with self.subTest(call=call):
                status, report = machine.run("--json", "disarm")
                self.assertEqual(status, 0, report)
                self.assertEqual((machine.boot_next(), machine.boot_order()), (None, ["0001"]), report)
                self.machine = machine
                self.assertEqual(self.our_entries(), {})


class Lock(Case):
    USERLAND = None             # strace is this system's
    def test_a_signal_while_another_run_holds_the_lock_ends_the_run_unchanged(self):
        lock = os.path.join(self.machine.root, "run", "lock", "update-backup-bios-flag.lock")
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            before = self.machine.snapshot()
            # Sent at the first try of the lock (a signal that came before the
            # wait) and at the wait itself.
            for verb in ("arm", "set", "status", "disarm"):
                for signal in ("TERM", "INT", "HUP"):
                    for call in (1, 2):
                        with self.subTest(verb=verb, signal=signal, call=call):
                            images = "--images \"$IMAGES\"" if verb == "arm" else ""
                            done = self.machine.run_shell(
                                f'exec strace -f -qq -o /dev/null -e trace=flock -e inject=flock:signal={signal}:when={call} '
                                f'"$COMMAND" {images} --json {verb}')
                            report = parse_one_line(done)
                            self.assertEqual(report["exit"], 1, report)
                            self.assertEqual(report["reason"], f"interrupted by SIG{signal} while waiting for the lock; nothing changed")
                            self.assertEqual(self.machine.snapshot(), before)


class Output(Case):
    def test_every_line_is_json_whatever_the_paths_and_wherever_json_stands(self):
        odd = os.path.join(self.scratch, 'a "quoted" \\ back\tslashed\x01 path')
        undecodable = os.path.join(self.scratch, "latin-1 \xe9t\xe9").encode("latin-1")
        for arguments in (["--images", self.images, "arm", "--esp", odd, "--json"], ["--images", odd, "arm", "--json"],
                          ["arm", "--bogus", "--json"], ["--json", "--esp"], ["status", "--reboot", "--json"],
                          ["--json"], ["--json", "arm", "--esp", undecodable]):
            with self.subTest(arguments=arguments):
                done = self.machine.run_command([os.fsdecode(a) for a in arguments])
                report = parse_one_line(done)
                self.assertEqual(report["exit"], 2)
                if odd in arguments:
                    self.assertIn(odd, report["reason"])

    def test_the_shipped_command_needs_no_library(self):
        # Static: it runs on any x86-64 Linux, whatever C library (or none)
        # the machine has; a dynamic one names its loader and the versions it needs.
        program = subprocess.run(["readelf", "-lW", COMMAND], capture_output=True, text=True, check=True).stdout
        self.assertFalse("Requesting program interpreter" in program, "the command needs a program interpreter")
        symbols = subprocess.run(["objdump", "-T", COMMAND], capture_output=True, text=True).stdout
        self.assertEqual(re.findall(r"GLIBC_[0-9.]+", symbols), [])

    @unittest.skipUnless(AS_ROOT, "the Debian 11 userland needs root")
    def test_the_userland_is_debian_11s(self):
        # Its C library is the only one there: glibc 2.31.
        done = self.machine.run_shell("echo /lib/x86_64-linux-gnu/libc-* /usr/lib/x86_64-linux-gnu/libc-*")
        self.assertEqual(done.stdout.decode().split(), ["/lib/x86_64-linux-gnu/libc-2.31.so", "/usr/lib/x86_64-linux-gnu/libc-*"])

    def test_help_exits_zero(self):
        for arguments in (["--help"], ["arm", "--help", "--json"]):
            with self.subTest(arguments=arguments):
                done = subprocess.run([COMMAND, *arguments], capture_output=True)
                self.assertEqual(done.returncode, 0)
                self.assertIn(b"usage:", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
