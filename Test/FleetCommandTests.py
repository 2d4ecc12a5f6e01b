#!/usr/bin/env python3
"""The fleet command's own logic, fast and without a guest: each test runs
it as root in a mount namespace of its own, where /sys is a made-up tree (an
efivarfs directory, the LPC bridge's PCI files, the CMOS nvmem file, the
ESP's block device), /dev/sda is a file holding the disk's partition table,
/proc/mounts says what is mounted, the EFI system
partition is a folder on /boot/efi (the guest's end-to-end test has the
real vfat), and efibootmgr and reboot
are stubs that record their calls and fail when told to.

Settings from the environment: FLEET_COMMAND (the command to test),
UEFI_IMAGE and UEFI_LAUNCHER (the images it copies; any files will do).
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid

import contract
from testbed import keys

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = os.environ.get("FLEET_COMMAND", os.path.join(HERE, "..", "Fleet", "update-backup-bios-flag"))
STUB_EFIBOOTMGR = os.path.join(HERE, "Fleet", "efibootmgr")
IMAGE_NAMES = ("UpdateBackupBiosFlag.efi", "UpdateBackupBiosFlagLauncher.efi")
RESULT = f"{contract.RESULT_VARIABLE}-{contract.VENDOR_GUID}"
ARMED = f"{contract.ARMED_VARIABLE}-{contract.VENDOR_GUID}"
SECURE_BOOT = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
LOADER = "\\EFI\\UpdateBackupBiosFlag\\UpdateBackupBiosFlagLauncher.efi"
OUR_LABEL = "Update backup BIOS flag"
DISK_SIGNATURE = "55425346"
PARTITION_GUID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"
OUR_PATH = f"HD(1,MBR,0x{DISK_SIGNATURE},0x800,0x1f800)/File({LOADER})"
ATTRIBUTES = b"\x07\x00\x00\x00"
NVMEM_FIRST = 14


def result_bytes(stage, status):
    return ATTRIBUTES + stage.to_bytes(8, "little") + status.to_bytes(8, "little")


class FakeMachine:
    """One machine's worth of firmware state, sysfs, ESP and tools."""

    def __init__(self, root, images):
        self.root, self.images = root, images
        self.sys = os.path.join(root, "sys")
        self.efivars = os.path.join(self.sys, "firmware", "efi", "efivars")
        self.lpc = os.path.join(self.sys, "bus", "pci", "devices", "0000:00:1f.0")
        self.nvmem = os.path.join(self.sys, "bus", "nvmem", "devices", "cmos_nvram0", "nvmem")
        self.esp = os.path.join(root, "boot", "efi")
        self.state_file = os.path.join(root, "efi-state.json")
        self.bin = os.path.join(root, "bin")
        for folder in (self.efivars, self.lpc, os.path.dirname(self.nvmem), self.bin,
                       os.path.join(root, "proc"), os.path.join(root, "run"), os.path.join(root, "boot", "efi"),
                       os.path.join(self.sys, "class", "block"), os.path.join(self.sys, "devices", "ata", "sda", "sda1")):
            os.makedirs(folder, exist_ok=True)
        self.write(os.path.join(root, "proc", "mounts"),
                   "efivarfs /sys/firmware/efi/efivars efivarfs rw 0 0\n/dev/sda1 /boot/efi vfat rw 0 0\n")
        self.write(os.path.join(self.sys, "devices", "ata", "sda", "sda1", "partition"), "1\n")
        self.disk = os.path.join(root, "sda")
        self.set_disk("MBR")
        os.symlink("../../devices/ata/sda/sda1", os.path.join(self.sys, "class", "block", "sda1"))
        self.set_lpc_bridge()
        self.write(self.nvmem, bytes(242))
        os.makedirs(os.path.join(self.esp, "EFI"))
        os.symlink(STUB_EFIBOOTMGR, os.path.join(self.bin, "efibootmgr"))
        self.write(os.path.join(self.bin, "reboot"),
                   '#!/bin/sh\necho called >> "$FAKE_REBOOT_LOG"\nexit "${FAKE_REBOOT_EXIT:-0}"\n', mode=0o755)
        self.reboot_log = os.path.join(root, "reboots")
        self.reboot_exit = 0
        self.save_state({"entries": {"0001": {"label": "Linux", "active": True,
                                              "path": f"HD(1,MBR,0x{DISK_SIGNATURE},0x800,0x1f800)/File(\\EFI\\linux\\vmlinuz.efi)"}},
                         "order": ["0001"], "next": None, "partition": f"MBR,0x{DISK_SIGNATURE}", "calls": []})

    @staticmethod
    def write(path, data, mode=0o644):
        with open(path, "wb") as handle:
            handle.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, mode)

    def set_disk(self, table):
        """The disk's first sectors: an MBR with its signature, or a
        protective MBR and a GPT whose first partition has PARTITION_GUID."""
        disk = bytearray(4 * 512)
        disk[440:444] = bytes.fromhex(DISK_SIGNATURE)[::-1]
        if table == "GPT":
            disk[450] = 0xEE
            disk[512 + 72:512 + 80] = (2).to_bytes(8, "little")        # entries from LBA 2
            disk[512 + 84:512 + 88] = (128).to_bytes(4, "little")      # of 128 bytes each
            disk[1024 + 16:1024 + 32] = uuid.UUID(PARTITION_GUID).bytes_le
        self.write(self.disk, bytes(disk))
        partition = f"GPT,{PARTITION_GUID}" if table == "GPT" else f"MBR,0x{DISK_SIGNATURE}"
        if os.path.exists(self.state_file):
            self.change_state(partition=partition)
        return f"HD(1,{partition},0x800,0x1f800)/File({LOADER})"

    def set_lpc_bridge(self, vendor="0x8086", device_class="0x060100", rcba=0xFED1C001):
        config = bytearray(256)
        config[0xF0:0xF4] = rcba.to_bytes(4, "little")
        self.write(os.path.join(self.lpc, "vendor"), vendor + "\n")
        self.write(os.path.join(self.lpc, "class"), device_class + "\n")
        self.write(os.path.join(self.lpc, "config"), bytes(config))

    def state(self):
        with open(self.state_file) as handle:
            return json.load(handle)

    def save_state(self, state):
        with open(self.state_file, "w") as handle:
            json.dump(state, handle)

    def change_state(self, **changes):
        state = self.state()
        state.update(changes)
        self.save_state(state)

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

    def esp_files(self):
        """Every file on the ESP: {path: bytes}."""
        files = {}
        for folder, _, names in os.walk(self.esp):
            for name in names:
                with open(os.path.join(folder, name), "rb") as handle:
                    files[os.path.relpath(os.path.join(folder, name), self.esp)] = handle.read()
        return files

    def put_on_esp(self, path, data):
        os.makedirs(os.path.dirname(os.path.join(self.esp, path)), exist_ok=True)
        self.write(os.path.join(self.esp, path), data)

    def snapshot(self):
        """What the firmware and the next boot would see."""
        state = self.state()
        variables = {name: self.variable(name) for name in sorted(os.listdir(self.efivars))}
        return state["entries"], state["next"], state["order"], variables, self.esp_files()

    def run_shell(self, snippet, path_prefix=None):
        """Runs a shell snippet in the machine's namespace; returns the CompletedProcess."""
        setup = (
            "set -e; mount --make-rprivate /; "
            # /dev: the disk's file and the real null device, nothing else.
            f"mkdir -p '{self.root}/host-dev'; mount --bind /dev '{self.root}/host-dev'; mount -t tmpfs none /dev; "
            f"touch /dev/null /dev/sda; mount --bind '{self.root}/host-dev/null' /dev/null; "
            f"mount --bind '{self.disk}' /dev/sda; "
            f"mount --bind '{self.root}/boot' /boot; "
            f"mount --bind '{self.root}/run' /run; mount --bind '{self.sys}' /sys; "
            f"mount --bind '{self.root}/proc' /proc; set +e; " + snippet)
        environment = dict(os.environ, FAKE_EFI_STATE=self.state_file, FAKE_EFIVARS=self.efivars,
                           FAKE_REBOOT_LOG=self.reboot_log, FAKE_REBOOT_EXIT=str(self.reboot_exit),
                           PATH=f"{self.bin}:{path_prefix or os.environ['PATH']}", IMAGES=self.images,
                           COMMAND=os.path.abspath(COMMAND))
        done = subprocess.run(["unshare", "-m", "sh", "-c", setup], capture_output=True, env=environment)
        self.mark_variables_immutable()
        return done

    def mark_variables_immutable(self):
        """As efivarfs shows the variables it does not know: the command must chattr -i first."""
        names = [os.path.join(self.efivars, n) for n in os.listdir(self.efivars)]
        if names:
            subprocess.run(["chattr", "+i", *names], capture_output=True)

    def release_variables(self):
        subprocess.run(["chattr", "-R", "-i", self.efivars], check=True, capture_output=True)

    def run_command(self, arguments, path_prefix=None):
        quoted = " ".join("'" + a.replace("'", "'\\''") + "'" for a in arguments)
        return self.run_shell(f'"$COMMAND" {quoted}', path_prefix)

    def run(self, *arguments, path_prefix=None):
        """The command with --images and the arguments; returns (exit, the parsed JSON line)."""
        done = self.run_command(["--images", self.images, *arguments], path_prefix)
        return done.returncode, parse_one_line(done)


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
        self.machine = FakeMachine(os.path.join(self.scratch, "machine"), images)

    def tearDown(self):
        self.machine.release_variables()
        shutil.rmtree(self.scratch)

    def image(self, name):
        with open(os.path.join(self.images, name), "rb") as handle:
            return handle.read()

    def our_entries(self):
        return {n: e for n, e in self.machine.state()["entries"].items() if e["label"] == OUR_LABEL}

    def assert_armed(self, report, path=OUR_PATH):
        self.assertEqual(report["exit"], 0, report)
        entries = self.our_entries()
        self.assertEqual(len(entries), 1, entries)
        number, entry = next(iter(entries.items()))
        self.assertEqual((entry["path"], entry["active"]), (path, True))
        state = self.machine.state()
        self.assertEqual(state["next"], number)
        self.assertNotIn(number, state["order"], "arm must leave the boot order alone")
        files = self.machine.esp_files()
        self.assertEqual({k: v for k, v in files.items() if "UpdateBackupBiosFlag" in k},
                         {f"EFI/UpdateBackupBiosFlag/{name}": self.image(name) for name in IMAGE_NAMES})
        self.assertEqual(self.machine.variable(ARMED), ATTRIBUTES + b"\x01")
        self.assertIn(ARMED, state["variables_at_bootnext"], "BootNext was set before the armed variable")
        return number


class Arm(Case):
    def test_arms_once_reuses_its_entry_and_clears_the_old_result(self):
        for table in ("MBR", "GPT"):
            with self.subTest(table=table):
                path = self.machine.set_disk(table)
                self.machine.set_variable(RESULT, result_bytes(1, 0))
                status, report = self.machine.run("--json", "arm")
                number = self.assert_armed(report, path)
                self.assertTrue(report["changed"])
                self.assertIsNone(self.machine.variable(RESULT))
                status, report = self.machine.run("arm", "--json")
                self.assertEqual(self.assert_armed(report, path), number)
                creates = [c for c in self.machine.state()["calls"] if "--create-only" in c]
                self.assertEqual(len(creates), 1)
                self.machine.change_state(entries={}, next=None, calls=[])

    def test_an_entry_that_does_not_start_our_launcher_here_is_replaced(self):
        other_disk = f"HD(1,MBR,0x12345678,0x800,0x1f800)/File({LOADER})"
        other_file = f"HD(1,MBR,0x{DISK_SIGNATURE},0x800,0x1f800)/File(\\EFI\\Other\\Launcher.efi)"
        for stale in ({"active": False, "path": OUR_PATH}, {"active": True, "path": other_disk},
                      {"active": True, "path": other_file}):
            with self.subTest(stale=stale):
                state = self.machine.state()
                state["entries"] = {"0001": state["entries"]["0001"], "0004": dict(stale, label=OUR_LABEL)}
                state["next"] = None
                self.machine.save_state(state)
                status, report = self.machine.run("--json", "arm")
                self.assertNotEqual(self.assert_armed(report), "0004")

    def test_a_failure_after_a_change_leaves_the_machine_as_it_was(self):
        self.machine.put_on_esp("EFI/UpdateBackupBiosFlag/UpdateBackupBiosFlag.efi", b"an older tool")
        before = self.machine.snapshot()
        for fault in ({"fail": ["--create-only"]}, {"fail": ["--bootnext"]}, {"ignore": ["--bootnext"]}):
            with self.subTest(fault=fault):
                self.machine.change_state(**dict({"fail": [], "ignore": []}, **fault))
                status, report = self.machine.run("--json", "arm")
                self.assertEqual(status, 1, report)
                self.assertIn("undone, the machine is as it was", report["reason"])
                self.assertFalse(report["changed"])
                self.machine.change_state(fail=[], ignore=[])
                after = self.machine.snapshot()
                self.assertEqual(after[:3], before[:3])
                self.assertEqual(after[3:], before[3:])

    def test_nothing_changes_when_the_checks_or_the_clean_up_fail(self):
        os.makedirs(os.path.join(self.machine.efivars, RESULT))      # an old result that cannot be removed
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 1, report)
        self.assertEqual(self.machine.snapshot(), before)
        self.assertFalse([c for c in self.machine.state()["calls"] if "--bootnext" in c])

        self.machine.release_variables()
        os.rmdir(os.path.join(self.machine.efivars, RESULT))
        self.machine.change_state(fail=["list"])
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 1, report)
        self.assertEqual(self.machine.snapshot(), before)

    def test_another_tools_pending_boot_next_is_kept_unless_forced(self):
        state = self.machine.state()
        state["entries"]["0007"] = {"label": "Firmware update", "active": True, "path": "VenHw(1234)"}
        state["next"] = "0007"
        self.machine.save_state(state)
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 2, report)
        self.assertIn("Boot0007", report["reason"])
        self.assertFalse(report["changed"])
        self.assertEqual(self.machine.snapshot(), before)

        status, report = self.machine.run("--json", "arm", "--force")
        self.assert_armed(report)
        self.assertEqual(report["replaced_bootnext"], "Boot0007")
        self.assertIn("replaced the pending BootNext Boot0007", report["reason"])

    def test_two_runs_at_once_make_one_entry_and_whole_files(self):
        done = self.machine.run_shell('"$COMMAND" --images "$IMAGES" --json arm > "$IMAGES/../a" & '
                                      '"$COMMAND" --images "$IMAGES" --json arm > "$IMAGES/../b"; wait')
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in ("a", "b"):
            with open(os.path.join(self.scratch, name)) as handle:
                self.assertEqual(json.loads(handle.read())["exit"], 0)
        self.assert_armed({"exit": 0})
        self.assertEqual(len(self.machine.esp_files()), len(IMAGE_NAMES), "temporary files were left behind")

    def test_reboot_is_asked_for_and_its_failure_reported(self):
        status, report = self.machine.run("--json", "arm", "--reboot")
        self.assertEqual((status, report["reboot"]), (0, True))
        self.assertTrue(os.path.exists(self.machine.reboot_log))
        self.machine.reboot_exit = 1
        status, report = self.machine.run("--json", "arm", "--reboot")
        self.assertEqual(status, 1, report)
        self.assertIn("reboot failed", report["reason"])

    def test_dry_run_changes_nothing(self):
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "arm", "--dry-run")
        self.assertEqual((status, report["entry"], report["changed"]), (0, "new", False))
        self.assertEqual(self.machine.snapshot(), before)


class WrongMachine(Case):
    BRIDGES = {
        "no device at 00:1f.0": None,
        "another vendor": {"vendor": "0x1022"},
        "not an ISA bridge": {"device_class": "0x060400"},
        "root complex disabled": {"rcba": 0xFED1C000},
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

    def sign_images(self):
        key, cert = keys.throwaway(self.scratch, subject="/CN=fleet command test/")
        for name in IMAGE_NAMES:
            path = os.path.join(self.images, name)
            os.replace(keys.sign(key, cert, path, path + ".signed"), path)

    def without_sbverify(self):
        """A PATH like this machine's, with no sbverify: the PE header is read instead."""
        tools = os.path.join(self.scratch, "tools")
        os.makedirs(tools)
        for folder in reversed(os.environ["PATH"].split(":")):
            for name in os.listdir(folder) if os.path.isdir(folder) else ():
                if name != "sbverify":
                    target = os.path.join(tools, name)
                    if os.path.lexists(target):
                        os.remove(target)
                    os.symlink(os.path.join(folder, name), target)
        return tools

    @unittest.skipUnless(os.environ.get("UEFI_IMAGE"), "needs real images to sign")
    def test_unsigned_images_are_refused_and_signed_ones_armed(self):
        tools = self.without_sbverify()
        for path in (None, tools):
            with self.subTest(sbverify=path is None):
                before = self.machine.snapshot()
                status, report = self.machine.run("--json", "arm", path_prefix=path)
                self.assertEqual(status, 2, report)
                self.assertIn("not signed", report["reason"])
                self.assertEqual(self.machine.snapshot(), before)
        status, report = self.machine.run("--json", "arm", "--force")
        self.assert_armed(report)
        self.assertIn("unsigned", report["forced"])
        self.sign_images()
        for path in (None, tools):
            with self.subTest(sbverify=path is None, signed=True):
                status, report = self.machine.run("--json", "arm", path_prefix=path)
                self.assert_armed(report)
                self.assertNotIn("forced", report)


class Disarm(Case):
    def arm(self):
        status, report = self.machine.run("--json", "arm")
        self.assertEqual(status, 0, report)
        self.machine.set_variable(RESULT, result_bytes(1, 0))

    def test_removes_everything_of_ours_and_nothing_else(self):
        state = self.machine.state()
        state["entries"]["0007"] = {"label": "Firmware update", "active": True, "path": "VenHw(1234)"}
        self.machine.save_state(state)
        self.arm()
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual((status, report["changed"]), (0, True), report)
        state = self.machine.state()
        self.assertEqual((self.our_entries(), state["next"]), ({}, None))
        self.assertIn("0007", state["entries"])
        self.assertEqual(os.listdir(self.machine.efivars), [])
        self.assertFalse([p for p in self.machine.esp_files() if "UpdateBackupBiosFlag" in p])
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual((status, report["changed"]), (0, False), report)

    def test_a_failing_efibootmgr_is_reported_with_what_is_left(self):
        self.arm()
        self.machine.change_state(fail=["list"])
        before = self.machine.snapshot()
        status, report = self.machine.run("--json", "disarm")
        self.assertEqual(status, 1, report)
        self.assertEqual(self.machine.snapshot(), before, "something was removed before the entries were known")

        for fault, left in (("--delete-bootnum", "entries left: Boot"), ("--delete-bootnext", "BootNext still Boot")):
            with self.subTest(fault=fault):
                self.machine.change_state(fail=[])
                self.arm()
                self.machine.change_state(fail=[fault])
                status, report = self.machine.run("--json", "disarm")
                self.assertEqual(status, 1, report)
                self.assertIn(left, report["reason"])


class Status(Case):
    CASES = [
        # (result variable, CMOS 0x54, exit, words in the reason)
        (None, 0x00, 1, "no result recorded"),
        (result_bytes(1, 0), 0x55, 0, "not yet acted on"),
        (result_bytes(1, 0), 0x00, 0, "the firmware may have acted on it and cleared it"),
        (result_bytes(3, 0), 0x00, 0, "set succeeded"),
        (result_bytes(1, 0x8000000000000007), 0x55, 1, "the tool failed (Device Error)"),
        (result_bytes(1, 0x8000000000000063), 0x55, 1, "(0x8000000000000063)"),
        (result_bytes(2, 0x800000000000000E), 0x00, 1, "could not start the tool (Not Found)"),
        (result_bytes(3, 0x8000000000000007), 0x00, 1, "set failed (Device Error)"),
        (ATTRIBUTES + bytes(8), 0x55, 1, "the recorded result is 8 bytes"),
        (ATTRIBUTES, 0x55, 1, "the recorded result is 0 bytes"),
        (result_bytes(9, 0), 0x55, 1, "stage 0x0000000000000009"),
    ]

    def test_the_verdict_is_the_recorded_result(self):
        for variable, flag, expected, words in self.CASES:
            with self.subTest(variable=variable, flag=flag):
                if self.machine.variable(RESULT) is not None:
                    self.machine.remove_variable(RESULT)
                if variable is not None:
                    self.machine.set_variable(RESULT, variable)
                cmos = bytearray(242)
                cmos[0x54 - NVMEM_FIRST] = flag
                self.machine.write(self.machine.nvmem, bytes(cmos))
                status, report = self.machine.run("--json", "status")
                self.assertEqual(status, expected, report)
                self.assertIn(words, report["reason"])
                self.assertEqual(report["cmos_0x54"], f"0x{flag:02X}")
                self.assertFalse(report["changed"])

    def test_armed_and_not_yet_run(self):
        self.machine.set_variable(ARMED, ATTRIBUTES + b"\x01")
        status, report = self.machine.run("--json", "status")
        self.assertEqual(status, 1, report)
        self.assertIn("launcher has not run yet", report["reason"])


class Set(Case):
    def test_writes_the_flag_alone_and_records_it(self):
        cmos = bytes(range(242))
        self.machine.write(self.machine.nvmem, cmos)
        status, report = self.machine.run("--json", "set")
        self.assertEqual(status, 0, report)
        with open(self.machine.nvmem, "rb") as handle:
            after = handle.read()
        expected = bytearray(cmos)
        expected[0x54 - NVMEM_FIRST] = 0x55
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
                self.machine.remove_variable(RESULT)
                self.machine.set_variable(RESULT, recorded)
                status, report = self.machine.run("--json", "set")
                self.assertEqual((status, report["changed"], report["cmos_0x54"]), (0, False, "0x55"), report)
                self.assertEqual(self.machine.variable(RESULT), recorded)
                with open(self.machine.nvmem, "rb") as handle:
                    self.assertEqual(handle.read(), cmos)

        # A failure on record, or the flag consumed: set writes it again.
        for recorded, flag in ((result_bytes(3, 0x8000000000000007), 0x55), (result_bytes(3, 0), 0x00)):
            with self.subTest(recorded=recorded, flag=flag):
                self.machine.remove_variable(RESULT)
                self.machine.set_variable(RESULT, recorded)
                changed = bytearray(cmos)
                changed[0x54 - NVMEM_FIRST] = flag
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
        status, report = self.machine.run("--json", "set")
        self.assertEqual(status, 2, report)
        self.assertIn("use arm", report["reason"])
        self.assertEqual(os.listdir(self.machine.efivars), [])


class Contract(unittest.TestCase):
    """The command keeps its own constants, so that it runs as it is; these
    are the ones the firmware side reads and writes."""

    def test_the_command_agrees_with_the_firmware_side(self):
        with open(COMMAND) as handle:
            assignments = dict(re.findall(r"^([A-Z_]+)=(\S+)", handle.read(), re.MULTILINE))
        value = {name: text.split("#")[0].strip().strip('"') for name, text in assignments.items()}
        self.assertEqual(value["VENDOR_GUID"], contract.VENDOR_GUID)
        self.assertEqual(value["RESULT_VAR"], f"$EFIVARS/{contract.RESULT_VARIABLE}-$VENDOR_GUID")
        self.assertEqual(value["ARMED_VAR"], f"$EFIVARS/{contract.ARMED_VARIABLE}-$VENDOR_GUID")
        self.assertEqual(
            {name: int(value[name]) for name in ("RESULT_SIZE", "STAGE_RETURNED", "STAGE_NOT_STARTED",
                                                 "STAGE_SET_FROM_LINUX", "FLAG_INDEX", "FLAG_VALUE")},
            {"RESULT_SIZE": contract.RESULT_BYTES, "STAGE_RETURNED": contract.STAGE_RETURNED,
             "STAGE_NOT_STARTED": contract.STAGE_NOT_STARTED, "STAGE_SET_FROM_LINUX": contract.STAGE_SET_FROM_LINUX,
             "FLAG_INDEX": contract.FLAG_INDEX, "FLAG_VALUE": contract.FLAG_VALUE})


class Output(Case):
    def test_every_line_is_json_whatever_the_paths_and_wherever_json_stands(self):
        odd = os.path.join(self.scratch, 'a "quoted" \\ back\tslashed\x01 path')
        for arguments in (["--images", self.images, "arm", "--esp", odd, "--json"], ["--images", odd, "arm", "--json"],
                          ["arm", "--bogus", "--json"], ["--json", "--esp"], ["status", "--reboot", "--json"],
                          ["--json"]):
            with self.subTest(arguments=arguments):
                done = self.machine.run_command(arguments)
                report = parse_one_line(done)
                self.assertEqual(report["exit"], 2)
                if odd in arguments:
                    self.assertIn(odd, report["reason"])

    def test_help_exits_zero(self):
        for arguments in (["--help"], ["arm", "--help", "--json"]):
            with self.subTest(arguments=arguments):
                done = subprocess.run([COMMAND, *arguments], capture_output=True)
                self.assertEqual(done.returncode, 0)
                self.assertIn(b"usage:", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
