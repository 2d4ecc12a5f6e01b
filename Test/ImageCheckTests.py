#!/usr/bin/env python3
"""The image checks themselves: they pass on the built and the signed tool
and launcher, fail on copies patched to misbehave, and refuse files that are
not EFI applications without running anything.

The patches are placed by meaning, on the disassembled code (llvm-objdump):
the instruction that carries the register's address, the mask applied to
what port 0x70 reads back, the entry point, the call through a firmware
service's table slot. A compiler change moves them; it does not break them."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import contract
from testbed import keys, settings

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CHECK_SCRIPT = os.path.join(SOURCE, "Tools", "CheckImage.sh")

# Slots of the firmware's tables, as the UEFI specification lays them out.
RESET_SYSTEM_SLOT = 104     # EFI_RUNTIME_SERVICES.ResetSystem
UNLOAD_IMAGE_SLOT = 224     # EFI_BOOT_SERVICES.UnloadImage
NOP, CLI = 0x90, 0xFA


def check_image(path):
    return subprocess.run([CHECK_SCRIPT, path, settings.host_build()], capture_output=True, text=True)


def emulate(path, check="CheckImage"):
    """The emulator part of the check only: quick, and enough for patched files."""
    return subprocess.run([os.path.join(settings.host_build(), "Tools", check), path], capture_output=True, text=True)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class Code:
    """An image's instructions, as llvm-objdump disassembles them, each with
    its offset in the file."""

    LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(.*)$")

    def __init__(self, path):
        data = read(path)
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        self.entry, self.base = struct.unpack_from("<I", data, optional + 16)[0], struct.unpack_from("<Q", data, optional + 24)[0]
        self.sections = [struct.unpack_from("<8xIII", data, optional + optional_size + 40 * index)
                         for index in range(sections)]            # virtual size, virtual address, raw size
        raw = [struct.unpack_from("<I", data, optional + optional_size + 40 * index + 20)[0] for index in range(sections)]
        self.sections = [(address, size, offset) for (size, address, _), offset in zip(self.sections, raw)]

        listing = subprocess.run(["llvm-objdump", "-d", "-M", "intel", "--no-print-imm-hex", path],
                                 capture_output=True, text=True, check=True).stdout
        self.instructions = []                                      # (file offset, bytes, text)
        for line in listing.splitlines():
            match = self.LINE.match(line)
            if match:
                address = int(match.group(1), 16) - self.base
                self.instructions.append((self.offset(address), bytes.fromhex(match.group(2)),
                                          " ".join(match.group(3).split())))

    def offset(self, address):
        for start, size, raw in self.sections:
            if start <= address < start + size:
                return raw + address - start
        raise AssertionError(f"address {address:#x} is in no section")

    def find(self, pattern):
        """The one instruction whose text matches pattern (a regular expression)."""
        found = [(at, code, text) for at, code, text in self.instructions if re.fullmatch(pattern, text)]
        if len(found) != 1:
            raise AssertionError(f"{len(found)} instructions match {pattern!r}, not one")
        return found[0]

    def after(self, instruction, pattern):
        """The first instruction after the given one whose text matches pattern."""
        index = self.instructions.index(instruction)
        for later in self.instructions[index + 1:]:
            if re.fullmatch(pattern, later[2]):
                return later
        raise AssertionError(f"no instruction matches {pattern!r} after {instruction[2]!r}")

    def at_entry(self, length):
        """The entry point's first whole instructions covering at least length bytes: (offset, size)."""
        start = self.offset(self.entry)
        end = start
        for at, code, _ in self.instructions:
            if at == end and end - start < length:
                end += len(code)
        if end - start < length:
            raise AssertionError("the entry point's instructions were not found")
        return start, end - start


def replaced(data, offset, code, size):
    """data with size bytes at offset replaced by code, padded with NOPs."""
    assert len(code) <= size
    return data[:offset] + code + bytes([NOP]) * (size - len(code)) + data[offset + size:]


def tool_patches(path):
    """name, patched bytes, what the check must say"""
    data, code = read(path), Code(path)
    control = code.find(rf"mov \w+, {contract.CONTROL_REGISTER}")
    address = control[1].rindex(struct.pack("<I", contract.CONTROL_REGISTER))
    index_read = code.find(rf"in al, {contract.RTC_INDEX_PORT}")
    nmi_mask = code.after(index_read, rf"and al, {contract.NMI_MASK_BIT - 0x100}")
    entry, entry_size = code.at_entry(4)
    return [
        # The register's address moved by four bytes.
        ("RegisterAddress", replaced(data, control[0] + address, struct.pack("<I", contract.CONTROL_REGISTER + 4), 4),
         "the chipset answers only the general control register"),
        # The NMI bit read back, then dropped.
        ("NmiBitDropped", replaced(data, nmi_mask[0] + len(nmi_mask[1]) - 1, b"\x00", 1), "bus trace differs"),
        ("InterruptsOff", replaced(data, entry, bytes([CLI]), entry_size), "cli"),
        # mov [rsp-16], al
        ("WriteBelowStack", replaced(data, entry, bytes.fromhex("884424f0"), entry_size), "below the stack pointer"),
    ]


def launcher_patches(path):
    data, code = read(path), Code(path)
    reset = code.find(rf"call qword ptr \[\w+ \+ {RESET_SYSTEM_SLOT}\]")
    unload = code.find(rf"call qword ptr \[\w+ \+ {UNLOAD_IMAGE_SLOT}\]")
    return [
        # The reset skipped: the launcher would return to the boot manager.
        ("NoReset", replaced(data, reset[0], b"", len(reset[1])), "resets: expected"),
        # A refused image's handle kept: Secure Boot's refusal leaks an image.
        ("NoUnload", replaced(data, unload[0], b"", len(unload[1])), "one left loaded"),
    ]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def write(self, name, data):
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as out:
            out.write(data)
        return path


class BuiltImage(unittest.TestCase):
    def test_tool_and_launcher_pass_every_check(self):
        for path in (settings.image(), settings.launcher()):
            with self.subTest(os.path.basename(path)):
                result = check_image(path)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class SignedImage(Scratch):
    def test_signed_tool_and_launcher_pass_every_check(self):
        key, cert = keys.throwaway(self.scratch, subject="/CN=UpdateBackupBiosFlag image check/")
        for path in (settings.image(), settings.launcher()):
            with self.subTest(os.path.basename(path)):
                signed = keys.sign(key, cert, path, os.path.join(self.scratch, "signed-" + os.path.basename(path)))
                self.assertGreater(os.path.getsize(signed), os.path.getsize(path))
                result = check_image(signed)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class PatchedImages(Scratch):
    def test_each_patch_fails_the_check(self):
        for check, patches in (("CheckImage", tool_patches(settings.image())),
                               ("CheckLauncherImage", launcher_patches(settings.launcher()))):
            for name, data, reason in patches:
                with self.subTest(name):
                    result = emulate(self.write(f"{name}.efi", data), check)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(reason, result.stdout)


def without_file_data(data, name):
    """data with section name's file data taken away, as a linker lays out a
    section of nothing but zeros: SizeOfRawData and PointerToRawData 0."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    count, optional_size = struct.unpack_from("<HH", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    out = bytearray(data)
    for entry in range(pe + 24 + optional_size, pe + 24 + optional_size + 40 * count, 40):
        if data[entry:entry + 8].rstrip(b"\0") == name:
            out[entry + 16:entry + 24] = bytes(8)
            return bytes(out)
    raise AssertionError(f"no {name} section")


class HeaderLayout(Scratch):
    def test_a_section_inside_the_headers_fails_the_header_check(self):
        headers = os.path.join(settings.host_build(), "Test", "PeImageTests")
        for path in (settings.image(), settings.launcher()):
            for name, data, passes in ((os.path.basename(path), read(path), True),
                                       ("without .data", without_file_data(read(path), b".data"), False)):
                with self.subTest(path=os.path.basename(path), image=name):
                    done = subprocess.run([headers, "--gtest_filter=*NoSectionPointsIntoTheHeaders*"], capture_output=True,
                                          text=True, env=dict(os.environ, UEFI_IMAGE=self.write("image.efi", data)))
                    self.assertEqual(done.returncode == 0, passes, done.stdout)
                    if not passes:
                        self.assertIn(".data starts inside the headers", done.stdout)


def patched_header(data, offset_from_pe, value, size):
    pe = int.from_bytes(data[0x3C:0x40], "little")
    out = bytearray(data)
    out[pe + offset_from_pe:pe + offset_from_pe + size] = value.to_bytes(size, "little")
    return bytes(out)


class BadFiles(Scratch):
    def test_refused_with_one_line_and_status_2(self):
        optional = 24
        original = read(settings.image())
        cases = [
            ("empty", b"", "no MZ header"),
            ("truncated", original[:200], "truncated"),
            ("machine", patched_header(original, 4, 0x014C, 2), "is not x64"),
            ("magic", patched_header(original, optional, 0x10B, 2), "is not PE32+"),
            ("subsystem", patched_header(original, optional + 68, 3, 2), "is not an EFI application"),
            ("entry", patched_header(original, optional + 16, 0x2000, 4), "is not in executable code"),
            ("size", patched_header(original, optional + 56, 0x7FFFFFFF, 4), "absurd"),
            ("sections", original[:1100], "runs past the end of the file"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                path = self.write(f"{name}.efi", data)
                result = check_image(path)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(reason, result.stdout)
                self.assertEqual(len(result.stdout.strip().splitlines()), 2, result.stdout)   # heading and reason


if __name__ == "__main__":
    unittest.main(verbosity=2)
