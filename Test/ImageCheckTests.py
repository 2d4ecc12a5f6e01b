#!/usr/bin/env python3
"""The image checks themselves: they pass on the built and the signed image,
fail on copies patched to misbehave, and refuse files that are not EFI
applications without running anything."""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import contract

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CHECK_SCRIPT = os.path.join(SOURCE, "Tools", "CheckImage.sh")
IMAGE = None
HOST_BUILD = None


def check_image(path):
    return subprocess.run([CHECK_SCRIPT, path, HOST_BUILD], capture_output=True, text=True)


def emulate(path):
    """The emulator part of the check only: quick, and enough for patched files."""
    return subprocess.run([os.path.join(HOST_BUILD, "Tools", "CheckImage"), path], capture_output=True, text=True)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        with open(IMAGE, "rb") as image:
            self.original = image.read()

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def write(self, name, data):
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as out:
            out.write(data)
        return path


class BuiltImage(unittest.TestCase):
    def test_passes_every_check(self):
        result = check_image(IMAGE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class SignedImage(Scratch):
    def test_passes_every_check(self):
        key, cert = (os.path.join(self.scratch, name) for name in ("db.key", "db.crt"))
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                        "-subj", "/CN=UpdateBackupBiosFlag image check/", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        signed = os.path.join(self.scratch, "signed.efi")
        subprocess.run([os.path.join(SOURCE, "Tools", "Sign.sh"), key, cert, IMAGE, signed], check=True, capture_output=True)
        self.assertGreater(os.path.getsize(signed), len(self.original))
        result = check_image(signed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


# Each patch replaces the first occurrence of a byte pattern in the code.
PATCHES = [
    # name, pattern, replacement, what the check must say
    # mov ecx, the register's address: moved by four bytes.
    ("RegisterAddress", b"\xb9" + struct.pack("<I", contract.CONTROL_REGISTER),
     b"\xb9" + struct.pack("<I", contract.CONTROL_REGISTER + 4),
     "only 32-bit accesses to the general control register"),
    ("NmiBitDropped", bytes.fromhex("e4702480"), bytes.fromhex("e4702400"), "bus trace differs"),  # in al, 0x70; and al, 0x80
    # The entry point's first instructions: push rsi; sub rsp, 32; mov rsi, rdx.
    ("InterruptsOff", bytes.fromhex("564883ec204889d6"), bytes.fromhex("fa4883ec204889d6"), "cli"),
    ("WriteBelowStack", bytes.fromhex("564883ec204889d6"), bytes.fromhex("56884424f04889d6"),  # mov [rsp-16], al
     "below the stack pointer"),
]


class PatchedImages(Scratch):
    def test_each_patch_fails_the_check(self):
        for name, pattern, replacement, reason in PATCHES:
            with self.subTest(name):
                self.assertEqual(self.original.count(pattern), 1, f"{name}: pattern not unique in the image")
                path = self.write(f"{name}.efi", self.original.replace(pattern, replacement, 1))
                result = emulate(path)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(reason, result.stdout)


def patched_header(data, offset_from_pe, value, size):
    pe = int.from_bytes(data[0x3C:0x40], "little")
    out = bytearray(data)
    out[pe + offset_from_pe:pe + offset_from_pe + size] = value.to_bytes(size, "little")
    return bytes(out)


class BadFiles(Scratch):
    def test_refused_with_one_line_and_status_2(self):
        optional = 24
        cases = [
            ("empty", b"", "no MZ header"),
            ("truncated", self.original[:200], "truncated"),
            ("machine", patched_header(self.original, 4, 0x014C, 2), "is not x64"),
            ("magic", patched_header(self.original, optional, 0x10B, 2), "is not PE32+"),
            ("subsystem", patched_header(self.original, optional + 68, 3, 2), "is not an EFI application"),
            ("entry", patched_header(self.original, optional + 16, 0x2000, 4), "is not in executable code"),
            ("size", patched_header(self.original, optional + 56, 0x7FFFFFFF, 4), "absurd"),
            ("sections", self.original[:1100], "runs past the end of the file"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                path = self.write(f"{name}.efi", data)
                result = check_image(path)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(reason, result.stdout)
                self.assertEqual(len(result.stdout.strip().splitlines()), 2, result.stdout)   # heading and reason


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--host-build", required=True)
    arguments, rest = parser.parse_known_args()
    IMAGE, HOST_BUILD = arguments.image, arguments.host_build
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
