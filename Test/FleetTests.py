#!/usr/bin/env python3
"""The fleet path end to end, with no human: real Linux guests on QEMU q35
with OVMF, driven from this machine over SSH and by Ansible (Debian's
ansible-core running the shipped playbook and role). Two guests, run side by
side by ctest:

ArmPath, under Secure Boot with Microsoft's keys only (shim, GRUB, the
operator's key a MOK): the first boot is the failure case (armed, the
tool's file missing beside the launcher, whose entry is also first in
BootOrder): the failure is recorded once and the launcher then runs unarmed
once, no loop. Then the
arm path: the firmware runs the launcher and the tool once and resets, Linux
comes back, the role reports the result, which holds also once the flag is
cleared as firmware that acted on it may do; /dev/nvram refuses there.

SetPath: one reboot, every CMOS byte outside the clock compared through
QEMU's monitor; a second run changes nothing. Beside it, Debian 11's kernel
(5.10) and userland booted straight into the command on QEMU's pc machine
(no LPC bridge at 00:1f.0): arm must refuse and change nothing; set, forced,
writes the flag and status reads it back.

Each run prints the firmware boots and the time each path took. The guests
are made from Debian packages only (the kernel, static busybox, efibootmgr,
dropbear, Python and their libraries), fetched with `apt-get download` into
a cache under the build folder and unpacked with `dpkg-deb -x` into two
initramfs archives; nothing is installed on this machine. Their SSH keys
are made for the run and thrown away with it.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import contract
import bootdisk as disk_image
from testbed import collection, guest as guest_image, keys as keys_and_signing, mokmanager, qemu, settings

CLOCK_REGISTERS = 0x0E                                       # CMOS below this is the RTC's own
SUCCESS_LINE = contract.console_line(contract.SUCCESS_LINE)
DISK_MIB = 64
ESP_FOLDER = "EFI/UpdateBackupBiosFlag"
READY = b"@@FLEET ssh-ready"                                 # once per boot of Linux
LAUNCHER_LABEL = "Update backup BIOS flag"
LAUNCHER_LOADER = "\\" + ESP_FOLDER.replace("/", "\\") + "\\UpdateBackupBiosFlagLauncher.efi"
SHIM_LOADER = "\\EFI\\debian\\shimx64.efi"
MOK_PASSWORD = "fleet-test"              # mokutil's one-time password, typed into MokManager
GRUB_CONFIG = """set timeout=0
linux /EFI/linux/vmlinuz.efi {options}
initrd /EFI/linux/initrd.img /EFI/linux/ssh.img
boot
"""


# What the firmware and the next boot would see, and where the role could leave files:
# every variable's bytes, the ESP, the install folder and /run. One stream on
# the guest: SSH carries stdout and stderr apart, and their order here varies.
MACHINE_STATE = ("{ cd /sys/firmware/efi/efivars && for v in *; do echo \"$v $(od -An -tx1 \"$v\" | tr -d ' \\n')\"; done; "
                 "ls -lR /boot/efi /opt /run; } 2>&1")


def printf_bytes(data):
    """DATA as a printf(1) format that writes it back, byte for byte: how
    the guest gets a file over the one SSH command line."""
    return "".join(f"\\{byte:03o}" for byte in data)


def efibootmgr_oracle(entry):
    """A guest script: efibootmgr makes the entry the command made (ENTRY,
    Boot####), for the same partition, shim as its loader and the launcher
    as shim's second stage (its optional data, given as bytes: shim needs it
    NUL-terminated, which efibootmgr's --unicode leaves off); the two
    variables must be the same bytes, and efibootmgr must list the
    command's. Prints the listing's line; exits 0 only if both hold."""
    second_stage = printf_bytes((LAUNCHER_LOADER + "\0").encode("utf-16-le"))
    return f"""
printf '{second_stage}' > /tmp/second-stage
cd /sys/firmware/efi/efivars
before=$(ls | grep '^Boot[0-9A-F]\\{{4\\}}-')
efibootmgr --create-only --disk /dev/sda --part 1 --label '{LAUNCHER_LABEL}' --loader '{SHIM_LOADER}' \\
  --append-binary-args /tmp/second-stage > /dev/null || exit 4
made=$(ls | grep '^Boot[0-9A-F]\\{{4\\}}-' | grep -vxF "$before")
cmp "$made" "{entry}-8be4df61-93ca-11d2-aa0d-00e098032b8c"; same=$?
efibootmgr -b "$(echo "$made" | cut -c5-8)" -B > /dev/null
efibootmgr -v | grep "^{entry}\\* {LAUNCHER_LABEL}"; listed=$?
[ $same = 0 ] && [ $listed = 0 ]
"""
PLAYBOOK = collection.PLAYBOOK          # as an operator runs it
# The play's own scenarios (check mode, a failed reboot and the run after it,
# a rollout that stops): `make test-play`. They cost the guests about a
# minute more than make test's budget holds.
PLAY = os.environ.get("FLEET_PLAY_SCENARIOS") == "1"
NEEDS_PLAY = unittest.skipUnless(PLAY, "the play's scenarios run with make test-play")


class Keys:
    """A client key for this run and the guest's host key, made here and
    thrown away with the scratch folder; known_hosts pins the host key."""

    def __init__(self, folder, root, port):
        self.private, self.public = os.path.join(folder, "client"), os.path.join(folder, "client.pub")
        self.host_key, self.known_hosts = os.path.join(folder, "host_key"), os.path.join(folder, "known_hosts")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.private], check=True)
        # The guest's own dropbearkey, run here from the unpacked packages.
        loader = [guest_image.library(root, "ld-linux-x86-64.so.2"), "--library-path",
                  ":".join(os.path.join(root, f, "x86_64-linux-gnu") for f in ("lib", "usr/lib"))]
        dropbearkey = os.path.join(root, "usr", "bin", "dropbearkey")
        subprocess.run(loader + [dropbearkey, "-t", "ed25519", "-f", self.host_key], check=True, capture_output=True)
        printed = subprocess.run(loader + [dropbearkey, "-y", "-f", self.host_key], check=True,
                                 capture_output=True, text=True).stdout
        public = next(line for line in printed.splitlines() if line.startswith("ssh-ed25519 "))
        with open(self.known_hosts, "w") as out:
            out.write(f"[127.0.0.1]:{port} {' '.join(public.split()[:2])}\n")

    def ssh_options(self):
        # A connection that outlives a reboot is noticed within seconds
        # (Ansible keeps one open between tasks), not left to hang.
        return ["-i", self.private, "-o", f"UserKnownHostsFile={self.known_hosts}", "-o", "StrictHostKeyChecking=yes",
                "-o", "BatchMode=yes", "-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=5",
                "-o", "ServerAliveCountMax=3"]


def markers(output):
    """{name: (exit status, rest of the line)} from the guest's @@FLEET lines."""
    found = {}
    for line in qemu.strip_escapes(output).decode("latin-1").splitlines():
        match = re.match(r"@@FLEET (\S+) exit=(\S+) ?(.*)", line.strip())
        if match:
            found[match.group(1)] = (match.group(2), match.group(3))
    return found


def read_idle(machine, indexes):
    """CMOS bytes through the monitor, with the guest stopped so that it
    cannot move the RTC index in between (the host runs nothing on it then)."""
    machine.monitor("stop")
    values = {index: machine.read_cmos(index) for index in indexes}
    machine.monitor("cont")
    return values


def firmware_boots(output):
    """How many times the firmware started in this stretch of console output:
    its boot manager names what it loads once per start, and a second time
    only after an unarmed launcher handed back."""
    plain = qemu.strip_escapes(output)
    return plain.count(b"BdsDxe: loading ") - plain.count(contract.LAUNCHER_NOT_ARMED.encode())


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def signed_images(scratch, operator):
    """The tool and the launcher signed with the operator's key, in SCRATCH."""
    return tuple(keys_and_signing.sign(*operator, path, os.path.join(scratch, os.path.basename(path)))
                 for path in (settings.image(), settings.launcher()))


def guest_disk(scratch, keys, newest=False, failure_on_first_boot=False, operator=None):
    """The guest's disk and variable store in SCRATCH, as its installer would
    have left them (one variable store for every boot of the guest): (disk,
    variables, the images the guest has). With failure_on_first_boot, the
    launcher is armed, its tool missing beside it, its entry first in
    BootOrder. With operator (a key and its certificate): Secure Boot as
    machines ship it, Microsoft's keys in db, the ESP's shim starting
    Debian's signed GRUB, which starts the kernel; the operator's key
    enrolled as a MOK (its end state) and the images signed with it."""
    images = signed_images(scratch, operator) if operator else (settings.image(), settings.launcher())
    kernel, initrd, ssh_initrd = guest_image.build_guest(keys, newest, images, mokutil=bool(operator) and PLAY)
    disk = os.path.join(scratch, "disk.img")
    files = {"EFI/linux/vmlinuz.efi": kernel, "EFI/linux/initrd.img": initrd, "EFI/linux/ssh.img": ssh_initrd}
    options = "console=ttyS0 quiet fleet=run" + (" lockdown=integrity" if newest else "")
    variables = os.path.join(scratch, "vars.fd")
    shutil.copyfile(qemu.MICROSOFT_VARS if operator else qemu.OVMF_VARS, variables)
    # The guest's own boot entry, as its installer would have made it.
    partition = disk_image.esp_device_path_node(DISK_MIB)
    if operator:
        # Shim would refuse Debian's kernel itself (it has no SBAT section):
        # Debian starts it through GRUB, which asks shim to verify it.
        files.update({"EFI/debian/shimx64.efi": read(settings.shim()), "EFI/debian/mmx64.efi": read(settings.shim("mmx64.efi.signed")),
                      "EFI/debian/grubx64.efi": read(settings.signed_grub()),
                      "EFI/debian/grub.cfg": GRUB_CONFIG.format(options=options).encode()})
        qemu.add_boot_entry(variables, 0x10, "Linux", partition, SHIM_LOADER)
        qemu.enrol_mok(variables, keys_and_signing.der(operator[1]))
    else:
        qemu.add_boot_entry(variables, 0x10, "Linux", partition, "\\EFI\\linux\\vmlinuz.efi",
                            "initrd=\\EFI\\linux\\initrd.img initrd=\\EFI\\linux\\ssh.img " + options)
    if failure_on_first_boot:
        files[f"{ESP_FOLDER}/UpdateBackupBiosFlagLauncher.efi"] = read(images[1])
        if operator:
            qemu.add_boot_entry(variables, 0x11, LAUNCHER_LABEL, partition, SHIM_LOADER, LAUNCHER_LOADER)
        else:
            qemu.add_boot_entry(variables, 0x11, LAUNCHER_LABEL, partition, LAUNCHER_LOADER)
        qemu.set_boot_order(variables, [0x11, 0x10], boot_next=0x11)
        qemu.arm_launcher(variables)
    else:
        qemu.set_boot_order(variables, [0x10])
    disk_image.build(disk, files, size_mib=DISK_MIB)
    return disk, variables, images


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class Guest:
    """The guest of the fleet run, driven from here: commands over SSH and
    playbooks through Ansible, while its console keeps being read (QEMU
    stalls once the pipe is full)."""

    def __init__(self, machine, keys, port, scratch, images, newest_ansible=False):
        self.machine, self.keys, self.port, self.scratch = machine, keys, port, scratch
        self.release = os.path.join(scratch, "release")        # as `make dist` lays it out
        os.makedirs(self.release)
        for path in (settings.command(), *images):
            shutil.copy(path, self.release)
        self.inventory = os.path.join(scratch, "inventory")
        self.host_line = lambda name, host_port: (
            f"{name} ansible_host=127.0.0.1 ansible_port={host_port} ansible_user=root ansible_become=false "
            f"ansible_python_interpreter=/usr/bin/python3.11 ansible_ssh_private_key_file={keys.private} "
            f"ansible_ssh_common_args='{' '.join(keys.ssh_options()[2:])}' ansible_ssh_transfer_method=piped\n")
        with open(self.inventory, "w") as out:
            out.write(self.host_line("guest", port))
        self.ansible_environment = collection.install(scratch)
        # This release's ansible-core, or the newest release's run by this
        # release's Python: the two ends of what the collection supports.
        self.ansible_playbook, self.ansible_version = ["ansible-playbook"], "of this release"
        if newest_ansible:
            self.ansible_playbook, modules = guest_image.newest_ansible()
            self.ansible_environment.update(modules)
            version = subprocess.run([*self.ansible_playbook, "--version"], capture_output=True, text=True,
                                     env=self.ansible_environment).stdout
            self.ansible_version = re.search(r"\[core ([0-9.]+)\]", version).group(1)
        self.boots = 0
        self.measured = {}          # path: (firmware boots, seconds to Linux back, seconds to the playbook's end)

    def run(self, argv, timeout, environment=None, watch=lambda console: None):
        """Runs a program here while the console is read (and shown to
        watch); returns (exit status, its output)."""
        with tempfile.TemporaryFile() as output:
            process = subprocess.Popen(argv, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=environment)

            def done(console):
                watch(console)
                return process.poll() is not None

            if not self.machine.wait_until(done, timeout):
                process.kill()
            process.wait()
            output.seek(0)
            return process.returncode, output.read().decode(errors="replace")

    def wait_for_boot(self):
        """Until Linux is up again and serving SSH: one more ready line."""
        self.boots += 1
        return self.machine.wait_until(lambda out: out.count(READY) >= self.boots
                                       or b"Shell> " in out, timeout=300) and b"Shell> " not in self.machine.output

    def ssh(self, command):
        # One connection per boot of the guest, shared by the commands: each
        # new one is a key exchange on the emulated processor (about a second).
        sharing = ["-o", "ControlMaster=auto", "-o", "ControlPersist=yes",
                   "-o", f"ControlPath={os.path.join(self.scratch, f'ssh-boot-{self.boots}')}"]
        return self.run(["ssh", *self.keys.ssh_options(), *sharing, "-p", str(self.port), "root@127.0.0.1", command], 120)

    def command(self, *arguments):
        """The fleet command with --json: (exit status, its line parsed)."""
        status, output = self.ssh(" ".join(["/opt/fleet/update-backup-bios-flag", "--json", *arguments]))
        lines = output.strip().splitlines()
        return status, json.loads(lines[-1]) if lines and lines[-1].startswith("{") else output

    def rollout(self, *extra):
        """The playbook over a mixed inventory: this guest made to look like
        another platform ("wrong", its LPC bridge's vendor masked for the
        play), a host nobody answers at ("unreachable", a port with no
        listener), then this guest as it is ("good"). Returns (exit status,
        {host: report}, the summary, Ansible's output)."""
        inventory = os.path.join(self.scratch, "mixed-inventory")
        with open(inventory, "w") as out:
            out.write(self.host_line("wrong", self.port) + self.host_line("unreachable", free_port())
                      + self.host_line("good", self.port))
        vendor = "/sys/bus/pci/devices/0000:00:1f.0/vendor"
        self.ssh(f"echo 0x1022 > /tmp/vendor && mount --bind /tmp/vendor {vendor}")
        try:
            status, _, _, output = self.playbook("set", *extra, inventory=inventory)
        finally:
            self.ssh(f"umount {vendor}")
        reports = os.path.join(self.scratch, "reports")
        found = {}
        for name in os.listdir(reports):
            with open(os.path.join(reports, name)) as handle:
                found[name[:-len(".json")]] = json.load(handle)
        return status, found, found.pop("summary", None), output

    def playbook(self, path, *extra, inventory=None, playbook=PLAYBOOK):
        """The shipped playbook and role on this guest (or another PLAYBOOK):
        (exit status, changed tasks, the role's report, Ansible's output). A
        reboot in it is a boot."""
        started, console = time.monotonic(), len(self.machine.output)
        ready, back = self.machine.output.count(READY), []

        def note_linux_back(output):
            if not back and output.count(READY) > ready:
                back.append(time.monotonic() - started)

        reports = os.path.join(self.scratch, "reports")
        shutil.rmtree(reports, ignore_errors=True)
        os.makedirs(reports)
        status, output = self.run([*self.ansible_playbook, "-i", inventory or self.inventory, playbook, *extra,
                                   "-e", f"update_backup_bios_flag_path={path}",
                                   "-e", f"update_backup_bios_flag_files={self.release}",
                                   "-e", f"update_backup_bios_flag_report_dir={reports}",
                                   "-e", "update_backup_bios_flag_reboot_timeout=300"], 600, self.ansible_environment,
                                  note_linux_back)
        recap = re.search(r"^guest\s*:\s*ok=\d+\s+changed=(\d+)", output, re.MULTILINE)
        report = None
        if os.path.exists(os.path.join(reports, "guest.json")):
            with open(os.path.join(reports, "guest.json")) as handle:
                report = json.load(handle)
        self.boots = self.machine.output.count(READY)
        self.measured[" ".join((path,) + extra)] = (firmware_boots(self.machine.output[console:]), back[0] if back else None,
                               time.monotonic() - started)
        return status, int(recap.group(1)) if recap else None, report, output


class TimedSteps(dict):
    """The steps' outcomes, printed with the time each took as they come."""

    def __init__(self, target):
        super().__init__()
        self.target, self.last = target, time.monotonic()

    def __setitem__(self, name, value):
        self.target[name] = value
        now = time.monotonic()
        print(f"fleet step {name}: {now - self.last:.1f} s", file=sys.stderr)
        self.last = now


class FleetGuest(unittest.TestCase):
    """One guest of the fleet run, driven from here over SSH and Ansible.
    Each subclass drives its own guest (ctest runs them side by side)."""

    FAILURE_ON_FIRST_BOOT = False   # the launcher armed, its tool missing, its entry first in BootOrder
    BESIDE = False                  # Debian 11 on QEMU's pc machine, beside this guest
    NEWEST = False                  # the newest Debian release's kernel and userland, under lockdown
    SECURE_BOOT = False             # Microsoft's keys, shim, GRUB, and the operator's key as a MOK

    @classmethod
    def setUpClass(cls):
        if cls is FleetGuest:
            raise unittest.SkipTest("a base class")
        started = time.monotonic()
        cls.scratch = tempfile.mkdtemp()
        port = free_port()
        guest_image.prepare()           # once for both guests; make test-inputs has done it already
        keys = Keys(cls.scratch, guest_image.release_root(), port)
        cls.operator = operator = keys_and_signing.throwaway(cls.scratch, "mok") if cls.SECURE_BOOT else None
        if operator:
            cls.second_key = keys_and_signing.der(keys_and_signing.throwaway(cls.scratch, "second")[1])
        disk, variables, images = guest_disk(cls.scratch, keys, cls.NEWEST, cls.FAILURE_ON_FIRST_BOOT, operator)
        cls.variables = variables
        # Secure Boot firmware needs SMM; GRUB loads the initramfs archives
        # itself, which needs more memory than the kernel's own loader.
        code, extra = (qemu.SECURE_CODE, qemu.SECURE_BOOT_ARGS + ("-m", "512")) if operator else (qemu.OVMF_CODE, ())

        beside, beside_thread = {}, None
        if cls.BESIDE:
            beside_thread = threading.Thread(target=run_beside, args=(cls.scratch, disk, variables, beside))
            beside_thread.start()

        cls.cmos, cls.steps = {}, {}
        with qemu.Machine(disk, code=code, vars_file=variables, reboot=True, ssh_port=port,
                          extra_args=extra + ("-S", "-no-shutdown")) as machine:
            guest = Guest(machine, keys, port, cls.scratch, images, newest_ansible=cls.NEWEST)
            cls.ansible_version = guest.ansible_version
            cls.flag_before = machine.read_cmos(contract.FLAG_INDEX)
            machine.monitor("cont")
            cls.finished = guest.wait_for_boot() and cls.drive(guest, machine, TimedSteps(cls.steps))
            cls.output = machine.output
        if beside_thread is not None:
            beside_thread.join()
        cls.beside = beside
        with open(os.path.join(settings.fleet_cache(), f"last-run-{cls.__name__}.log"), "wb") as log:   # for a failed run
            log.write(cls.output + beside.get("output", b"") + "\n".join(
                f"{name}: {value}" for name, value in cls.steps.items()).encode())
        cls.measured = guest.measured
        for path, (boots, back, seconds) in guest.measured.items():
            print(f"fleet path {path}: {boots} firmware boot(s); from the playbook's start, Linux back after "
                  + (f"{back:.0f} s" if back else "-") + f", playbook done after {seconds:.0f} s", file=sys.stderr)
        print(f"fleet test {cls.__name__}: {time.monotonic() - started:.0f} s, driven by ansible-core {cls.ansible_version}",
              file=sys.stderr)

    @classmethod
    def drive(cls, guest, machine, steps):
        """The guest's steps once Linux is up; False if it did not come back."""
        raise NotImplementedError

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def step(self, name):
        self.assertIn(name, self.steps, qemu.strip_escapes(self.output).decode("latin-1")[-3000:])
        return self.steps[name]

    def test_the_whole_run_finished_without_a_human(self):
        self.assertTrue(self.finished, qemu.strip_escapes(self.output).decode("latin-1")[-3000:])


class ArmPath(FleetGuest):
    """The failure case on the first boot, then the arm path through Ansible;
    under Secure Boot with Microsoft's keys only, the launcher started by the
    ESP's shim, the images signed with the operator's key, a MOK."""

    FAILURE_ON_FIRST_BOOT = True
    SECURE_BOOT = True

    @classmethod
    def drive(cls, guest, machine, steps):
        # The first boot was the failure case: the launcher recorded Not
        # Found and reset, ran again from BootOrder unarmed, and Linux came up.
        steps["status-failure"] = guest.command("status")
        steps["disarm-failure"] = guest.command("disarm")
        steps["entries-after-disarm"] = guest.ssh("efibootmgr | grep -c 'Update backup BIOS flag'")
        steps["boot-order-after-disarm"] = guest.ssh("efibootmgr | sed -n 's/^BootOrder: //p'")
        # The rollout's rule: the first batch (here the wrong platform and the
        # unreachable host) fails, so the good host is never attempted.
        if PLAY:
            steps["rollout"] = guest.rollout("-e", json.dumps({"update_backup_bios_flag_serial": [2, 1]}))

        steps["arm-first"] = armed = guest.command("arm")
        steps["efibootmgr-oracle"] = guest.ssh(efibootmgr_oracle(armed[1]["entry"] if armed[0] == 0 else "none"))
        # The arm path: arms again (reusing the entry), reboots into the
        # launcher and the tool, and reads the result once Linux is back.
        steps["ansible-arm"] = guest.playbook("arm")
        steps["entries-after-arm"] = guest.ssh("efibootmgr | grep -c 'Update backup BIOS flag'")
        steps["left-by-arm"] = guest.ssh("ls /opt /boot/efi/EFI")
        cls.flag_after_tool = read_idle(machine, [contract.FLAG_INDEX])[contract.FLAG_INDEX]
        # Firmware that acted on the flag may clear it: the verdict must not change.
        machine.monitor("stop")
        machine.write_cmos(contract.FLAG_INDEX, 0x00)
        machine.monitor("cont")
        steps["status-consumed"] = guest.command("status")

        # /dev/nvram, which set does not use: on q35 with OVMF the legacy
        # checksum at 0x2E/0x2F does not cover what OVMF keeps there, and the
        # driver refuses reads and writes; CMOS must not change.
        cls.cmos["before-nvram"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
        steps["nvram-read"] = guest.ssh("dd if=/dev/nvram of=/dev/null bs=1 count=1")
        steps["nvram-write"] = guest.ssh("printf U | dd of=/dev/nvram bs=1 seek=70 count=1 conv=notrunc")
        cls.cmos["after-nvram"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))

        # Another key enrolled as an operator does it: mokutil --import from
        # Linux, then MokManager at the next boot, confirmed with the
        # password at the console. MokList is written once MokManager takes
        # the password; the machine stops at its offer to reboot. (A firmware
        # start more than make test's budget holds: EndToEnd.Shim drives
        # MokManager there.)
        if PLAY:
            steps["mokutil-import"] = guest.ssh(f"printf '{printf_bytes(cls.second_key)}' > /tmp/second.der && mokutil --generate-hash={MOK_PASSWORD} > /tmp/hash "
                                                "&& mokutil --import /tmp/second.der --hash-file /tmp/hash && mokutil --list-new | grep -c 'key '")
            guest.ssh("reboot")
            steps["mokmanager"] = mokmanager.drive(machine, mokmanager.enrol_imported(MOK_PASSWORD), qemu.strip_escapes)
        return True

    def test_a_missing_tool_is_recorded_and_the_launcher_in_boot_order_does_not_loop(self):
        tool = "\\EFI\\UpdateBackupBiosFlag\\UpdateBackupBiosFlag.efi"
        # Started by shim, whose LoadImage answers a missing file with Load
        # Error (the firmware's says Not Found).
        self.assertEqual(self.output.count((contract.LAUNCHER_NOT_LOADED % (tool, "Load Error")).encode()), 1)
        self.assertEqual(self.output.count(contract.LAUNCHER_NOT_ARMED.encode()), 1)
        self.assertEqual(self.output.count(SUCCESS_LINE), 1, "the tool ran again")
        status, report = self.step("status-failure")
        self.assertEqual(status, 1, report)
        self.assertEqual((report["stage"], report["status_name"]), ("not-started", "Load Error"))

    def test_disarm_leaves_no_entry(self):
        self.assertEqual(self.step("disarm-failure")[0], 0, self.steps)
        self.assertEqual(self.step("entries-after-disarm")[1].strip(), "0")
        order = self.step("boot-order-after-disarm")[1].strip().split(",")
        self.assertIn("0010", order)
        self.assertNotIn("0011", order, "the launcher's entry is still in BootOrder")

    def test_the_entry_is_the_one_efibootmgr_makes_and_lists(self):
        status, listing = self.step("efibootmgr-oracle")
        self.assertEqual(status, 0, listing)
        self.assertIn(f"HD(1,", listing)
        # shim, and the launcher as its second stage (efibootmgr shows the
        # optional data's UCS-2 a byte at a time, dots between).
        self.assertIn(f"File({SHIM_LOADER}){'.'.join(LAUNCHER_LOADER)}", listing)

    @NEEDS_PLAY
    def test_the_rollout_stops_at_a_failed_first_batch_and_names_every_host(self):
        status, reports, summary, output = self.step("rollout")
        self.assertNotEqual(status, 0, output)
        self.assertEqual(reports["wrong"]["verdict"], "refused", reports)
        self.assertIn("not the platform the tool is for", reports["wrong"]["reason"])
        self.assertEqual(reports["unreachable"]["verdict"], "unreachable", reports)
        self.assertNotIn("good", reports, "the host after the failed batch was attempted")
        self.assertEqual({row["host"]: row["verdict"] for row in summary["hosts"]},
                         {"wrong": "refused", "unreachable": "unreachable", "good": "not attempted"})
        self.assertFalse(summary["all_done"])

    def test_ansible_arms_reboots_into_the_tool_once_and_linux_comes_back(self):
        self.assertEqual(self.step("arm-first")[0], 0, self.steps)
        status, changed, report, output = self.step("ansible-arm")
        self.assertEqual(status, 0, output)
        self.assertEqual((report["run"]["exit"], report["run"]["changed"]), (0, True), report)
        self.assertEqual((report["status"]["status_name"], report["status"]["stage"]), ("Success", "returned"))
        self.assertEqual(self.output.count(SUCCESS_LINE), 1)
        self.assertIn((contract.LAUNCHER_RETURNED % "Success").encode(), self.output)
        self.assertEqual(self.step("entries-after-arm")[1].strip(), "0", "the arming stayed after its result was read")
        status, listing = self.step("left-by-arm")
        self.assertEqual((status, listing.split()), (0, ["/boot/efi/EFI:", "debian", "linux", "/opt:", "fleet"]),
                         "the images stayed on the machine")
        self.assertEqual(report["disarm"]["exit"], 0, report)
        self.assertIn("the recorded result kept", report["disarm"]["reason"])
        self.assertEqual(self.measured["arm"][0], 2, "firmware boots on the arm path")
        self.assertEqual((self.flag_before, self.flag_after_tool), (0x00, contract.FLAG_VALUE))

    def test_a_flag_cleared_by_the_firmware_is_still_a_success(self):
        status, report = self.step("status-consumed")
        self.assertEqual(status, 0, report)
        self.assertEqual(report["cmos_0x54"], "0x00")
        self.assertIn("may have acted on it", report["reason"])

    @NEEDS_PLAY
    def test_mokutil_imports_a_key_and_mokmanager_enrols_it_at_the_next_boot(self):
        status, listed = self.step("mokutil-import")
        self.assertEqual((status, listed.strip()), (0, "1"), listed)
        self.assertTrue(self.step("mokmanager"), qemu.strip_escapes(self.output).decode("latin-1")[-2000:])
        enrolled = qemu.read_variable(self.variables, "MokList", qemu.SHIM_LOCK_GUID)
        self.assertIn(self.second_key, enrolled)
        self.assertIn(keys_and_signing.der(self.operator[1]), enrolled, "the key enrolled before is gone")

    def test_dev_nvram_refuses_here_and_changes_nothing(self):
        for step in ("nvram-read", "nvram-write"):
            status, output = self.step(step)
            self.assertNotEqual(status, 0, output)
            self.assertIn("Input/output error", output)
        self.assertEqual(self.cmos["before-nvram"], self.cmos["after-nvram"])


class SetPath(FleetGuest):
    """The one-boot path through Ansible, a second run, and beside it Debian
    11 on the wrong machine; on the newest Debian release's kernel and userland, locked
    down (lockdown=integrity): set goes through the nvmem device, which
    lockdown leaves open, and /dev/port is refused."""

    BESIDE = True
    NEWEST = True                   # and driven by the newest release's ansible-core

    @classmethod
    def drive(cls, guest, machine, steps):
        # Every CMOS byte outside the clock compared before the run and once
        # Linux is back; then again, which changes nothing.
        cls.cmos["before-set"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
        # Check mode first, on the fresh guest: it says what set would do and
        # changes nothing (the CMOS comparison spans it too).
        if PLAY:
            steps["machine-before-check"] = guest.ssh(MACHINE_STATE)
            steps["ansible-check"] = guest.playbook("set", "--check")
            steps["machine-after-check"] = guest.ssh(MACHINE_STATE)
            # A set whose reboot fails is not a success, and the next run reboots.
            guest.ssh("touch /tmp/fail-reboot")
            steps["ansible-set-reboot-failed"] = guest.playbook("set")
            guest.ssh("rm /tmp/fail-reboot")
        steps["ansible-set"] = guest.playbook("set")
        cls.cmos["after-set"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
        steps["left-by-set"] = guest.ssh("ls /opt")
        # Port 0x80 (POST codes): harmless to read, if lockdown let it be read at all.
        steps["lockdown"] = guest.ssh("mount -t securityfs securityfs /sys/kernel/security; uname -r; "
                                      "cat /sys/kernel/security/lockdown; dd if=/dev/port of=/dev/null bs=1 skip=128 count=1")
        steps["ansible-status"] = guest.playbook("status")
        return True

    def test_ansible_sets_from_linux_with_one_reboot_and_changes_nothing_else(self):
        status, changed, report, output = self.step("ansible-set")
        self.assertEqual(status, 0, output)
        self.assertIn("Reboot so that the firmware acts on the flag", output)
        # Without the play's scenarios this run wrote the flag; with them, the
        # run whose reboot failed did, and this one rebooted.
        self.assertEqual((report["run"]["exit"], report["run"]["changed"]), (0, not PLAY), report)
        self.assertEqual((report["status"]["stage"], report["status"]["cmos_0x54"]), ("set-from-linux", f"0x{contract.FLAG_VALUE:02X}"))
        self.assertEqual(self.measured["set"][0], 1, "firmware boots on the set path")
        before, after = self.cmos["before-set"], self.cmos["after-set"]
        self.assertEqual(before[contract.FLAG_INDEX], 0x00)
        changed_bytes = {f"0x{i:02X}": (before[i], after[i]) for i in before if before[i] != after[i]}
        self.assertEqual(changed_bytes, {f"0x{contract.FLAG_INDEX:02X}": (0x00, contract.FLAG_VALUE)})
        status, listing = self.step("left-by-set")
        self.assertEqual((status, listing.split()), (0, ["fleet"]), "the role left files on the machine")

    def test_the_newest_ansible_drives_it_and_the_collection_says_it_may(self):
        # Debian 13's ansible-core here, Debian 12's on the arm path: the two
        # ends of what the collection declares.
        newest = tuple(int(part) for part in self.ansible_version.split(".")[:2])
        self.assertGreaterEqual(newest, (2, 19), self.ansible_version)
        self.assertTrue(collection.supports(self.ansible_version), f"the collection does not declare {self.ansible_version}")
        system = subprocess.run(["ansible-playbook", "--version"], capture_output=True, text=True).stdout
        self.assertTrue(collection.supports(re.search(r"\[core ([0-9.]+)\]", system).group(1)))

    def test_the_newest_kernel_is_locked_down_and_refuses_dev_port(self):
        status, output = self.step("lockdown")
        self.assertNotEqual(status, 0, output)
        self.assertIn("+deb13-amd64", output)
        self.assertIn("[integrity]", output)
        self.assertIn("Operation not permitted", output)

    @NEEDS_PLAY
    def test_check_mode_says_what_set_would_do_and_changes_nothing(self):
        status, changed, report, output = self.step("ansible-check")
        self.assertEqual((status, changed), (0, 1), output)
        self.assertEqual((report["check_mode"], report["run"]["would_change"], report["run"]["changed"]), (True, True, False))
        self.assertEqual(self.step("machine-before-check"), self.step("machine-after-check"))

    @NEEDS_PLAY
    def test_a_set_whose_reboot_failed_fails_and_the_next_run_reboots(self):
        status, changed, report, output = self.step("ansible-set-reboot-failed")
        self.assertNotEqual(status, 0, output)
        self.assertEqual((report["verdict"], report["changed"], report["run"]["changed"]), ("failed", True, True), report)
        self.assertIn("Reboot command failed", report["reason"])
        status, changed, report, output = self.step("ansible-set")
        self.assertEqual(status, 0, output)
        self.assertEqual((report["run"]["changed"], report["run"]["pending_reboot"]), (False, True), report)
        self.assertEqual((report["verdict"], report["status"]["pending_reboot"]), ("done", False), report)

    def test_a_second_run_reports_no_change(self):
        status, changed, report, output = self.step("ansible-status")
        self.assertEqual((status, changed), (0, 0), output)
        self.assertEqual((report["status"]["exit"], report["status"]["stage"]), (0, "set-from-linux"), report)

    def beside_markers(self):
        output = self.beside.get("output", b"")
        found = markers(output)
        self.assertIn("oldest-status", found, qemu.strip_escapes(output).decode("latin-1")[-3000:])
        return found

    def test_debian_11_sets_the_flag_and_reads_it_back(self):
        found = self.beside_markers()
        self.assertEqual(found["oldest-kernel"][0], "0")
        self.assertRegex(found["oldest-kernel"][1], r"^5\.10\.")
        self.assertIn("release version 2.31", found["oldest-libc"][1])
        status, text = found["oldest-set"]
        self.assertEqual(status, "0", text)
        self.assertTrue(json.loads(text)["changed"], text)
        status, text = found["oldest-status"]
        self.assertEqual((status, json.loads(text)["stage"]), ("0", "set-from-linux"), text)

    def test_the_wrong_machine_is_refused_and_left_alone(self):
        found = self.beside_markers()
        status, text = found["wrong-machine"]
        self.assertEqual(status, "2", text)
        self.assertIn("no PCI device at 0000:00:1f.0", json.loads(text)["reason"])
        self.assertEqual(found["wrong-machine-unchanged"][0], "0", "the boot entries or the ESP changed")
        # Only set, forced after arm refused, changed a byte.
        before, after = self.beside["cmos_before"], self.beside["cmos_after"]
        self.assertEqual({i: (before[i], after[i]) for i in before if before[i] != after[i]},
                         {contract.FLAG_INDEX: (0x00, contract.FLAG_VALUE)})


def run_beside(scratch, disk, variables, beside):
    """Debian 11's kernel and userland on QEMU's pc machine (no LPC bridge at
    00:1f.0), booted straight into the command from copies of the guest's
    disk and variables: arm must refuse and change nothing; set, forced past
    the platform check, writes the flag through the RTC's nvmem device and
    status reads it back. What it saw goes into beside."""
    beside_disk, beside_variables = os.path.join(scratch, "beside.img"), os.path.join(scratch, "beside.fd")
    kernel_file, initrd_file = os.path.join(scratch, "vmlinuz"), os.path.join(scratch, "initrd")
    shutil.copyfile(disk, beside_disk)
    shutil.copyfile(variables, beside_variables)
    for path, data in zip((kernel_file, initrd_file), guest_image.build_oldest_guest()):
        with open(path, "wb") as out:
            out.write(data)
    with qemu.Machine(beside_disk, vars_file=beside_variables, disk_interface="virtio", extra_args=(
            "-kernel", kernel_file, "-initrd", initrd_file, "-machine", "pc",
            "-append", "console=ttyS0 quiet fleet=wrong-machine", "-S", "-no-shutdown")) as machine:
        beside["cmos_before"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
        machine.wait_until(lambda output: b"@@FLEET end" in output, timeout=240)
        beside["cmos_after"] = read_idle(machine, range(CLOCK_REGISTERS, 0x80))
        beside["output"] = machine.output


if __name__ == "__main__":
    unittest.main(verbosity=2)
