"""Runs a UEFI application on a virtual machine: QEMU's q35 with OVMF.

The image goes on a small FAT disk with a startup.nsh that the firmware's
UEFI Shell runs. Used by `make run` (python3 -m testbed.qemu IMAGE) and the
end-to-end tests.
"""

import argparse
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import contract

import bootdisk as disk_image
from testbed import keys

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# Secure Boot: Debian's OVMF build for it, its variable store with Secure
# Boot on and the test key (keys.SNAKEOIL_KEY) enrolled, and what any Secure
# Boot build needs of the machine: SMM, and a variable store only SMM writes.
SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
SNAKEOIL_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
# Debian's store with Microsoft's keys in db, as machines ship.
MICROSOFT_VARS = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd"
SECURE_BOOT_ARGS = ("-machine", "smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on")
GLOBAL_VARIABLE_GUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
SHIM_LOCK_GUID = "605dab50-e046-4300-abb6-3dd810dd8b23"          # shim's variables

# Terminal control sequences the firmware's serial console writes.
_ESCAPES = re.compile(rb"\x1b\[[0-9;=?]*[A-Za-z]")
_COUNTDOWN = b"any other key to continue"


def strip_escapes(raw):
    return _ESCAPES.sub(b"", raw)


class Machine:
    """A q35 machine with OVMF, its serial console on a pipe and its human
    monitor on a socket. Always used as a context manager: leaving the block
    kills a machine that is still running."""

    def __init__(self, disk, code=OVMF_CODE, vars_template=OVMF_VARS, extra_args=(), bios=None, disk_interface="ide",
                 vars_file=None, reboot=False, ssh_port=None):
        """OVMF from its code and a fresh copy of its variable store (or
        vars_file, kept from boot to boot), or any other firmware ROM given
        as bios (U-Boot, for one). A reset ends the run unless reboot is set.
        With ssh_port, a network card on QEMU's user network whose guest port
        22 is forwarded to that port on this machine's loopback only, and an
        entropy source."""
        self._scratch = tempfile.TemporaryDirectory()
        self._monitor_path = os.path.join(self._scratch.name, "monitor")
        if bios is None:
            variables = vars_file
            if variables is None:
                variables = os.path.join(self._scratch.name, "vars.fd")
                shutil.copyfile(vars_template, variables)     # a fresh variable store per boot
            firmware = ["-drive", f"if=pflash,format=raw,readonly=on,file={code}",
                        "-drive", f"if=pflash,format=raw,file={variables}"]
        else:
            firmware = ["-bios", bios]
        network = ["-net", "none"]
        if ssh_port is not None:
            # No option ROM: OVMF drives the card itself, and boots from it only if asked.
            # An entropy source too: without one, the first SSH key exchange
            # after each boot waits while the kernel makes entropy by busy
            # loop (a second of the emulated processor, every boot).
            network = ["-netdev", f"user,id=net0,hostfwd=tcp:127.0.0.1:{ssh_port}-:22",
                       "-device", "virtio-net-pci,netdev=net0,romfile=", "-device", "virtio-rng-pci"]
        self._command = [
            "qemu-system-x86_64", "-machine", "q35", "-m", "256",
            "-display", "none", "-serial", "stdio", *network, *([] if reboot else ["-no-reboot"]),
            "-monitor", f"unix:{self._monitor_path}",   # QEMU connects to ours as it starts
            *firmware,
            "-drive", f"format=raw,file={disk},if={disk_interface}",
            *extra_args,
        ]
        self.output = b""
        self._process = None
        self._monitor = None

    def __enter__(self):
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self._monitor_path)
        self._listener.listen(1)
        self._process = subprocess.Popen(self._command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
        return self

    def __exit__(self, *exception):
        if self._monitor is not None:
            self._monitor.close()
        self._listener.close()
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        self._process.stdin.close()
        self._process.stdout.close()
        self._scratch.cleanup()

    def _read(self, deadline):
        """Reads what the console has; False once the machine has exited."""
        ready, _, _ = select.select([self._process.stdout], [], [], max(0.0, min(deadline - time.monotonic(), 0.5)))
        if not ready:
            return True
        chunk = os.read(self._process.stdout.fileno(), 65536)
        self.output += chunk
        return bool(chunk)

    def type(self, text):
        self._process.stdin.write(text)
        self._process.stdin.flush()

    def wait_until(self, condition, timeout):
        """Waits until condition(console output) holds; False on timeout or exit."""
        deadline = time.monotonic() + timeout
        while not condition(self.output):
            if time.monotonic() >= deadline or not self._read(deadline):
                return False
        return True

    def run_to_power_off(self, timeout):
        """Lets the machine run until it powers itself off, skipping the
        shell's startup countdown with one key. False if it is still running
        after the timeout."""
        deadline = time.monotonic() + timeout
        key_sent = False
        while True:
            if not key_sent and _COUNTDOWN in self.output:
                self.type(b" ")
                key_sent = True
            if time.monotonic() >= deadline:
                return False
            if not self._read(deadline):
                self._process.wait()
                return self._process.returncode == 0

    def monitor(self, command):
        """Runs a human-monitor command (for example "i /b 0x71") and returns its reply."""
        if self._monitor is None:
            self._listener.settimeout(10)
            self._monitor, _ = self._listener.accept()  # waits for QEMU's connection
            self._monitor.settimeout(10)
            self._monitor_reply()                       # the banner and first prompt
        self._monitor.sendall(command.encode() + b"\n")
        reply = self._monitor_reply()
        return strip_escapes(reply).decode("latin-1").replace("\r", "")

    def _monitor_reply(self):
        reply = b""
        while not reply.endswith(b"(qemu) "):
            chunk = self._monitor.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply

    def read_cmos(self, index):
        """A lower-bank CMOS byte, read by the machine's monitor (not the guest)."""
        self.monitor(f"o /b 0x70 0x{index:02x}")
        reply = self.monitor("i /b 0x71")
        match = re.search(r"\[0x0071\] = (0x[0-9a-fA-F]+)", reply)
        if not match:
            raise RuntimeError(f"unexpected monitor reply: {reply!r}")
        return int(match.group(1), 16)

    def write_cmos(self, index, value):
        """Writes a lower-bank CMOS byte through the monitor, as a firmware
        that acted on it might."""
        self.monitor(f"o /b 0x70 0x{index:02x}")
        self.monitor(f"o /b 0x71 0x{value:02x}")


def add_variable(vars_file, name, guid, data, attributes=0x7):
    """Adds a UEFI variable to an OVMF variable store file before the machine
    boots (as the OS would have set it at an earlier boot): appended after the
    last variable of the store, in its authenticated-variable layout."""
    with open(vars_file, "r+b") as store:
        image = bytearray(store.read())
        header_length = struct.unpack_from("<H", image, 0x30)[0]     # the firmware volume's header
        offset = header_length + 28                                  # past the variable store's header
        while struct.unpack_from("<H", image, offset)[0] == 0x55AA:
            name_size, data_size = struct.unpack_from("<II", image, offset + 36)
            offset = (offset + 60 + name_size + data_size + 3) & ~3
        encoded = name.encode("utf-16-le") + b"\0\0"
        record = struct.pack("<HBBIQ16sIII", 0x55AA, 0x3F, 0, attributes, 0, bytes(16), 0, len(encoded), len(data))
        record += uuid.UUID(guid).bytes_le + encoded + data
        if image[offset:offset + len(record)] != b"\xff" * len(record):
            raise RuntimeError(f"no free space for {name} in {vars_file}")
        store.seek(offset)
        store.write(record)


def read_variable(vars_file, name, guid):
    """A variable's data in an OVMF variable store file (its live record,
    once the machine has stopped), or None."""
    with open(vars_file, "rb") as store:
        image = store.read()
    offset = struct.unpack_from("<H", image, 0x30)[0] + 28
    wanted = name.encode("utf-16-le") + b"\0\0", uuid.UUID(guid).bytes_le
    while struct.unpack_from("<H", image, offset)[0] == 0x55AA:
        state = image[offset + 2]
        name_size, data_size = struct.unpack_from("<II", image, offset + 36)
        if state == 0x3F and (image[offset + 60:offset + 60 + name_size], image[offset + 44:offset + 60]) == wanted:
            return image[offset + 60 + name_size:offset + 60 + name_size + data_size]
        offset = (offset + 60 + name_size + data_size + 3) & ~3
    return None


def add_boot_entry(vars_file, number, description, partition_node, loader, options=""):
    """Adds Boot#### (active), as an installed OS would have left it: the
    loader's file on the partition, with options as its UCS-2 load options."""
    loader_name = loader.encode("utf-16-le") + b"\0\0"
    device_path = (partition_node + struct.pack("<BBH", 0x04, 0x04, 4 + len(loader_name)) + loader_name
                   + struct.pack("<BBH", 0x7F, 0xFF, 4))
    option = (struct.pack("<IH", 0x1, len(device_path)) + description.encode("utf-16-le") + b"\0\0"
              + device_path + options.encode("utf-16-le") + b"\0\0")
    add_variable(vars_file, f"Boot{number:04X}", GLOBAL_VARIABLE_GUID, option)


def set_boot_order(vars_file, numbers, boot_next=None):
    add_variable(vars_file, "BootOrder", GLOBAL_VARIABLE_GUID, struct.pack(f"<{len(numbers)}H", *numbers))
    if boot_next is not None:
        add_variable(vars_file, "BootNext", GLOBAL_VARIABLE_GUID, struct.pack("<H", boot_next))


def enrol_mok(vars_file, der_certificate):
    """MokList as MokManager leaves it once the operator confirmed the key
    (one X.509 signature list, a boot-services variable shim reads), for a
    test that needs only that end state."""
    add_variable(vars_file, "MokList", SHIM_LOCK_GUID, keys.signature_list(der_certificate), attributes=0x3)


def arm_launcher(vars_file):
    """The launcher's "armed" variable, as arm leaves it for the next boot."""
    add_variable(vars_file, contract.ARMED_VARIABLE, contract.VENDOR_GUID, b"\x01")


def boot(disk, timeout=120.0, **machine_options):
    """Boots the disk until it powers off; returns (serial output, powered off by itself)."""
    with Machine(disk, **machine_options) as machine:
        powered_off = machine.run_to_power_off(timeout)
        return machine.output, powered_off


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

    def _select_and_read(self, index):
        self.lines.append(f"mm 70 {index:02X} -w 1 -IO -n")
        self.lines.append("mm 71 -w 1 -IO -n")

    def read_cmos(self, name, index):
        self.mark(name)
        self._select_and_read(index)

    def dump_lower_cmos(self, name):
        self.mark(name)
        for index in range(0x80):
            self._select_and_read(index)

    def read_control(self, name):
        self.mark(name)
        self.lines.append(f"mm {contract.CONTROL_REGISTER:08X} -w 4 -MMIO -n")

    def write_control(self, value):
        self.lines.append(f"mm {contract.CONTROL_REGISTER:08X} {value:08X} -w 4 -MMIO -n")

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


def run_script(image_path, script, timeout):
    """Boots a disk holding the image (under its own name) and the script as
    startup.nsh; returns (ShellOutput, powered off by itself)."""
    with open(image_path, "rb") as image, tempfile.TemporaryDirectory() as scratch:
        disk = os.path.join(scratch, "disk.img")
        disk_image.build(disk, {os.path.basename(image_path): image.read(), "startup.nsh": script.text()})
        raw, powered_off = boot(disk, timeout)
    return ShellOutput(raw), powered_off


def run_once(image_path, timeout):
    """Boots once: flag before, the tool, its status, flag after."""
    script = ShellScript()
    script.read_cmos("FLAG-BEFORE", contract.FLAG_INDEX)
    script.run("RUN", os.path.basename(image_path))
    script.read_cmos("FLAG-AFTER", contract.FLAG_INDEX)
    return run_script(image_path, script, timeout)


# Values the shell writes to the POST-code port 0x80 around the tool's run,
# so that its bus accesses can be cut out of QEMU's trace of every access.
TRACE_START, TRACE_END = 0xA5, 0x5A
_TRACE_EVENT = re.compile(r"memory_region_ops_(read|write) cpu \d+ mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) "
                          r"value (0x[0-9a-f]+) size (\d+) name '([^']*)'")


def bus_trace(image_path, timeout=120.0):
    """Runs the image once from the UEFI Shell with QEMU tracing every
    memory-region access, and returns what the machine saw between the two
    markers: (kind, address, value, size, region) tuples, in order, where
    kind is "read" or "write"."""
    script = ShellScript()
    script.lines.append(f"mm 80 {TRACE_START:02X} -w 1 -IO -n")
    script.lines.append(os.path.basename(image_path))
    script.lines.append(f"mm 80 {TRACE_END:02X} -w 1 -IO -n")
    with open(image_path, "rb") as image, tempfile.TemporaryDirectory() as scratch:
        disk = os.path.join(scratch, "disk.img")
        trace = os.path.join(scratch, "trace.log")
        disk_image.build(disk, {os.path.basename(image_path): image.read(), "startup.nsh": script.text()})
        with Machine(disk, extra_args=("-trace", "memory_region_ops_*", "-D", trace)) as machine:
            if not machine.run_to_power_off(timeout):
                raise RuntimeError("the machine did not power off")
        accesses, inside = [], False
        with open(trace, encoding="latin-1") as lines:
            for line in lines:
                match = _TRACE_EVENT.search(line)
                if not match:
                    continue
                kind, address, value, size, region = match.groups()
                entry = (kind, int(address, 16), int(value, 16), int(size), region)
                if entry[:2] == ("write", 0x80):
                    inside = entry[2] == TRACE_START
                    continue
                if inside:
                    accesses.append(entry)
    return accesses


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

    print("Machine:      QEMU q35 with OVMF, UEFI Shell")
    print(f"Tool output:  {line}")
    print(f"Exit status:  0x{status:X}" + (" (EFI_SUCCESS)" if status == 0 else " (the shell drops the error bit)"))
    print(f"CMOS 0x{contract.FLAG_INDEX:02X}:    0x{before[0]:02X} before, 0x{after[0]:02X} after")
    print(f"Powered off:  {'yes' if powered_off else 'no, killed after the timeout'}"
          f" ({time.monotonic() - started:.1f} s)")
    return 0 if status == 0 and powered_off else 1


if __name__ == "__main__":
    sys.exit(main())
