#!/usr/bin/env python3
"""The fleet path end to end, with no human: a real Linux guest on QEMU q35
with OVMF arms the tool from Linux, the firmware runs the launcher and the
tool once and resets, Linux comes back by itself, and the Linux command
reports the result (also once the flag is cleared, as firmware that acted on
it may do) and disarms. The launcher's entry put first in BootOrder boots on
into Linux, once. Then the one-boot path, `set` from Linux, with every CMOS
byte outside the clock compared through QEMU's monitor; then the failure
path: the tool's file removed after arming. Beside it, the same guest on
QEMU's pc machine (no LPC bridge at 00:1f.0) must refuse to arm and change
nothing.

The guest is made from Debian packages only (the kernel, static busybox,
efibootmgr and its libraries), fetched with `apt-get download` into a cache
under the build folder and unpacked with `dpkg-deb -x` into an initramfs;
nothing is installed on this machine.
"""

import argparse
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "Tools"))
import DiskImage  # noqa: E402
import QemuUefi  # noqa: E402

IMAGE = LAUNCHER = CACHE = None
PACKAGES = ["busybox-static", "efibootmgr", "libefiboot1", "libefivar1", "libpopt0", "libc6",
            "e2fsprogs", "libext2fs2", "libcom-err2",        # chattr, which busybox lacks
            "util-linux"]                                    # flock, which busybox lacks
MODULES = ["efivarfs", "ahci", "sd_mod", "virtio_pci", "virtio_blk", "vfat", "nls_cp437", "nls_ascii"]
GUEST_TOOLS = {"sbin/efibootmgr": "bin/efibootmgr", "bin/chattr": "usr/bin/chattr", "bin/flock": "usr/bin/flock"}
CLOCK_REGISTERS = 0x0E                                       # CMOS below this is the RTC's own
GUEST_FILES = os.path.join(SOURCE, "Test", "Fleet")
SUCCESS_LINE = b"Set update backup BIOS flag successfully\r\n"


def kernel_package():
    """The versioned kernel package that linux-image-amd64 stands for."""
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
    match = re.search(r"Depends: (linux-image-[0-9][^\s]*)", depends)
    if match is None and os.geteuid() == 0:
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        return kernel_package()
    if match is None:
        raise RuntimeError("apt-cache does not know linux-image-amd64 (run apt-get update)")
    return match.group(1)


def download(packages):
    """Fetches the packages into the cache once; returns the unpacked tree."""
    debs, root = os.path.join(CACHE, "debs"), os.path.join(CACHE, "root")
    os.makedirs(debs, exist_ok=True)
    missing = [name for name in packages if not any(f.startswith(name + "_") for f in os.listdir(debs))]
    if missing:
        subprocess.run(["apt-get", "download", *missing], cwd=debs, check=True, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    if not os.path.isdir(root):
        for deb in sorted(os.listdir(debs)):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), root], check=True)
    return root


def module_dependencies(path):
    """The modules a kernel module names in its .modinfo section."""
    with open(path, "rb") as module:
        match = re.search(rb"depends=([^\0]*)\0", module.read())
    return [name for name in (match.group(1).decode().split(",") if match else []) if name]


def modules_in_load_order(root, names):
    """Paths (relative to lib/modules) of the modules and what they need, each after its dependencies."""
    base = os.path.join(root, "lib", "modules")
    by_name = {}
    for folder, _, files in os.walk(base):
        for file in files:
            if file.endswith(".ko"):
                by_name[file[:-3].replace("-", "_")] = os.path.relpath(os.path.join(folder, file), base)
    ordered = []

    def visit(name):
        path = by_name[name.replace("-", "_")]
        if path in ordered:
            return
        for dependency in module_dependencies(os.path.join(base, path)):
            visit(dependency)
        ordered.append(path)

    for name in names:
        visit(name)
    return ordered


def cpio(entries):
    """An uncompressed newc archive of (path, mode, data) entries."""
    out = bytearray()
    for number, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        name = path.encode() + b"\0"
        fields = [number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
        out += b"070701" + b"".join(b"%08X" % value for value in fields) + name
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def build_guest():
    """The kernel and an initramfs that runs Test/Fleet/init; cached."""
    root = download([kernel_package()] + PACKAGES)
    kernel = next(os.path.join(root, "boot", f) for f in os.listdir(os.path.join(root, "boot")) if f.startswith("vmlinuz-"))
    directories, files = set(), []

    def add(path, data, mode=0o100644):
        parts = path.split("/")
        for depth in range(1, len(parts)):
            directories.add("/".join(parts[:depth]))
        files.append((path, mode, data))

    def add_file(path, local, mode=0o100755):
        with open(local, "rb") as handle:
            add(path, handle.read(), mode)

    add_file("init", os.path.join(GUEST_FILES, "init"))
    add_file("bin/busybox", os.path.join(root, "bin", "busybox"))
    def library(name):
        for folder in ("lib", "usr/lib"):
            path = os.path.join(root, folder, "x86_64-linux-gnu", name)
            if os.path.exists(path):
                return os.path.realpath(path)
        raise FileNotFoundError(f"{name} is in none of the unpacked packages")

    def needed(path):
        dynamic = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
        return re.findall(r"NEEDED\s+(\S+)", dynamic)

    # The tools busybox lacks, their shared libraries, and theirs.
    wanted = []
    for inside, unpacked in GUEST_TOOLS.items():
        add_file(inside, os.path.join(root, unpacked))
        wanted += needed(os.path.join(root, unpacked))
    added = set()
    while wanted:
        name = wanted.pop()
        if name not in added:
            added.add(name)
            add_file(f"lib/x86_64-linux-gnu/{name}", library(name))
            wanted += needed(library(name))
    add_file("lib64/ld-linux-x86-64.so.2", library("ld-linux-x86-64.so.2"))
    modules = modules_in_load_order(root, MODULES)
    for module in modules:
        add_file(f"lib/modules/{module}", os.path.join(root, "lib", "modules", module), 0o100644)
    add("etc/modules", "\n".join(modules).encode() + b"\n")
    add_file("opt/fleet/update-backup-bios-flag", os.path.join(SOURCE, "Fleet", "update-backup-bios-flag"))
    add_file("opt/fleet/UpdateBackupBiosFlag.efi", IMAGE, 0o100644)
    add_file("opt/fleet/UpdateBackupBiosFlagLauncher.efi", LAUNCHER, 0o100644)
    for folder in ("proc", "sys", "dev", "boot", "tmp"):
        directories.add(folder)
    entries = [(folder, 0o040755, b"") for folder in sorted(directories)] + files
    with open(kernel, "rb") as handle:
        return handle.read(), gzip.compress(cpio(entries), mtime=0)


def markers(output):
    """{name: (exit status, rest of the line)} from the guest's @@FLEET lines."""
    found = {}
    for line in QemuUefi.strip_escapes(output).decode("latin-1").splitlines():
        match = re.match(r"@@FLEET (\S+) exit=(\S+) ?(.*)", line.strip())
        if match:
            found[match.group(1)] = (match.group(2), match.group(3))
    return found


def read_idle(machine, indexes):
    """CMOS bytes through the monitor, with the guest stopped so that it
    cannot move the RTC index in between."""
    machine.monitor("stop")
    values = {index: machine.read_cmos(index) for index in indexes}
    machine.monitor("cont")
    return values


def until_any(*needles):
    """A wait condition: one of the needles, or the end of the run, or the
    firmware's shell (Linux did not boot)."""
    return lambda output: any(n in output for n in needles + (b"@@FLEET end", b"Shell> "))


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        kernel, initrd = build_guest()
        cls.scratch = tempfile.mkdtemp()
        disk = os.path.join(cls.scratch, "disk.img")
        DiskImage.build(disk, {"EFI/linux/vmlinuz.efi": kernel, "EFI/linux/initrd.img": initrd}, size_mib=64)
        variables = os.path.join(cls.scratch, "vars.fd")
        shutil.copyfile(QemuUefi.OVMF_VARS, variables)     # one variable store for every boot of the test
        kernel_file, initrd_file = os.path.join(cls.scratch, "vmlinuz"), os.path.join(cls.scratch, "initrd")
        with open(kernel_file, "wb") as out:
            out.write(kernel)
        with open(initrd_file, "wb") as out:
            out.write(initrd)
        direct_boot = ("-kernel", kernel_file, "-initrd", initrd_file)

        # Once with QEMU's direct kernel boot, only to give the guest a boot
        # entry of its own (OVMF would boot -kernel before BootNext).
        with QemuUefi.Machine(disk, vars_file=variables,
                              extra_args=direct_boot + ("-append", "console=ttyS0 fleet=setup")) as machine:
            machine.wait_until(lambda output: b"@@FLEET end" in output, timeout=120)
            cls.setup_output = machine.output

        # The wrong machine, beside the main run: a copy of the disk and the
        # variables on QEMU's pc machine.
        wrong_disk, wrong_variables = os.path.join(cls.scratch, "wrong.img"), os.path.join(cls.scratch, "wrong.fd")
        shutil.copyfile(disk, wrong_disk)
        shutil.copyfile(variables, wrong_variables)
        wrong = {}

        def run_wrong_machine():
            with QemuUefi.Machine(wrong_disk, vars_file=wrong_variables, disk_interface="virtio", extra_args=direct_boot + (
                    "-machine", "pc", "-append", "console=ttyS0 fleet=wrong-machine", "-S", "-no-shutdown")) as machine:
                wrong["cmos_before"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
                machine.wait_until(until_any(), timeout=240)
                wrong["cmos_after"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
                wrong["output"] = machine.output

        wrong_thread = threading.Thread(target=run_wrong_machine)
        wrong_thread.start()

        # Then as a machine of the fleet: it boots Linux, which arms and
        # reboots; the firmware runs the launcher; Linux comes back, checks,
        # puts the launcher into BootOrder and reboots; checks, disarms, sets
        # the flag from Linux; arms the failure case and reboots; and checks
        # again. The guest pauses around `set` for the host to read CMOS.
        cls.cmos = {}
        with QemuUefi.Machine(disk, vars_file=variables, reboot=True,
                              extra_args=("-S", "-no-shutdown")) as machine:
            cls.flag_before = machine.read_cmos(0x54)
            machine.monitor("cont")
            if machine.wait_until(until_any(b"Launcher: the tool returned"), timeout=300):
                cls.flag_after_tool = read_idle(machine, [0x54])[0x54]
            for pause in ("before-set", "after-set"):
                marker = f"@@FLEET pause {pause}".encode()
                if machine.wait_until(until_any(marker), timeout=300) and marker in machine.output:
                    cls.cmos[pause] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
                    machine.type(b"\n")
            # The end marker, or the firmware's shell: Linux did not boot.
            cls.finished = machine.wait_until(until_any(), timeout=300) and b"Shell> " not in machine.output
            cls.output = machine.output
        wrong_thread.join()
        cls.wrong = wrong
        with open(os.path.join(CACHE, "last-run.log"), "wb") as log:     # the guest's console, for a failed run
            log.write(cls.setup_output + cls.output + wrong.get("output", b""))
        cls.results = markers(cls.output)
        cls.seconds = time.monotonic() - started
        print(f"fleet test: {cls.seconds:.0f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def result(self, name):
        self.assertIn(name, self.results, QemuUefi.strip_escapes(self.output).decode("latin-1")[-3000:])
        status, text = self.results[name]
        return status, json.loads(text)

    def test_setup_created_the_guests_boot_entry(self):
        self.assertEqual(markers(self.setup_output)["setup"][0], "0", self.setup_output[-2000:])

    def test_the_whole_run_finished_without_a_human(self):
        self.assertTrue(self.finished, QemuUefi.strip_escapes(self.output).decode("latin-1")[-3000:])

    def test_arm_reboots_into_the_tool_once_and_linux_comes_back(self):
        self.assertEqual(self.result("arm-twice-first")[0], "0")
        self.assertEqual(self.result("arm")[1]["exit"], 0)
        self.assertEqual(self.output.count(SUCCESS_LINE), 1)
        self.assertIn(b"Launcher: the tool returned Success; restarting", self.output)
        self.assertEqual(self.results["entries-armed"][1].strip(), "1", "arming twice left more than one entry")

    def test_status_reports_success_and_the_flag(self):
        status, report = self.result("status-success")
        self.assertEqual(status, "0", report)
        self.assertEqual((report["status_name"], report["cmos_0x54"]), ("Success", "0x55"))

    def test_a_flag_cleared_by_the_firmware_is_still_a_success(self):
        status, report = self.result("status-consumed")
        self.assertEqual(status, "0", report)
        self.assertEqual(report["cmos_0x54"], "0x00")
        self.assertIn("may have acted on it", report["reason"])

    def test_the_launcher_in_boot_order_boots_on_into_linux_once(self):
        self.assertEqual(self.results["bootorder-with-launcher"][0], "0")
        self.assertEqual(self.output.count(b"Launcher: not armed; nothing started, back to the boot manager"), 1)
        self.assertEqual(self.output.count(SUCCESS_LINE), 1, "the tool ran again")
        status, report = self.result("status-after-unarmed-boot")
        self.assertEqual((status, report["stage"]), ("0", "returned"))

    def test_disarm_leaves_no_entry(self):
        self.assertEqual(self.result("disarm-success")[0], "0")
        self.assertEqual(self.results["entries-after-disarm"][1].strip(), "0")
        self.assertEqual(self.result("disarm-failure")[0], "0")

    def test_set_from_linux_changes_the_flag_and_nothing_else(self):
        status, report = self.result("set")
        self.assertEqual((status, report["cmos_0x54"]), ("0", "0x55"), report)
        before, after = self.cmos["before-set"], self.cmos["after-set"]
        self.assertEqual(before[0x54], 0x00)
        changed = {f"0x{index:02X}": (before[index], after[index]) for index in before if before[index] != after[index]}
        self.assertEqual(changed, {"0x54": (0x00, 0x55)})
        status, report = self.result("status-set")
        self.assertEqual((status, report["stage"]), ("0", "set-from-linux"))

    def test_a_missing_tool_is_recorded_and_linux_still_comes_back(self):
        self.assertIn(b"Launcher: could not start the tool: Not Found; restarting", self.output)
        status, report = self.result("status-failure")
        self.assertEqual(status, "1", report)
        self.assertEqual((report["stage"], report["status_name"]), ("not-started", "Not Found"))

    def test_the_machine_itself_holds_the_flag(self):
        self.assertEqual((self.flag_before, self.flag_after_tool), (0x00, 0x55))

    def test_the_wrong_machine_is_refused_and_left_alone(self):
        output = self.wrong.get("output", b"")
        found = markers(output)
        self.assertIn("wrong-machine", found, QemuUefi.strip_escapes(output).decode("latin-1")[-3000:])
        status, text = found["wrong-machine"]
        self.assertEqual(status, "2", text)
        self.assertIn("no PCI device at 0000:00:1f.0", json.loads(text)["reason"])
        self.assertEqual(found["wrong-machine-unchanged"][0], "0", "the boot entries or the ESP changed")
        self.assertEqual(self.wrong["cmos_before"], self.wrong["cmos_after"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--cache", required=True, help="where downloaded packages are kept between runs")
    arguments, rest = parser.parse_known_args()
    IMAGE, LAUNCHER, CACHE = arguments.image, arguments.launcher, os.path.abspath(arguments.cache)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
