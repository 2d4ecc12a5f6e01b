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
# What dpkg, apt and man-db keep for themselves; anything else left after a
# purge is the package's.
BOOKKEEPING = ("var/lib/dpkg/", "var/lib/apt/", "var/cache/", "var/log/")
# apt, the manual pages, and the Python that Ansible's modules run on.
INCLUDE = ["man-db", "python3"]


def minimal_tree():
    """A tarball of a minimal Debian tree with apt and man-db, made once."""
    folder = os.path.join(settings.fleet_cache(), "minimal-tree")
    tarball = os.path.join(folder, "-".join([SUITE] + INCLUDE) + ".tar")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(tarball):
            # mmdebstrap picks the format by the name: a tarball's ends in .tar.
            partial = os.path.join(folder, f"{SUITE}.partial.tar")
            subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "--include=" + ",".join(INCLUDE), "--mode=root", SUITE,
                            partial], check=True, capture_output=True)
            os.replace(partial, tarball)
    return tarball


def files_in(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), root)
            if not path.startswith(BOOKKEEPING):
                found.add(path)
    return found


class MinimalTree(unittest.TestCase):
    """Each test in a fresh copy of the minimal tree, with the package in its /tmp."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.root = os.path.join(self.scratch, "root")
        os.makedirs(self.root)
        with tarfile.open(minimal_tree()) as tree:
            tree.extractall(self.root, numeric_owner=True)
        shutil.copy(settings.deb(), os.path.join(self.root, "tmp"))

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def chroot(self, *command):
        return subprocess.run(["chroot", self.root, *command], capture_output=True, text=True,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})


class Install(MinimalTree):
    def test_installs_runs_and_purges_without_a_trace(self):
        before = files_in(self.root)
        deb = "/tmp/" + os.path.basename(settings.deb())
        done = self.chroot("apt-get", "install", "-y", "--no-install-recommends", deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        self.assertEqual(files_in(self.root) - before, packages.FILES | packages.DEBIAN_ONLY)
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
        self.assertEqual(files_in(self.root) - before, set(), "the package left files behind")


# ssh as Ansible's ssh connection calls it, into the tree: the command is the
# last argument, its input (a module, a file sent) on stdin.
CHROOT_SSH = """#!/bin/sh
for command; do :; done
exec chroot "$TREE" /bin/sh -c "$command"
"""


class Role(MinimalTree):
    """The role given the package: on a machine that uses apt it installs
    the package and runs the installed command, not a copy of its own."""

    def test_installs_the_package_with_apt_and_runs_the_installed_command(self):
        ssh = os.path.join(self.scratch, "ssh")
        with open(ssh, "w") as out:
            out.write(CHROOT_SSH)
        os.chmod(ssh, 0o755)
        inventory, reports = os.path.join(self.scratch, "inventory"), os.path.join(self.scratch, "reports")
        with open(inventory, "w") as out:
            out.write(f"tree ansible_connection=ssh ansible_ssh_executable={ssh} ansible_ssh_transfer_method=piped "
                      "ansible_user=root ansible_become=false ansible_python_interpreter=/usr/bin/python3\n")
        environment = dict(collection.install(self.scratch), TREE=self.root)
        done = subprocess.run(["ansible-playbook", "-i", inventory, collection.PLAYBOOK,
                               "-e", f"update_backup_bios_flag_deb={settings.deb()}",
                               "-e", f"update_backup_bios_flag_report_dir={reports}"],
                              capture_output=True, text=True, env=environment)
        with open(os.path.join(reports, "tree.json")) as handle:
            report = json.load(handle)
        # Installed, then refused by the installed command: the tree is no UEFI boot.
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertEqual((report["verdict"], report["changed"]), ("refused", True), report)
        self.assertIn("not booted through UEFI", report["reason"])
        status = self.chroot("dpkg-query", "-W", "-f", "${Status}", "update-backup-bios-flag")
        self.assertEqual(status.stdout, "install ok installed", status.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "opt", "update-backup-bios-flag")))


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
