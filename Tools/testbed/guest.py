"""The fleet tests' Linux guests, made from Debian packages only: the
packages fetched with `apt-get download` into a cache (FLEET_CACHE) and
unpacked there, then packed into initramfs archives with the built command
and images. Nothing is installed on this machine.

    python3 -m testbed.guest prepare [release] [newest]
        fetches this release's packages and packs the guests' Python, and
        fetches the newest release's packages (both, by default), once

`make test-inputs` runs that beside the builds, so that the guests' tests
start from a filled cache.
"""

import contextlib
import fcntl
import gzip
import lzma
import os
import re
import shutil
import subprocess
import sys

from testbed import settings

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GUEST_FILES = os.path.join(SOURCE, "Test", "Fleet")
# efibootmgr is the oracle the command's boot entries are held to; the
# command itself needs nothing beyond the C library.
PACKAGES = ["busybox-static", "efibootmgr", "libefiboot1", "libefivar1", "libpopt0", "libc6"]
# The newest Debian release's kernel and userland (its libraries took the
# 64-bit time names), fetched with apt lists of their own. Its guest keeps
# this release's Python, which this release's ansible-core drives.
NEWEST_PACKAGES = ["linux-image-amd64", "busybox-static", "efibootmgr", "libefiboot1t64", "libefivar1t64", "libpopt0",
                   "libc6", "dropbear-bin", "libtomcrypt1", "libtommath1", "libgmp10", "zlib1g", "libcrypt1"]
# The oldest release the command is shown on, as a userland its fake-machine
# tests run in: its C library and shell (the command itself needs neither);
# and as a guest that boots its kernel straight into the command (no SSH,
# no Python): efibootmgr is there for the oracle, busybox for the rest.
OLDEST_SUITE, OLDEST_USERLAND = "bullseye", ["libc6", "dash"]
OLDEST_PACKAGES = ["linux-image-amd64", "busybox-static", "efibootmgr", "libefiboot1", "libefivar1", "libpopt0", "libc6"]
# The newest release's ansible-core, which drives that guest: it runs on this
# release's Python and libraries (jinja2, yaml, cryptography, resolvelib).
NEWEST_ANSIBLE = ["ansible-core"]
FETCH_NEWEST = os.path.join(SOURCE, "Tools", "FetchNewestDebian.sh")
MODULES = ["efivarfs", "ahci", "sd_mod", "virtio_pci", "virtio_blk", "virtio_net", "vfat", "nls_cp437", "nls_ascii",
           "nvram"]                                          # /dev/nvram, which set must not use
# The SSH server and the Python that Ansible's modules run on.
SSH_PACKAGES = ["dropbear-bin", "libtomcrypt1", "libgmp10", "libtommath1", "zlib1g", "libcrypt1",
                "python3.11-minimal", "libpython3.11-minimal", "libpython3.11-stdlib", "libexpat1"]
# What a Secure Boot guest has besides: mokutil, as an operator imports a
# key with it.
MOKUTIL_PACKAGES = ["mokutil", "libkeyutils1", "libssl3", "libcrypt1"]
PYTHON = "usr/bin/python3.11"
PYTHON_LIBRARY = "usr/lib/python3.11"
PYTHON_UNUSED = {"idlelib", "tkinter", "turtledemo", "ensurepip", "lib2to3", "pydoc_data", "config-3.11-x86_64-linux-gnu",
                 "test", "asyncio", "unittest", "xmlrpc", "wsgiref", "venv"}

def kernel_package():
    """The versioned kernel package that linux-image-amd64 stands for."""
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
    match = re.search(r"Depends: (linux-image-[0-9][^\s]*)", depends)
    if match is None:
        raise RuntimeError("apt-cache does not know linux-image-amd64 (make fleet-packages updates apt's lists)")
    return match.group(1)


def download(packages):
    """Fetches the packages into the cache once; returns the unpacked tree."""
    debs, root = os.path.join(settings.fleet_cache(), "debs"), os.path.join(settings.fleet_cache(), "root")
    os.makedirs(debs, exist_ok=True)
    missing = [name for name in packages if not any(f.startswith(name + "_") for f in os.listdir(debs))]
    if missing:
        subprocess.run(["apt-get", "download", *missing], cwd=debs, check=True, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    if not os.path.isdir(root):
        for deb in sorted(os.listdir(debs)):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), root], check=True)
    return root


def download_newest(packages, name="newest", suite=None):
    """Fetches the newest Debian release's packages (or SUITE's, with the
    lists that suite's folders share) into the cache's folder NAME once;
    returns the unpacked tree."""
    folder = os.path.abspath(os.path.join(settings.fleet_cache(), name))
    environment = dict(os.environ)
    if suite is not None:
        environment.update(NEWEST_DEBIAN_SUITE=suite,
                           NEWEST_DEBIAN_APT=os.path.abspath(os.path.join(settings.fleet_cache(), suite, "apt")))
    subprocess.run([FETCH_NEWEST, folder, *packages], check=True, capture_output=True, env=environment)
    return os.path.join(folder, "root")


def oldest_userland():
    """Debian 11's C library and shell, unpacked into a tree that a chroot
    can start /bin/sh in; fetched once, with apt lists of its own."""
    root = download_newest(OLDEST_USERLAND, OLDEST_SUITE, OLDEST_SUITE)
    if not os.path.lexists(os.path.join(root, "bin", "sh")):
        os.symlink("dash", os.path.join(root, "bin", "sh"))
    return root


def newest_ansible():
    """The newest release's ansible-playbook, as a command and the
    environment it needs: run by this release's Python, its modules first."""
    root = download_newest(NEWEST_ANSIBLE, "newest-ansible")
    modules = os.path.join(root, "usr", "lib", "python3", "dist-packages")
    return ["/usr/bin/python3", os.path.join(root, "usr", "bin", "ansible-playbook")], {"PYTHONPATH": modules}


def unpacked(root, *paths):
    """A file of the unpacked packages, at the first of PATHS the release put
    it (under /usr or not)."""
    for path in paths:
        for candidate in (path, os.path.join("usr", path)):
            if os.path.exists(os.path.join(root, candidate)):
                return os.path.join(root, candidate)
    raise FileNotFoundError(f"{paths} are in none of the unpacked packages")


def module_bytes(path):
    """A kernel module's contents, signature included, whether shipped plain or xz-compressed."""
    with open(path, "rb") as module:
        data = module.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def module_dependencies(path):
    """The modules a kernel module names in its .modinfo section."""
    match = re.search(rb"depends=([^\0]*)\0", module_bytes(path))
    return [name for name in (match.group(1).decode().split(",") if match else []) if name]


def modules_in_load_order(root, names):
    """{path inside the guest: path here} of the modules and what they need, each after its
    dependencies; a module the kernel has built in is left out."""
    base = unpacked(root, "lib/modules")
    by_name, builtin = {}, set()
    for folder, _, files in os.walk(base):
        for file in files:
            if file.endswith((".ko", ".ko.xz")):
                by_name[file.split(".ko")[0].replace("-", "_")] = os.path.join(folder, file)
            elif file == "modules.builtin":
                with open(os.path.join(folder, file)) as listing:
                    builtin |= {os.path.basename(line.strip()).split(".ko")[0].replace("-", "_") for line in listing}
    ordered = {}

    def visit(name):
        name = name.replace("-", "_")
        if name in builtin and name not in by_name:
            return
        path = by_name[name]
        inside = os.path.relpath(path, base).split(".ko")[0] + ".ko"
        if inside in ordered:
            return
        for dependency in module_dependencies(path):
            visit(dependency)
        ordered[inside] = path

    for name in names:
        visit(name)
    return ordered


def cpio(entries):
    """An uncompressed newc archive of (path, mode, data) entries."""
    out = bytearray()
    for number, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        name = path.encode() + b"\0"
        fields = [number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
        out += b"070701" + b"".join(b"%08X" % value for value in fields) + name
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def library(roots, name):
    """A shared library from the first of the unpacked trees that has it."""
    for root in [roots] if isinstance(roots, str) else roots:
        for folder in ("lib", "usr/lib"):
            path = os.path.join(root, folder, "x86_64-linux-gnu", name)
            if os.path.exists(path):
                return os.path.realpath(path)
    raise FileNotFoundError(f"{name} is in none of the unpacked packages")


def needed(path):
    dynamic = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"NEEDED\s+(\S+)", dynamic)


class Archive:
    """The entries of one initramfs archive: files, their folders, and the
    shared libraries the programs in it need (each once, from the first of
    the unpacked trees that has it)."""

    def __init__(self, roots, libraries=None):
        self.roots, self.directories, self.files = roots, set(), []
        self.libraries = set() if libraries is None else libraries

    def add(self, path, data, mode=0o100644):
        parts = path.split("/")
        for depth in range(1, len(parts)):
            self.directories.add("/".join(parts[:depth]))
        self.files.append((path, mode, data))

    def add_file(self, path, local, mode=0o100755):
        with open(local, "rb") as handle:
            self.add(path, handle.read(), mode)

    def add_program(self, path, local):
        """A program from the unpacked packages, with its libraries and theirs."""
        self.add_file(path, local)
        self.add_libraries_of(local)

    def add_libraries_of(self, local):
        """The libraries a program elsewhere (in another archive) needs, and theirs."""
        wanted = needed(local)
        while wanted:
            name = wanted.pop()
            if name not in self.libraries:
                self.libraries.add(name)
                self.add_file(f"lib/x86_64-linux-gnu/{name}", library(self.roots, name))
                wanted += needed(library(self.roots, name))

    def add_tree(self, root, folder, skip=(), keep=lambda name: True):
        for directory, subfolders, names in os.walk(os.path.join(root, folder)):
            subfolders[:] = [name for name in subfolders if name not in skip]
            for name in filter(keep, names):
                local = os.path.join(directory, name)
                self.add_file(os.path.relpath(local, root), local, 0o100644)

    def compressed(self):
        entries = [(folder, 0o040755, b"") for folder in sorted(self.directories)] + self.files
        # gzip's own default level: a ninth of level 9's time, 1% larger.
        return gzip.compress(cpio(entries), compresslevel=6, mtime=0)


def python_archive(root):
    """The guests' Python (this release's) as a compressed archive of its
    own, made once and shared by both guests: its library compiled here (the
    same Python release) and shipped without the sources, so that no module
    Ansible sends compiles the library again on an emulated processor, and
    the archive is half the size. Its shared libraries are not in it: each
    guest's base archive has them, from that guest's release first. Later
    boots' archives are concatenated after it."""
    cached = os.path.join(root, ".python-alone-initramfs.gz")
    if not os.path.exists(cached):
        library_root = os.path.join(root, PYTHON_LIBRARY)
        subprocess.run([sys.executable, "-m", "compileall", "-q", "-b", "-j", "0", "-d", "/" + PYTHON_LIBRARY,
                        "-x", "/(" + "|".join(sorted(PYTHON_UNUSED)) + ")/", library_root], check=True)
        python = Archive([root])
        python.add_file(PYTHON, os.path.join(root, PYTHON))
        python.add_tree(root, PYTHON_LIBRARY, skip=PYTHON_UNUSED | {"__pycache__"},
                        keep=lambda name: not name.endswith(".py"))
        with open(cached + ".new", "wb") as out:
            out.write(python.compressed())
        os.replace(cached + ".new", cached)
    with open(cached, "rb") as handle:
        return handle.read()


def base_archive(root, roots, images=None):
    """The archive every boot of a guest loads: Test/Fleet/init, busybox,
    efibootmgr, the kernel's modules, the built command and images (or
    IMAGES, the tool's and the launcher's files: signed ones, say)."""
    base = Archive(roots)
    base.add_file("init", os.path.join(GUEST_FILES, "init"))
    base.add_file("bin/busybox", unpacked(root, "bin/busybox"))
    base.add_program("bin/efibootmgr", unpacked(root, "sbin/efibootmgr", "bin/efibootmgr"))
    base.add_file("lib64/ld-linux-x86-64.so.2", library(root, "ld-linux-x86-64.so.2"))
    modules = modules_in_load_order(root, MODULES)
    for inside, local in modules.items():
        base.add(f"lib/modules/{inside}", module_bytes(local))
    base.add("etc/modules", "\n".join(modules).encode() + b"\n")
    base.add_file("opt/fleet/update-backup-bios-flag", settings.command())
    tool, launcher = images or (settings.image(), settings.launcher())
    base.add_file("opt/fleet/UpdateBackupBiosFlag.efi", tool, 0o100644)
    base.add_file("opt/fleet/UpdateBackupBiosFlagLauncher.efi", launcher, 0o100644)
    for folder in ("proc", "sys", "dev", "boot", "tmp"):
        base.directories.add(folder)
    return base


def kernel_of(root):
    boot = os.path.join(root, "boot")
    with open(next(os.path.join(boot, f) for f in os.listdir(boot) if f.startswith("vmlinuz-")), "rb") as handle:
        return handle.read()


def oldest_guest_root():
    """Debian 11's kernel and the guest's userland, unpacked; fetched once."""
    return download_newest(OLDEST_PACKAGES, f"{OLDEST_SUITE}-guest", OLDEST_SUITE)


def build_oldest_guest():
    """Debian 11's kernel and an initramfs of its userland: (kernel, initrd),
    for QEMU's direct kernel boot."""
    with cache_lock(OLDEST_SUITE):
        root = oldest_guest_root()
    return kernel_of(root), base_archive(root, [root]).compressed()


def build_guest(client_key, newest=False, images=None, mokutil=False):
    """The kernel, an initramfs that runs Test/Fleet/init, and a second one
    with the SSH server, Python and the keys (the firmware's boots load both,
    the direct kernel boots only the first). Newest: the newest Debian
    release's kernel and userland, with this release's Python. Images: as
    for base_archive. Mokutil: this release's mokutil in the second archive."""
    release = release_root()
    root = download_newest(NEWEST_PACKAGES) if newest else release
    roots = [root, release]
    base = base_archive(root, roots, images)
    base.add_libraries_of(os.path.join(release, PYTHON))
    python = python_archive(release)
    ssh = Archive(roots, set(base.libraries))
    ssh.add_program("usr/sbin/dropbear", unpacked(root, "sbin/dropbear"))
    if mokutil:
        ssh.add_program("usr/bin/mokutil", unpacked(release, "bin/mokutil"))
    ssh.add_file("sbin/shutdown", os.path.join(GUEST_FILES, "shutdown"))
    ssh.add("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    ssh.add("etc/group", b"root:x:0:\n")
    ssh.add("etc/shells", b"/bin/sh\n")
    ssh.add_file("etc/dropbear/host_key", client_key.host_key, 0o100600)
    ssh.add_file("root/.ssh/authorized_keys", client_key.public, 0o100600)
    return kernel_of(root), base.compressed(), python + ssh.compressed()


@contextlib.contextmanager
def cache_lock(name=""):
    """A part of the package cache to this process alone (another guest's
    test may be filling it); waits on the lock, not on time."""
    os.makedirs(settings.fleet_cache(), exist_ok=True)
    with open(os.path.join(settings.fleet_cache(), f".lock{name}"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def release_root():
    """This release's packages, unpacked."""
    return download([kernel_package()] + PACKAGES + SSH_PACKAGES + MOKUTIL_PACKAGES)


def prepare(parts=("release", "newest")):
    """Fills the cache: this release's packages and the packed Python, and
    the newest release's packages."""
    if "newest" in parts:
        with cache_lock("newest"):
            download_newest(NEWEST_PACKAGES)
            newest_ansible()
        with cache_lock(OLDEST_SUITE):
            oldest_userland()
            oldest_guest_root()
    if "release" in parts:
        with cache_lock():
            python_archive(release_root())


if __name__ == "__main__":
    if sys.argv[1:2] != ["prepare"] or not set(sys.argv[2:]) <= {"release", "newest"}:
        sys.exit("usage: python3 -m testbed.guest prepare [release] [newest]")
    prepare(sys.argv[2:] or ("release", "newest"))
