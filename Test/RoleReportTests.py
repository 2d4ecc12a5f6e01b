#!/usr/bin/env python3
"""The role's reports, written from what the command said, without a
machine: its report tasks run on the controller over what a dry run of arm
printed, as check mode does before a rollout to Secure Boot machines (here:
shim found, the images signed by no key it or the firmware holds)."""

import json
import os
import subprocess
import tempfile
import unittest

from testbed import collection

PLAY = """
- hosts: all
  gather_facts: false
  vars:
    update_backup_bios_flag_path: arm
    update_backup_bios_flag_report_dir: {reports}
    update_backup_bios_flag_dry_run:
      rc: 2
      stdout: '{said}'
  tasks:
    - name: Write the reports as the role does
      ansible.builtin.include_role:
        name: firmware_tools.update_backup_bios_flag.update_backup_bios_flag
        tasks_from: report
"""


class Report(unittest.TestCase):
    def test_each_machine_says_whether_secure_boot_is_on_and_the_images_trusted(self):
        reason = "Secure Boot is on and UpdateBackupBiosFlag.efi is signed by no key in db or MokListRT"
        said = {"verb": "arm", "exit": 2, "changed": False, "reason": reason, "secure_boot": True, "trusted": False,
                "shim": "\\\\EFI\\\\debian\\\\shimx64.efi"}
        with tempfile.TemporaryDirectory() as scratch:
            reports, playbook = os.path.join(scratch, "reports"), os.path.join(scratch, "play.yml")
            with open(playbook, "w") as out:
                out.write(PLAY.format(reports=reports, said=json.dumps(said)))
            # The collection from the tree: what is tested here is not its packing.
            environment = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=os.path.dirname(os.path.dirname(os.path.dirname(
                collection.COLLECTION))), ANSIBLE_HOME=os.path.join(scratch, "ansible"), ANSIBLE_NOCOLOR="1")
            done = subprocess.run(["ansible-playbook", "-i", "machine,", "-c", "local", playbook], capture_output=True,
                                  text=True, env=environment)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(os.path.join(reports, "machine.json")) as handle:
                report = json.load(handle)
            with open(os.path.join(reports, "summary.json")) as handle:
                summary = json.load(handle)
        self.assertEqual((report["run"]["secure_boot"], report["run"]["trusted"]), (True, False), report)
        self.assertEqual([(row["host"], row["secure_boot"], row["trusted"]) for row in summary["hosts"]],
                         [("machine", True, False)])
        self.assertIn("signed by no key", summary["hosts"][0]["reason"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
