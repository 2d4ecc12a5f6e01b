#!/usr/bin/env python3
"""The image on real UEFI firmware (QEMU q35 + OVMF).

ShellScenarios: one boot of the UEFI Shell runs every scenario in turn, and
the tests read its framed output. BootManager: the release disk image started
by the firmware's boot manager, no shell involved. SecureBoot: OVMF with
enrolled test keys starts the signed image and refuses the unsigned one.
Shim: Microsoft's keys only, Debian's shim and the operator's key as a MOK.
"""

import os
import re
import shutil
import tempfile
import unittest

import contract
import bootdisk as disk_image
from testbed import keys, mokmanager, qemu, settings

SUCCESS_LINE = contract.console_line(contract.SUCCESS_LINE)
CONTROL_WITH_MODE_ON = 0x00000031     # alternate access mode (bit 4) and two other bits set
CLOCK_AND_STATUS = range(0x00, 0x0E)  # registers the RTC itself changes while it runs


def read(path):
    with open(path, "rb") as image:
        return image.read()


def boot_all_scenarios():
    tool = os.path.basename(settings.image())
    script = qemu.ShellScript()
    script.read_control("CONTROL-0")
    script.dump_lower_cmos("CMOS-0")
    script.run("RUN-1", tool)
    script.read_control("CONTROL-1")
    script.dump_lower_cmos("CMOS-1")
    script.run("RUN-2", f"{tool} -force now 0x99")
    script.dump_lower_cmos("CMOS-2")
    script.write_control(CONTROL_WITH_MODE_ON)
    script.read_control("CONTROL-2")
    script.run("RUN-3", tool)
    script.read_control("CONTROL-3")
    return qemu.run_script(settings.image(), script, timeout=240)


class ShellScenarios(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.output, cls.powered_off = boot_all_scenarios()

    def lower_cmos(self, name):
        values = self.output.values(name)
        self.assertEqual(len(values), 0x80, f"{name}: {self.output.section(name)!r}")
        return {index: value for index, value in enumerate(values) if index not in CLOCK_AND_STATUS}

    def test_machine_powers_off_after_the_script(self):
        self.assertTrue(self.powered_off, self.output.plain.decode("latin-1")[-2000:])

    def test_normal_run_prints_one_line_and_sets_the_flag(self):
        self.assertEqual(self.output.section("RUN-1"), SUCCESS_LINE)
        self.assertEqual(self.output.status("RUN-1"), 0)
        self.assertNotEqual(self.lower_cmos("CMOS-0")[contract.FLAG_INDEX], contract.FLAG_VALUE, "flag already set before the run")
        self.assertEqual(self.lower_cmos("CMOS-1")[contract.FLAG_INDEX], contract.FLAG_VALUE)

    def test_no_other_lower_cmos_byte_changes(self):
        before, after = self.lower_cmos("CMOS-0"), self.lower_cmos("CMOS-1")
        before[contract.FLAG_INDEX] = contract.FLAG_VALUE
        self.assertEqual(after, before)

    def test_arguments_and_a_second_run_change_nothing(self):
        self.assertEqual(self.output.section("RUN-2"), self.output.section("RUN-1"))
        self.assertEqual(self.output.status("RUN-2"), 0)
        self.assertEqual(self.lower_cmos("CMOS-2"), self.lower_cmos("CMOS-1"))

    def test_alternate_access_mode_ends_off_and_other_bits_are_kept(self):
        before = self.output.values("CONTROL-0")[0]
        self.assertEqual(before & contract.ALTERNATE_ACCESS, 0)
        self.assertEqual(self.output.values("CONTROL-1")[0], before)

        self.assertEqual(self.output.values("CONTROL-2")[0], CONTROL_WITH_MODE_ON)
        self.assertEqual(self.output.section("RUN-3"), SUCCESS_LINE)
        self.assertEqual(self.output.values("CONTROL-3")[0], CONTROL_WITH_MODE_ON & ~contract.ALTERNATE_ACCESS)


class BusTrace(unittest.TestCase):
    """The real firmware's view of one run: QEMU's own trace of every access
    the machine saw between two markers the shell wrote around the tool."""

    RTC_PORTS = range(0x70, 0x74)
    CONTROL = 0xFED1F410

    def test_exactly_the_eight_accesses_in_order(self):
        seen = [(kind, address, value, size) for kind, address, value, size, _ in qemu.bus_trace(settings.image())
                if address in self.RTC_PORTS or address == self.CONTROL]
        self.assertEqual(len(seen), 8, seen)
        control = seen[0][2]          # whatever the firmware left there
        index = seen[3][2]            # port 0x70 as the chipset returned it (q35: 0xFF, no read-back)
        mode_on, mode_off = control | 0x10, control & ~0x10
        self.assertEqual(seen, [
            ("read", self.CONTROL, control, 4), ("write", self.CONTROL, mode_on, 4), ("read", self.CONTROL, mode_on, 4),
            ("read", 0x70, index, 1),
            ("read", self.CONTROL, mode_on, 4), ("write", self.CONTROL, mode_off, 4),
            ("write", 0x70, (index & 0x80) | 0x54, 1), ("write", 0x71, 0x55, 1),
        ])


# The disk's boot option, found by its description: OVMF numbers its own
# options first, and their number may change with its version.
DISK_OPTION = re.compile(rb'BdsDxe: loading (Boot[0-9A-F]{4}) "UEFI QEMU HARDDISK')


def disk_option(output):
    """The disk's boot option number as the boot manager printed it, or None."""
    match = DISK_OPTION.search(output)
    return match.group(1) if match else None


def boot_manager_moved_on(output):
    """True once the boot manager is done with the disk's boot option, whether
    the tool ran or was refused: it has gone on to another option."""
    option = disk_option(output)
    if option is None:
        return False
    tried = output.rfind(option)
    return re.search(rb"BdsDxe: (loading Boot(?!" + option[4:] + rb")|No bootable option)", output[tried:]) is not None


def boot_to_tool(disk, timeout=120, **machine_options):
    """Boots a disk through the boot manager and returns (console output, flag
    byte before, flag byte after): the flag read by QEMU's monitor, not by
    the guest."""
    with qemu.Machine(disk, extra_args=("-S",) + machine_options.pop("extra_args", ()),
                          **machine_options) as machine:
        before = machine.read_cmos(contract.FLAG_INDEX)
        machine.monitor("cont")
        machine.wait_until(boot_manager_moved_on, timeout)
        after = machine.read_cmos(contract.FLAG_INDEX)
        return machine.output, before, after


def tool_output(output):
    """What the tool printed, when the boot manager started it from the disk."""
    option = disk_option(output)
    started = output.find(b"BdsDxe: starting " + option) if option else -1
    if started < 0:
        return None
    start = output.find(b"\r\n", started) + 2
    return output[start:output.find(b"BdsDxe:", start)]


class BootManager(unittest.TestCase):
    def test_boot_manager_starts_the_tool_from_the_release_disk(self):
        output, before, after = boot_to_tool(settings.disk())
        self.assertEqual(tool_output(output), SUCCESS_LINE, qemu.strip_escapes(output)[-1500:])
        self.assertEqual(before, 0x00)
        self.assertEqual(after, contract.FLAG_VALUE)


class SecureBoot(unittest.TestCase):
    """Debian's OVMF ships a variable store with its test-only "snakeoil"
    key enrolled and Secure Boot on, with that key beside it: in one boot,
    the firmware refuses the unsigned tool and goes on to the signed one,
    which starts; and a signed launcher reports an unsigned tool's refusal."""

    ENTRIES = {0x21: ("unsigned tool", "\\EFI\\lab\\unsigned.efi"), 0x22: ("signed tool", "\\EFI\\lab\\signed.efi")}

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        key, cert = keys.snakeoil(cls.scratch)
        signed = keys.sign(key, cert, settings.image(), os.path.join(cls.scratch, "signed.efi"))
        signed_launcher = keys.sign(key, cert, settings.launcher(), os.path.join(cls.scratch, "launcher.efi"))

        cls.disks = {}
        for name, files in (("tools", {"EFI/lab/unsigned.efi": read(settings.image()), "EFI/lab/signed.efi": read(signed)}),
                            # The unattended path with a tool nobody signed.
                            ("launcher", {"EFI/BOOT/BOOTX64.EFI": read(signed_launcher),
                                          "EFI/BOOT/UpdateBackupBiosFlag.efi": read(settings.image())})):
            cls.disks[name] = os.path.join(cls.scratch, f"{name}.img")
            disk_image.build(cls.disks[name], files)

        variables = os.path.join(cls.scratch, "tools-vars.fd")
        shutil.copyfile(qemu.SNAKEOIL_VARS, variables)
        for number, (description, loader) in cls.ENTRIES.items():
            qemu.add_boot_entry(variables, number, description, disk_image.esp_device_path_node(), loader)
        qemu.set_boot_order(variables, list(cls.ENTRIES))
        cls.flag = {}
        with qemu.Machine(cls.disks["tools"], code=qemu.SECURE_CODE, vars_file=variables,
                          extra_args=qemu.SECURE_BOOT_ARGS + ("-S",)) as machine:
            cls.flag["before"] = machine.read_cmos(contract.FLAG_INDEX)
            machine.monitor("cont")
            machine.wait_until(lambda output: b"BdsDxe: loading Boot0022" in output, 120)
            cls.flag["after the refusal"] = idle_flag(machine)
            machine.wait_until(lambda output: SUCCESS_LINE in output, 120)
            cls.flag["after the signed tool"] = idle_flag(machine)
            cls.output = qemu.strip_escapes(machine.output)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_signed_image_starts(self):
        started = self.output.find(b'BdsDxe: starting Boot0022 "signed tool"')
        self.assertGreaterEqual(started, 0, self.output[-1500:])
        self.assertIn(SUCCESS_LINE, self.output[started:])
        self.assertEqual(self.flag["after the signed tool"], contract.FLAG_VALUE)

    def test_launcher_reports_an_unsigned_tool_and_resets(self):
        variables = os.path.join(self.scratch, "armed-vars.fd")
        shutil.copyfile(qemu.SNAKEOIL_VARS, variables)
        qemu.arm_launcher(variables)
        with qemu.Machine(self.disks["launcher"], code=qemu.SECURE_CODE, vars_file=variables,
                          extra_args=qemu.SECURE_BOOT_ARGS) as machine:
            reset = machine.run_to_power_off(120)      # -no-reboot: the launcher's reset ends the run
            output = machine.output
        self.assertTrue(reset, qemu.strip_escapes(output)[-1500:])
        # The step that failed, and the file it could not load: beside the launcher.
        self.assertIn(contract.console_line(contract.LAUNCHER_NOT_LOADED % ("\\EFI\\BOOT\\UpdateBackupBiosFlag.efi", "Access Denied")),
                      output)
        self.assertNotIn(SUCCESS_LINE, output)

    def test_unsigned_image_is_refused(self):
        refused = re.search(rb'failed to load Boot0021 "unsigned tool"[^\r]*: Access Denied\r\n', self.output)
        self.assertIsNotNone(refused, self.output[-1500:])
        self.assertNotIn(SUCCESS_LINE, self.output[:refused.end()])
        self.assertEqual((self.flag["before"], self.flag["after the refusal"]), (0x00, 0x00))


def idle_flag(machine):
    """CMOS 0x54 read with the machine stopped, so that the firmware cannot
    move the RTC index between the monitor's two accesses."""
    machine.monitor("stop")
    value = machine.read_cmos(contract.FLAG_INDEX)
    machine.monitor("cont")
    return value


REFUSED_BY_SHIM = b"Verification failed: (0x1A) Security Violation"
CERTIFICATE = "UpdateBackupBiosFlag.cer"                  # on the stick, as make usb-shim puts it


class Shim(unittest.TestCase):
    """Secure Boot as machines ship it: Microsoft's keys in db, Debian's
    Microsoft-signed shim, the tool signed with the operator's key. One
    machine, one variable store, three starts of the firmware:
    1. the stick (shim, then grubx64.efi, the signed tool): shim refuses the
       tool, whose key is not enrolled yet; the operator enrols it from the
       stick in MokManager, driven over the serial console, and reboots;
    2. the armed launcher as shim's second stage (its path in the boot
       entry's optional data) starts the tool through shim, and resets;
    3. the launcher, disarmed, hands back; shim refuses an unsigned tool;
       the stick runs the tool.
    CMOS 0x54 is read while the firmware waits on a key, and put back to
    0x00 after the launcher's run."""

    # Numbers clear of the firmware's own entries, which the store already has.
    STAGES = {                 # boot entry: (description, shim's second stage)
        0x21: ("launcher through shim", "\\EFI\\UpdateBackupBiosFlag\\UpdateBackupBiosFlagLauncher.efi"),
        0x22: ("unsigned through shim", "\\EFI\\refused\\unsigned.efi"),
        0x24: ("the stick", ""),
    }

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.mkdtemp()
        try:
            cls.run_machine(scratch)
        finally:
            shutil.rmtree(scratch)

    @classmethod
    def run_machine(cls, scratch):
        operator = keys.throwaway(scratch, "mok")

        tool = read(keys.sign(*operator, settings.image(), os.path.join(scratch, "tool.efi")))
        disk = os.path.join(scratch, "shim.img")
        disk_image.build(disk, {
            "EFI/BOOT/BOOTX64.EFI": read(settings.shim()),
            "EFI/BOOT/mmx64.efi": read(settings.shim("mmx64.efi.signed")),
            "EFI/BOOT/grubx64.efi": tool,
            CERTIFICATE: keys.der(operator[1]),
            "EFI/UpdateBackupBiosFlag/UpdateBackupBiosFlagLauncher.efi":
                read(keys.sign(*operator, settings.launcher(), os.path.join(scratch, "launcher.efi"))),
            "EFI/UpdateBackupBiosFlag/UpdateBackupBiosFlag.efi": tool,
            "EFI/refused/unsigned.efi": read(settings.image()),
        })
        variables = os.path.join(scratch, "vars.fd")
        shutil.copyfile(qemu.MICROSOFT_VARS, variables)
        partition = disk_image.esp_device_path_node()
        for number, (description, second_stage) in cls.STAGES.items():
            qemu.add_boot_entry(variables, number, description, partition, "\\EFI\\BOOT\\BOOTX64.EFI", second_stage)
        qemu.set_boot_order(variables, [0x21, 0x22, 0x24], boot_next=0x24)
        qemu.arm_launcher(variables)

        cls.cmos = {}
        returned = contract.console_line(contract.LAUNCHER_RETURNED % "Success")
        with qemu.Machine(disk, code=qemu.SECURE_CODE, vars_file=variables, reboot=True,
                          extra_args=qemu.SECURE_BOOT_ARGS + ("-S",)) as machine:
            cls.cmos["before"] = machine.read_cmos(contract.FLAG_INDEX)
            machine.monitor("cont")
            # Shim shows each refusal in a box and waits for a key, offers
            # MokManager for ten seconds, then shows the box again.
            cls.answer_box(machine, 1)
            cls.cmos["refused before enrolment"] = idle_flag(machine)
            mokmanager.drive(machine, mokmanager.enrol_from_disk(disk_image.VOLUME_LABEL, CERTIFICATE), qemu.strip_escapes)
            machine.wait_until(lambda output: returned in output, 120)
            cls.cmos["after the launcher"] = idle_flag(machine)
            machine.write_cmos(contract.FLAG_INDEX, 0x00)
            cls.answer_box(machine, 2)
            cls.answer_box(machine, 3)
            cls.cmos["after the unsigned tool"] = idle_flag(machine)
            machine.wait_until(lambda output: output.count(SUCCESS_LINE) >= 2, 120)
            cls.cmos["after the stick"] = idle_flag(machine)
            cls.output = machine.output

    @staticmethod
    def answer_box(machine, count):
        """Waits for shim's COUNTth refusal box and presses Enter."""
        if machine.wait_until(lambda output: output.count(REFUSED_BY_SHIM) >= count, 120):
            machine.type(b"\r")

    def runs(self, number):
        """What the console showed of each start of boot entry NUMBER: from
        the boot manager starting it to the boot manager's next word."""
        plain, found = qemu.strip_escapes(self.output), []
        marker = b'BdsDxe: starting Boot%04X "%s"' % (number, self.STAGES[number][0].encode())
        start = plain.find(marker)
        while start >= 0:
            end = plain.find(b"BdsDxe: ", start + 1)
            found.append(plain[start:end if end >= 0 else len(plain)])
            start = plain.find(marker, start + 1)
        self.assertTrue(found, plain[-2000:])
        return found

    def test_the_stick_is_refused_until_its_key_is_enrolled_in_mokmanager_then_runs_the_tool(self):
        before_enrolment, after_enrolment = self.runs(0x24)
        self.assertIn(REFUSED_BY_SHIM, before_enrolment)
        self.assertIn(b"Enroll the key(s)?", before_enrolment)
        self.assertNotIn(SUCCESS_LINE, before_enrolment)
        self.assertEqual((self.cmos["before"], self.cmos["refused before enrolment"]), (0x00, 0x00))
        self.assertIn(SUCCESS_LINE, after_enrolment)
        self.assertEqual(self.cmos["after the stick"], contract.FLAG_VALUE)

    def test_the_armed_launcher_starts_the_tool_through_shim_then_hands_back_disarmed(self):
        armed, disarmed = self.runs(0x21)
        self.assertIn(SUCCESS_LINE, armed)
        self.assertIn(contract.console_line(contract.LAUNCHER_RETURNED % "Success"), armed)
        self.assertEqual(self.cmos["after the launcher"], contract.FLAG_VALUE)
        self.assertIn(contract.LAUNCHER_NOT_ARMED.encode(), disarmed)
        self.assertNotIn(SUCCESS_LINE, disarmed)

    def test_shim_refuses_an_unsigned_tool(self):
        [run] = self.runs(0x22)
        self.assertIn(REFUSED_BY_SHIM, run)
        self.assertNotIn(SUCCESS_LINE, run)
        self.assertEqual(self.cmos["after the unsigned tool"], 0x00)


class NewestOvmf(unittest.TestCase):
    """The newest Debian release's OVMF (fetched into the build by `make
    test`): its Secure Boot build with strict no-execute memory protection,
    which needs SMM and a secure variable store. No keys are enrolled in its
    plain variable store, so unsigned images start: what is tried here is
    the memory protection and the newer firmware, with the release disk and
    the unattended launcher path."""

    def machine_options(self, **options):
        return dict(options, code=os.path.join(settings.newest_ovmf(), "OVMF_CODE_4M.secboot.strictnx.fd"),
                    extra_args=qemu.SECURE_BOOT_ARGS)

    def setUp(self):
        if not os.path.isdir(settings.newest_ovmf()):
            raise AssertionError(f"the newest OVMF is not at {settings.newest_ovmf()} (make test fetches it)")
        self.scratch = tempfile.mkdtemp()
        self.variables = os.path.join(self.scratch, "vars.fd")
        shutil.copyfile(os.path.join(settings.newest_ovmf(), "OVMF_VARS_4M.fd"), self.variables)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_release_disk_through_the_boot_manager(self):
        disk = os.path.join(self.scratch, "release.img")     # a copy: QEMU locks the disk it writes
        shutil.copyfile(settings.disk(), disk)
        output, before, after = boot_to_tool(disk, **self.machine_options(vars_file=self.variables))
        self.assertEqual(tool_output(output), SUCCESS_LINE, qemu.strip_escapes(output)[-1500:])
        self.assertEqual((before, after), (0x00, contract.FLAG_VALUE))

    def test_armed_launcher_runs_the_tool_and_resets(self):
        disk = os.path.join(self.scratch, "launcher.img")
        with open(settings.launcher(), "rb") as launcher, open(settings.image(), "rb") as tool:
            disk_image.build(disk, {"EFI/BOOT/BOOTX64.EFI": launcher.read(),
                                            "EFI/BOOT/UpdateBackupBiosFlag.efi": tool.read()})
        qemu.arm_launcher(self.variables)
        with qemu.Machine(disk, **self.machine_options(vars_file=self.variables)) as machine:
            reset = machine.run_to_power_off(120)      # -no-reboot: the launcher's reset ends the run
            output = machine.output
        self.assertTrue(reset, qemu.strip_escapes(output)[-1500:])
        self.assertEqual(output.count(SUCCESS_LINE), 1, qemu.strip_escapes(output)[-1500:])
        self.assertIn(contract.console_line(contract.LAUNCHER_RETURNED % "Success"), output)


UBOOT_ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
UBOOT_BANNER = b"U-Boot SPL "
UBOOT_RETURNED = b"EFI LOAD FAILED: continuing..."     # its boot script's wording for "the image returned"
# Without q35's default CD-ROM drive, which U-Boot's AHCI driver waits on for
# 5 to 10 s of busy processor; its QEMU board finds the virtio disk only with
# the standard VGA in its usual place, so that goes back in.
UBOOT_MACHINE_ARGS = ("-nodefaults", "-vga", "std")


class UBoot(unittest.TestCase):
    """A second firmware: U-Boot's UEFI, which starts applications without
    enabling SSE. Its distro boot finds the release disk's removable-media
    path and starts the tool."""

    def test_starts_the_tool_from_removable_media_and_does_not_reset(self):
        with qemu.Machine(settings.disk(), bios=UBOOT_ROM, disk_interface="virtio",
                          extra_args=("-S", *UBOOT_MACHINE_ARGS)) as machine:
            before = machine.read_cmos(contract.FLAG_INDEX)
            machine.monitor("cont")
            finished = machine.wait_until(lambda output: UBOOT_RETURNED in output, timeout=120)
            after = machine.read_cmos(contract.FLAG_INDEX) if finished else None    # a machine that reset has exited (-no-reboot)
        output = machine.output
        self.assertTrue(finished, qemu.strip_escapes(output)[-1500:])
        self.assertIn(b"Booting /efi\\boot\\bootx64.efi\r\n", output)
        started = output.find(b"Booting /efi\\boot\\bootx64.efi\r\n")
        printed = output[output.find(b"\r\n", started) + 2:output.find(UBOOT_RETURNED)]
        # U-Boot's serial console sends every LF as CR LF, so the tool's CR LF
        # arrives as CR CR LF.
        self.assertEqual(printed, SUCCESS_LINE.replace(b"\n", b"\r\n"))
        self.assertEqual((before, after), (0x00, contract.FLAG_VALUE))
        self.assertEqual(output.count(UBOOT_BANNER), 1, "the machine reset")


if __name__ == "__main__":
    unittest.main(verbosity=2)
