#!/usr/bin/env python3
"""The command's RPM, for RPM-based fleets, built here with Debian's rpm tools
from the files the build made: the same bytes twice, nothing for rpmlint to
find (rpm/rpmlint.toml says why each finding that stays is right), the same
files as the .deb, needing no library, installed into an empty tree with
`rpm --root`, run there, and removed without a trace. No RPM-based machine is
to be had here: the tree stands in for one.

Settings from the environment (testbed.settings): FLEET_COMMAND, UEFI_IMAGE,
UEFI_LAUNCHER, UEFI_HOST_BUILD (whose manual page it packs).
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from testbed import packages, settings

NAME = "update-backup-bios-flag"
# Where rpm keeps its database in the tree (Debian's rpm would use the
# user's home), and what it keeps for itself; anything else is the package's.
RPM = ["rpm", "--dbpath", "/var/lib/rpm"]
BOOKKEEPING = ("var/lib/rpm", "var/tmp")


class Rpm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        inputs = (settings.command(), settings.image(), settings.launcher(),
                  os.path.join(settings.host_build(), "Fleet", "Command", "Manual", f"{NAME}.8"))
        cls.package = packages.build_rpm(os.path.join(cls.scratch, "first"), *inputs, source_date_epoch=1765800000)
        cls.again = packages.build_rpm(os.path.join(cls.scratch, "second"), *inputs, source_date_epoch=1765800000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def query(self, *arguments):
        return subprocess.run(["rpm", "-qp", *arguments, self.package], capture_output=True, text=True, check=True).stdout

    def test_the_same_bytes_twice_nothing_for_rpmlint_and_debians_version(self):
        with open(self.package, "rb") as first, open(self.again, "rb") as second:
            self.assertEqual(first.read(), second.read(), "two builds of the same files differ")
        lint = subprocess.run(["rpmlint", "-c", os.path.join(packages.SOURCE, "rpm", "rpmlint.toml"), self.package],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        self.assertIn("0 errors, 0 warnings", lint.stdout)
        self.assertEqual(self.query("--queryformat", "%{VERSION}"), packages.version_of_debian_changelog())

    def test_installs_into_an_empty_tree_runs_there_and_goes_without_a_trace(self):
        # It needs no library: nothing but rpm's own features.
        self.assertEqual([r for r in self.query("--requires").splitlines() if not r.startswith("rpmlib(")], [])
        root = os.path.join(self.scratch, "tree")
        subprocess.run([*RPM, "--root", root, "--initdb"], check=True)
        done = subprocess.run([*RPM, "--root", root, "-i", self.package], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(packages.files_in(root, BOOKKEEPING), packages.FILES)
        self.assertEqual(os.stat(os.path.join(root, "usr/sbin", NAME)).st_mode & 0o777, 0o755)
        for image in ("UpdateBackupBiosFlag.efi", "UpdateBackupBiosFlagLauncher.efi"):
            self.assertEqual(os.stat(os.path.join(root, "usr/lib", NAME, image)).st_mode & 0o777, 0o644)

        # The tree has no C library, no shell, no /sys: the command runs
        # there all the same, and says this is not a UEFI boot.
        start = ["chroot", root, f"/usr/sbin/{NAME}"] if os.geteuid() == 0 else [os.path.join(root, "usr/sbin", NAME)]
        done = subprocess.run([*start, "--json", "status"], capture_output=True, text=True)
        self.assertEqual((done.returncode, json.loads(done.stdout)["exit"]), (2, 2), done.stdout + done.stderr)

        done = subprocess.run([*RPM, "--root", root, "-e", NAME], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(packages.files_in(root, BOOKKEEPING), set(), "the package left files behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)
