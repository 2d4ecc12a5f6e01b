#!/usr/bin/env python3
"""The command's RPM from the files the build made, with Debian's rpm tools:

    BuildRpm.py OUTPUT COMMAND TOOL LAUNCHER MANUAL

puts update-backup-bios-flag-VERSION-1.x86_64.rpm in OUTPUT and prints its
path. The same inputs and SOURCE_DATE_EPOCH give the same bytes: the build
time is SOURCE_DATE_EPOCH, every file's time is clamped to it, and the build
host is not this machine's name.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SPEC = os.path.join(SOURCE, "rpm", "update-backup-bios-flag.spec")


def build(output, command, tool, launcher, manual):
    os.makedirs(output, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        staged = os.path.join(work, "staged")
        os.makedirs(staged)
        for path, name in ((command, "update-backup-bios-flag"), (tool, "UpdateBackupBiosFlag.efi"),
                           (launcher, "UpdateBackupBiosFlagLauncher.efi"), (manual, "update-backup-bios-flag.8"),
                           (os.path.join(SOURCE, "README.md"), "README.md"),
                           (os.path.join(SOURCE, "debian", "copyright"), "copyright")):
            shutil.copyfile(path, os.path.join(staged, name))
        environment = dict(os.environ, SOURCE_DATE_EPOCH=os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
        defines = {"_topdir": os.path.join(work, "top"), "_rpmdir": work, "_build_name_fmt": "%%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm",
                   "staged": staged, "_buildhost": "reproducible", "use_source_date_epoch_as_buildtime": "1",
                   "clamp_mtime_to_source_date_epoch": "1", "_dbpath": os.path.join(work, "db")}
        arguments = [argument for name, value in defines.items() for argument in ("--define", f"{name} {value}")]
        done = subprocess.run(["rpmbuild", "--quiet", "-bb", *arguments, SPEC], capture_output=True, text=True, env=environment)
        built = [name for name in os.listdir(work) if name.endswith(".rpm")]
        if done.returncode != 0 or len(built) != 1:
            sys.exit(f"rpmbuild failed:\n{done.stdout}{done.stderr}")
        shutil.copyfile(os.path.join(work, built[0]), os.path.join(output, built[0]))
        return os.path.join(output, built[0])


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    print(build(*sys.argv[1:]))
