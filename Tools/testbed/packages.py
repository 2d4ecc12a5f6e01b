"""What the command's packages install, the .deb and the .rpm alike (each
adds only what is its distribution's own), and the RPM's build."""

import os
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FILES = {
    "usr/sbin/update-backup-bios-flag",
    "usr/lib/update-backup-bios-flag/UpdateBackupBiosFlag.efi",
    "usr/lib/update-backup-bios-flag/UpdateBackupBiosFlagLauncher.efi",
    "usr/share/man/man8/update-backup-bios-flag.8.gz",
    "usr/share/doc/update-backup-bios-flag/README.md.gz",
    "usr/share/doc/update-backup-bios-flag/copyright",
}
DEBIAN_ONLY = {
    "usr/share/doc/update-backup-bios-flag/changelog.gz",
    "usr/share/lintian/overrides/update-backup-bios-flag",
}


def files_in(root, bookkeeping):
    """The files under root (relative paths) but those under the bookkeeping
    folders, which the package managers keep for themselves."""
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), root)
            if not path.startswith(bookkeeping):
                found.add(path)
    return found


def build_rpm(output, command, tool, launcher, manual, source_date_epoch):
    """Tools/BuildRpm.py into output; the package's path."""
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "Tools", "BuildRpm.py"), output, command, tool, launcher, manual],
                          capture_output=True, text=True, env=dict(os.environ, SOURCE_DATE_EPOCH=str(source_date_epoch)))
    if done.returncode != 0:
        raise RuntimeError(done.stdout + done.stderr)
    return done.stdout.strip()


def version_of_debian_changelog():
    with open(os.path.join(SOURCE, "debian", "changelog"), encoding="utf-8") as handle:
        first = handle.readline()
    return first[first.index("(") + 1:first.index(")")]
