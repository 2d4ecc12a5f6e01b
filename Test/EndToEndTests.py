#!/usr/bin/env python3
"""The image on real UEFI firmware (QEMU q35 + OVMF), from the UEFI Shell.

One boot runs every scenario in turn; the tests read its framed output.
"""

import argparse
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Tools"))
import QemuUefi  # noqa: E402

IMAGE = None
SUCCESS_LINE = b"Set update backup BIOS flag successfully\r\n"
CONTROL_WITH_MODE_ON = 0x00000031     # alternate access mode (bit 4) and two other bits set
CLOCK_AND_STATUS = range(0x00, 0x0E)  # registers the RTC itself changes while it runs


def boot_all_scenarios():
    script = QemuUefi.ShellScript()
    script.read_control("CONTROL-0")
    script.dump_lower_cmos("CMOS-0")
    script.run("RUN-1", "UpdateBackupBiosFlag.efi")
    script.read_control("CONTROL-1")
    script.dump_lower_cmos("CMOS-1")
    script.run("RUN-2", "UpdateBackupBiosFlag.efi -force now 0x99")
    script.dump_lower_cmos("CMOS-2")
    script.write_control(CONTROL_WITH_MODE_ON)
    script.read_control("CONTROL-2")
    script.run("RUN-3", "UpdateBackupBiosFlag.efi")
    script.read_control("CONTROL-3")
    with open(IMAGE, "rb") as image, tempfile.TemporaryDirectory() as scratch:
        disk = os.path.join(scratch, "disk.img")
        QemuUefi.DiskImage.build(disk, {"UpdateBackupBiosFlag.efi": image.read(), "startup.nsh": script.text()})
        raw, powered_off = QemuUefi.boot(disk, timeout=240)
    return QemuUefi.ShellOutput(raw), powered_off


class OnFirmware(unittest.TestCase):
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
        self.assertNotEqual(self.lower_cmos("CMOS-0")[0x54], 0x55, "flag already set before the run")
        self.assertEqual(self.lower_cmos("CMOS-1")[0x54], 0x55)

    def test_no_other_lower_cmos_byte_changes(self):
        before, after = self.lower_cmos("CMOS-0"), self.lower_cmos("CMOS-1")
        before[0x54] = 0x55
        self.assertEqual(after, before)

    def test_arguments_and_a_second_run_change_nothing(self):
        self.assertEqual(self.output.section("RUN-2"), self.output.section("RUN-1"))
        self.assertEqual(self.output.status("RUN-2"), 0)
        self.assertEqual(self.lower_cmos("CMOS-2"), self.lower_cmos("CMOS-1"))

    def test_alternate_access_mode_ends_off_and_other_bits_are_kept(self):
        before = self.output.values("CONTROL-0")[0]
        self.assertEqual(before & 0x10, 0)
        self.assertEqual(self.output.values("CONTROL-1")[0], before)

        self.assertEqual(self.output.values("CONTROL-2")[0], CONTROL_WITH_MODE_ON)
        self.assertEqual(self.output.section("RUN-3"), SUCCESS_LINE)
        self.assertEqual(self.output.values("CONTROL-3")[0], CONTROL_WITH_MODE_ON & ~0x10)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    arguments, rest = parser.parse_known_args()
    IMAGE = arguments.image
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
