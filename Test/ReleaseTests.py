#!/usr/bin/env python3
"""Release properties: byte-identical builds from clean trees, and Secure
Boot signing with a key made for the test and thrown away after it."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from testbed import keys, settings

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OUTPUTS = ("UpdateBackupBiosFlag.efi", "UpdateBackupBiosFlagLauncher.efi", "UpdateBackupBiosFlag.img")


def sha256_of(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def copy_clean_tree(destination):
    """The tracked files only, as a fresh clone would have them."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), target)


class ReproducibleBuild(unittest.TestCase):
    def test_a_clean_tree_elsewhere_builds_the_images_this_build_made(self):
        # The build the tests run on is one of the two: a clean copy of the
        # tree at another path and depth builds again, with the same date.
        epoch = subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], capture_output=True, text=True,
                               check=True).stdout.strip()
        built = os.path.dirname(settings.image())
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "second", "tree")
            copy_clean_tree(tree)
            subprocess.run(["make", "-C", tree, "image", "usb"], check=True, capture_output=True,
                           env=dict(os.environ, SOURCE_DATE_EPOCH=os.environ.get("SOURCE_DATE_EPOCH", epoch)))
            digests = [{name: sha256_of(os.path.join(folder, name)) for name in OUTPUTS}
                       for folder in (built, os.path.join(tree, "build"))]
        for name in OUTPUTS:
            print(f"{name}: {digests[0][name]} / {digests[1][name]}")
        self.assertEqual(digests[0], digests[1])


class Signing(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        os.chmod(self.scratch, 0o700)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def make_key(self, name):
        return keys.throwaway(self.scratch, name, subject=f"/CN=UpdateBackupBiosFlag test {name}/")

    def test_signs_and_verifies_without_showing_the_key(self):
        key, cert = self.make_key("db")
        signed = os.path.join(self.scratch, "signed.efi")

        result = subprocess.run([keys.SIGN_SCRIPT, key, cert, settings.image(), signed],
                                capture_output=True, text=True, check=True)

        subprocess.run(["sbverify", "--cert", cert, signed], check=True, capture_output=True)
        with open(key) as handle:
            key_lines = [line for line in handle.read().splitlines() if line and not line.startswith("-----")]
        shown = result.stdout + result.stderr
        self.assertNotIn("PRIVATE KEY", shown)
        self.assertFalse(any(line in shown for line in key_lines), "key material printed")
        self.assertIn(sha256_of(signed), result.stdout)

    def test_signature_does_not_verify_with_another_certificate(self):
        key, cert = self.make_key("db")
        _, other = self.make_key("other")
        signed = os.path.join(self.scratch, "signed.efi")
        subprocess.run([keys.SIGN_SCRIPT, key, cert, settings.image(), signed],
                       check=True, capture_output=True)

        mismatch = subprocess.run(["sbverify", "--cert", other, signed], capture_output=True)
        self.assertNotEqual(mismatch.returncode, 0)

    def test_missing_key_is_refused_before_anything_is_written(self):
        _, cert = self.make_key("db")
        signed = os.path.join(self.scratch, "signed.efi")
        result = subprocess.run([keys.SIGN_SCRIPT, os.path.join(self.scratch, "none.key"),
                                 cert, settings.image(), signed], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(signed))


if __name__ == "__main__":
    unittest.main(verbosity=2)
