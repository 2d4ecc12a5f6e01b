"""The Ansible collection as an operator gets it: built with ansible-galaxy,
installed offline from its tarball into a scratch folder, and its playbook
run by its fully qualified name."""

import os
import re
import subprocess

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COLLECTION = os.path.join(SOURCE, "Fleet", "ansible_collections", "firmware_tools", "update_backup_bios_flag")
PLAYBOOK = "firmware_tools.update_backup_bios_flag.update_backup_bios_flag"


def supports(version):
    """Whether the collection's meta/runtime.yml declares ansible-core VERSION."""
    with open(os.path.join(COLLECTION, "meta", "runtime.yml"), encoding="utf-8") as handle:
        declared = re.search(r'requires_ansible:\s*"([^"]+)"', handle.read()).group(1)
    number = tuple(int(part) for part in version.split("."))
    for condition in declared.split(","):
        operator, bound = re.fullmatch(r"\s*([<>=!]=?)\s*([0-9.]+)\s*", condition).groups()
        limit = tuple(int(part) for part in bound.split("."))
        if not {">=": number >= limit, ">": number > limit, "<": number < limit, "<=": number <= limit,
                "==": number == limit, "!=": number != limit}[operator]:
            return False
    return True


def install(scratch):
    """Builds and installs the collection under SCRATCH; returns the
    environment ansible-playbook runs it in (its state kept there too)."""
    home, collections = os.path.join(scratch, "ansible"), os.path.join(scratch, "collections")
    built = os.path.join(scratch, "collection-tarball")
    subprocess.run(["ansible-galaxy", "collection", "build", "--output-path", built, COLLECTION],
                   check=True, capture_output=True)
    tarball = os.path.join(built, os.listdir(built)[0])
    environment = dict(os.environ, ANSIBLE_HOME=home, ANSIBLE_COLLECTIONS_PATH=collections,
                       ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"), ANSIBLE_PIPELINING="1", ANSIBLE_NOCOLOR="1",
                       ANSIBLE_RETRY_FILES_ENABLED="0")
    subprocess.run(["ansible-galaxy", "collection", "install", "--offline", "-p", collections, tarball],
                   check=True, capture_output=True, env=environment)
    return environment
