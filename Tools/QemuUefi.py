#!/usr/bin/env python3
"""Runs a UEFI application on a virtual machine: QEMU's q35 with OVMF.

The image goes on a small FAT disk with a startup.nsh that the firmware's
UEFI Shell runs. Used by `make run` (see main) and the end-to-end tests.
"""

import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

# Terminal control sequences the firmware's serial console writes.
_ESCAPES = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")
_COUNTDOWN = b"any other key to continue"


def strip_escapes(raw):
    return _ESCAPES.sub(b"", raw)


def make_fat_disk(path, files, size_mib=4):
    """Writes a FAT disk image holding files ({name on disk: bytes})."""
    with open(path, "wb") as disk:
        disk.truncate(size_mib * 1024 * 1024)
    subprocess.run(["mformat", "-i", path, "-v", "UBBF", "::"], check=True)
    with tempfile.TemporaryDirectory() as staging:
        for name, data in files.items():
            parts = [part for part in name.split("/") if part]
            for depth in range(1, len(parts)):
                subprocess.run(["mmd", "-D", "s", "-i", path, "::/" + "/".join(parts[:depth])],
                               check=False, stderr=subprocess.DEVNULL)
            local = os.path.join(staging, parts[-1])
            with open(local, "wb") as handle:
                handle.write(data)
            subprocess.run(["mcopy", "-o", "-i", path, local, "::/" + "/".join(parts)], check=True)


def boot(disk, timeout=120.0, code=OVMF_CODE, vars_template=OVMF_VARS, extra_args=()):
    """Boots the disk and returns (serial output, powered off by itself).

    Skips the shell's startup countdown with one key press, and kills the
    machine if it has not powered off within the timeout."""
    with tempfile.TemporaryDirectory() as scratch:
        variables = os.path.join(scratch, "vars.fd")
        shutil.copyfile(vars_template, variables)     # a fresh variable store per boot
        command = [
            "qemu-system-x86_64", "-machine", "q35", "-m", "256",
            "-display", "none", "-serial", "stdio", "-monitor", "none", "-net", "none",
            "-no-reboot",
            "-drive", f"if=pflash,format=raw,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,file={variables}",
            "-drive", f"format=raw,file={disk},if=ide",
            *extra_args,
        ]
        output = b""
        key_sent = False
        deadline = time.monotonic() + timeout
        with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT) as machine:
            try:
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return output, False
                    ready, _, _ = select.select([machine.stdout], [], [], min(left, 0.5))
                    if not ready:
                        continue
                    chunk = os.read(machine.stdout.fileno(), 65536)
                    if not chunk:
                        machine.wait(timeout=max(deadline - time.monotonic(), 1))
                        return output, machine.returncode == 0
                    output += chunk
                    if not key_sent and _COUNTDOWN in output:
                        machine.stdin.write(b" ")
                        machine.stdin.flush()
                        key_sent = True
            finally:
                if machine.poll() is None:
                    machine.kill()
                    machine.wait()


class ShellScript:
    """A startup.nsh whose every result is framed by markers, so the serial
    output can be cut into exactly what each step printed."""

    def __init__(self):
        self.lines = ["@echo -off", "fs0:"]

    def mark(self, name):
        self.lines.append(f'echo "@@{name}"')

    def run(self, name, command):
        self.mark(name)
        self.lines.append(command)
        self.lines.append(f'echo "@@{name}-STATUS %lasterror%"')

    def read_cmos(self, name, index):
        self.mark(name)
        self.lines.append(f"mm 70 {index:02X} -w 1 -IO -n")
        self.lines.append("mm 71 -w 1 -IO -n")

    def dump_lower_cmos(self, name):
        self.mark(name)
        for index in range(0x80):
            self.lines.append(f"mm 70 {index:02X} -w 1 -IO -n")
            self.lines.append("mm 71 -w 1 -IO -n")

    def read_control(self, name):
        self.mark(name)
        self.lines.append("mm FED1F410 -w 4 -MMIO -n")

    def write_control(self, value):
        self.lines.append(f"mm FED1F410 {value:08X} -w 4 -MMIO -n")

    def text(self):
        return "\r\n".join(self.lines + ["reset -s", ""]).encode("ascii")


class ShellOutput:
    """The serial output of a ShellScript, cut at its markers."""

    def __init__(self, raw):
        self.raw = raw
        self.plain = strip_escapes(raw)

    def section(self, name):
        """Exactly the bytes printed after marker `name`, up to the next one,
        as the firmware sent them."""
        start = self.raw.find(f"@@{name}\r\n".encode())
        if start < 0:
            raise KeyError(f"marker {name} not in output")
        start += len(name) + 4
        end = self.raw.find(b"@@", start)
        return self.raw[start:end if end >= 0 else len(self.raw)]

    def values(self, name):
        return [int(token, 16) for token in re.findall(rb"0x([0-9A-Fa-f]+)", self.section(name))]

    def status(self, name):
        match = re.search(rf"@@{name}-STATUS (0x[0-9A-Fa-f]+)".encode(), self.plain)
        if not match:
            raise KeyError(f"no status for {name}")
        return int(match.group(1), 16)


def run_once(image_path, timeout):
    """Boots once: flag before, the tool, its status, flag after."""
    script = ShellScript()
    script.read_cmos("FLAG-BEFORE", 0x54)
    script.run("RUN", os.path.basename(image_path))
    script.read_cmos("FLAG-AFTER", 0x54)
    with open(image_path, "rb") as image, tempfile.TemporaryDirectory() as scratch:
        disk = os.path.join(scratch, "disk.img")
        make_fat_disk(disk, {os.path.basename(image_path): image.read(), "startup.nsh": script.text()})
        raw, powered_off = boot(disk, timeout)
    return ShellOutput(raw), powered_off


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", help="the UEFI application to run")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds before the machine is killed")
    arguments = parser.parse_args()

    started = time.monotonic()
    output, powered_off = run_once(arguments.image, arguments.timeout)
    try:
        line = output.section("RUN").decode("latin-1").strip()
        status = output.status("RUN")
        before, after = output.values("FLAG-BEFORE"), output.values("FLAG-AFTER")
    except KeyError as missing:
        sys.stdout.write(output.plain.decode("latin-1"))
        print(f"\nThe run did not complete ({missing}).", file=sys.stderr)
        return 1

    print(f"Machine:      QEMU q35 with OVMF, UEFI Shell")
    print(f"Tool output:  {line}")
    print(f"Exit status:  0x{status:X}" + (" (EFI_SUCCESS)" if status == 0 else " (the shell drops the error bit)"))
    print(f"CMOS 0x54:    0x{before[0]:02X} before, 0x{after[0]:02X} after")
    print(f"Powered off:  {'yes' if powered_off else 'no, killed after the timeout'}"
          f" ({time.monotonic() - started:.1f} s)")
    return 0 if status == 0 and powered_off else 1


if __name__ == "__main__":
    sys.exit(main())
