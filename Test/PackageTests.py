#!/usr/bin/env python3
"""The Debian package as an operator meets it: installed with apt-get into a
minimal Debian tree (mmdebstrap, made once and kept in the build like the
guests' packages), its command and manual page used there, then purged
without a trace; given to the Ansible role, which installs it there with
apt and runs the installed command; and built again from a clean tree at
another path, byte for byte the same .deb.

Settings from the environment (testbed.settings): DEB_PACKAGE (the .deb
`make deb` built), FLEET_CACHE (where the tree is kept).
"""

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from testbed import collection, packages, settings

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SUITE = "bookworm"
# What dpkg, apt, man-db and rpm (Debian's keeps its database in the user's
# home) keep for themselves; anything else left after a purge is the package's.
BOOKKEEPING = ("var/lib/dpkg/", "var/lib/apt/", "var/cache/", "var/log/", "root/.rpmdb/")
# apt, the manual pages, and the Python that Ansible's modules run on.
INCLUDE = ["man-db", "python3"]
# For a tree that stands in for an RPM-based machine: rpm and what check mode
# unpacks an RPM with.
RPM_INCLUDE = ["rpm", "cpio"]


def minimal_tree(include=INCLUDE):
    """A tarball of a minimal Debian tree with apt and INCLUDE, made once."""
    folder = os.path.join(settings.fleet_cache(), "minimal-tree")
    tarball = os.path.join(folder, "-".join([SUITE] + include) + ".tar")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(tarball):
            # mmdebstrap picks the format by the name: a tarball's ends in .tar.
            partial = os.path.join(folder, f"{SUITE}.partial.tar")
            subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "--include=" + ",".join(include), "--mode=root", SUITE,
                            partial], check=True, capture_output=True)
            os.replace(partial, tarball)
    return tarball


class MinimalTree(unittest.TestCase):
    """Each test in a fresh copy of the minimal tree, with the package in its /tmp."""

    INCLUDE = INCLUDE

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.root = os.path.join(self.scratch, "root")
        os.makedirs(self.root)
        with tarfile.open(minimal_tree(self.INCLUDE)) as tree:
            tree.extractall(self.root, numeric_owner=True)
        shutil.copy(settings.deb(), os.path.join(self.root, "tmp"))

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def chroot(self, *command):
        return subprocess.run(["chroot", self.root, *command], capture_output=True, text=True,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})


class Install(MinimalTree):
    def test_installs_runs_and_purges_without_a_trace(self):
        before = packages.files_in(self.root, BOOKKEEPING)
        deb = "/tmp/" + os.path.basename(settings.deb())
        done = self.chroot("apt-get", "install", "-y", "--no-install-recommends", deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        self.assertEqual(packages.files_in(self.root, BOOKKEEPING) - before, packages.FILES | packages.DEBIAN_ONLY)
        done = self.chroot("update-backup-bios-flag", "--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("usage: update-backup-bios-flag", done.stdout)
        done = self.chroot("man", "-w", "update-backup-bios-flag")
        self.assertEqual(done.stdout.strip(), "/usr/share/man/man8/update-backup-bios-flag.8.gz", done.stderr)
        # No /sys in the tree: not a UEFI boot, refused with its one line.
        done = self.chroot("update-backup-bios-flag", "--json", "status")
        self.assertEqual((done.returncode, json.loads(done.stdout)["exit"]), (2, 2), done.stdout)
        self.assertIn("not booted through UEFI", json.loads(done.stdout)["reason"])
        for image in ("UpdateBackupBiosFlag.efi", "UpdateBackupBiosFlagLauncher.efi"):
            path = os.path.join(self.root, "usr", "lib", "update-backup-bios-flag", image)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

        os.remove(os.path.join(self.root, deb.lstrip("/")))
        done = self.chroot("apt-get", "purge", "-y", "update-backup-bios-flag")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(packages.files_in(self.root, BOOKKEEPING) - before, set(), "the package left files behind")


# ssh as Ansible's ssh connection calls it, into the tree: the command is the
# last argument, its input (a module, a file sent) on stdin.
CHROOT_SSH = """#!/bin/sh
for command; do :; done
exec chroot "$TREE" /bin/sh -c "$command"
"""


class Role(MinimalTree):
    """The role given the package: on a machine that uses apt it installs
    the package and runs the installed command, not a copy of its own; in
    check mode on a machine without it, it predicts with the package's own
    command and installs nothing; and it installs again what was removed."""

    PACKAGE = "update_backup_bios_flag_deb"

    def package(self):
        return settings.deb()

    def installed(self):
        return self.chroot("dpkg-query", "-W", "-f", "${db:Status-Status}", "update-backup-bios-flag").stdout == "installed"

    def remove(self):
        return self.chroot("apt-get", "remove", "-y", "update-backup-bios-flag")

    def play(self, *extra):
        """The playbook on the tree: (exit status, the machine's report, Ansible's output)."""
        ssh = os.path.join(self.scratch, "ssh")
        with open(ssh, "w") as out:
            out.write(CHROOT_SSH)
        os.chmod(ssh, 0o755)
        inventory, reports = os.path.join(self.scratch, "inventory"), os.path.join(self.scratch, "reports")
        with open(inventory, "w") as out:
            out.write(f"tree ansible_connection=ssh ansible_ssh_executable={ssh} ansible_ssh_transfer_method=piped "
                      "ansible_user=root ansible_become=false ansible_python_interpreter=/usr/bin/python3\n")
        if not hasattr(self, "environment"):
            self.environment = dict(collection.install(self.scratch), TREE=self.root)
        done = subprocess.run(["ansible-playbook", "-i", inventory, collection.PLAYBOOK, *extra,
                               "-e", f"{self.PACKAGE}={self.package()}", "-e", f"update_backup_bios_flag_report_dir={reports}"],
                              capture_output=True, text=True, env=self.environment)
        with open(os.path.join(reports, "tree.json")) as handle:
            return done.returncode, json.load(handle), done.stdout

    def test_predicts_installs_and_installs_again_what_was_removed(self):
        # Check mode on a machine without the package: the package's own
        # command says what it would do (here: refuse, the tree is no UEFI
        # boot), and nothing is installed or left.
        before = packages.files_in(self.root, BOOKKEEPING)
        status, report, output = self.play("--check")
        self.assertEqual((report["verdict"], report["changed"]), ("refused", True), output)
        self.assertIn("not booted through UEFI", report["reason"])
        self.assertFalse(self.installed())
        self.assertEqual({f for f in packages.files_in(self.root, BOOKKEEPING) - before if not f.startswith("root/.ansible")}, set())

        # Installed, then refused by the installed command.
        for run in ("first", "after a removal"):
            with self.subTest(run=run):
                status, report, output = self.play()
                self.assertNotEqual(status, 0, output)
                self.assertEqual((report["verdict"], report["changed"]), ("refused", True), report)
                self.assertIn("not booted through UEFI", report["reason"])
                self.assertTrue(self.installed(), output)
                self.assertFalse(os.path.exists(os.path.join(self.root, "opt", "update-backup-bios-flag")))
                done = self.remove() if run == "first" else None
                self.assertTrue(done is None or done.returncode == 0, done and done.stderr)

        # At its version already: nothing to install, and check mode uses it.
        status, report, output = self.play()
        self.assertEqual(report["changed"], False, output)
        status, report, output = self.play("--check")
        self.assertEqual(report["changed"], False, output)


# Stands in for dnf in a Debian tree made to look like an RPM-based machine:
# `dnf install -y FILE` through the tree's rpm.
DNF = """#!/bin/sh
[ "$1 $2" = "install -y" ] || exit 2
exec rpm -U --force-debian "$3"     # Debian's rpm installs only when told it is meant
"""


class RoleRpm(Role):
    """The role given the RPM, on a tree without apt-get where dnf stands for
    the machine's package manager: no RPM-based machine is to be had here."""

    INCLUDE = INCLUDE + RPM_INCLUDE
    PACKAGE = "update_backup_bios_flag_rpm"

    def setUp(self):
        super().setUp()
        os.remove(os.path.join(self.root, "usr", "bin", "apt-get"))
        with open(os.path.join(self.root, "usr", "bin", "dnf"), "w") as out:
            out.write(DNF)
        os.chmod(os.path.join(self.root, "usr", "bin", "dnf"), 0o755)

    def package(self):
        return settings.rpm()

    def installed(self):
        return self.chroot("rpm", "-q", "update-backup-bios-flag").returncode == 0

    def remove(self):
        return self.chroot("rpm", "-e", "update-backup-bios-flag")


def sha256_of(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


class Reproducible(unittest.TestCase):
    def test_a_clean_tree_elsewhere_builds_the_same_package(self):
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "another", "tree")
            listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True).stdout
            for name in filter(None, listed.decode().split("\0")):
                os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
                shutil.copy2(os.path.join(SOURCE, name), os.path.join(tree, name))
            # The release's date, as `make deb` takes it from the last commit.
            epoch = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], capture_output=True, text=True,
                                   check=True).stdout.strip()
            subprocess.run(["make", "-C", tree, "deb"], check=True, capture_output=True,
                           env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
            built = os.path.join(tree, "build", "deb", os.path.basename(settings.deb()))
            self.assertEqual(sha256_of(built), sha256_of(settings.deb()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
