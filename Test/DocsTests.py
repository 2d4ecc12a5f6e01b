#!/usr/bin/env python3
"""What the documents state, held to what the code and the contract say:
the facts an operator reads in the README (the register, the flag, the
lines the tool and the launcher print, the variables), the Linux command's
manual against the verbs and options its table takes, no stale byte or name
anywhere an operator reads (the README, the manual and --help, the package's
and the collection's descriptions, the command's own messages), and the
files the maintainer's guide names. A change that leaves one of them behind
fails here, in a second, rather than on a board."""

import glob
import os
import re
import unittest

import contract

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLLECTION = "Fleet/ansible_collections/firmware_tools/update_backup_bios_flag"
# Everything an operator reads that states the contract's facts, and the
# packages' lists of the images.
STATING_TEXTS = ["README.md", "MAINTAINING.md", "Fleet/Command/Manual.txt", "debian/control", "debian/rules",
                 f"{COLLECTION}/README.md", f"{COLLECTION}/galaxy.yml", f"{COLLECTION}/roles/update_backup_bios_flag/meta/main.yml",
                 f"{COLLECTION}/roles/update_backup_bios_flag/vars/main.yml", "rpm/update-backup-bios-flag.spec"]
# Bytes the texts may name beside the contract's: CMOS's first byte after the
# clock (0x0E) and the checksummed range (0x2E, 0x2F), the last lower-bank
# byte (0x7F), the upper bank's checksum (0xFE, 0xFF), the root complex base's
# offset in config space (0xF0), a byte as found before (0x00), and the
# Security Violation status as shim prints it (0x1A).
OTHER_BYTES = {0x00, 0x0E, 0x1A, 0x2E, 0x2F, 0x7F, 0xF0, 0xFE, 0xFF}


def read(relative):
    with open(os.path.join(SOURCE, relative), encoding="utf-8") as handle:
        return handle.read()


def launcher_lines():
    """The contract's launcher lines, by name."""
    return {name: value for name, value in vars(contract).items() if name.startswith("LAUNCHER_") and name != "LAUNCHER_IMAGE"}


class Readme(unittest.TestCase):
    def setUp(self):
        self.text = read("README.md")

    def test_states_the_contracts_facts(self):
        facts = {
            "the control register": f"0x{contract.CONTROL_REGISTER:08X}",
            "the root complex base the Linux command checks": f"0x{contract.ROOT_COMPLEX_BASE:08X}",
            "the flag's location": f"0x{contract.FLAG_INDEX:02X}",
            "the flag's value": f"0x{contract.FLAG_VALUE:02X}",
            "the success line": contract.SUCCESS_LINE,
            "the result variable": contract.RESULT_VARIABLE,
            "the armed variable": contract.ARMED_VARIABLE,
            "the vendor GUID": contract.VENDOR_GUID,
        }
        for fact, text in facts.items():
            with self.subTest(fact=fact):
                self.assertTrue(text in self.text, f"the README does not say {text!r}")

    def test_the_launcher_table_shows_every_line(self):
        for name, line in launcher_lines().items():
            with self.subTest(line=name):
                shown = f'"{line.removeprefix("Launcher: ")}"'
                self.assertTrue(shown in self.text, f"the README's launcher table lacks {shown}")


def command_table():
    """{verb: the options it takes, as typed} from the command's verb and option tables."""
    source = read("Fleet/Command/Command.cpp")
    options = dict((bit, f"--{name}") for name, bit in re.findall(r'\{ "([a-z-]+)",\s+\w+,\s+nullptr, (OPTION_\w+) \}', source))
    verbs = {}
    for name, takes in re.findall(r'\{ "([a-z]+)",\s+([\w |]+), \w+Verb \}', source):
        verbs[name] = {options[bit] for bit in re.findall(r"OPTION_\w+", takes)}
    return verbs, set(options.values())


class Manual(unittest.TestCase):
    def test_lists_exactly_the_verbs_and_options_the_table_takes(self):
        manual = read("Fleet/Command/Manual.txt")
        listed = set()
        for section in ("VERBS", "OPTIONS"):
            body = re.search(rf"^{section}\n(.*?)(?=^\S)", manual, re.M | re.S).group(1)
            listed |= set(re.findall(r"^  (\S+)", body, re.M))
        verbs, options = command_table()
        self.assertTrue(verbs)
        self.assertEqual(listed, set(verbs) | options)

    def test_each_verbs_synopsis_has_exactly_its_options(self):
        synopsis = re.search(r"^SYNOPSIS\n(.*?)(?=^\S)", read("Fleet/Command/Manual.txt"), re.M | re.S).group(1)
        shown = {verb: set(re.findall(r"\[(--[a-z-]+)", rest)) - {"--json"}
                 for verb, rest in re.findall(r"update-backup-bios-flag \[--json\] (\w+)(.*)", synopsis)}
        self.assertEqual(shown, command_table()[0])

    def test_names_the_variables_the_command_keeps(self):
        manual = read("Fleet/Command/Manual.txt")
        for name in (contract.RESULT_VARIABLE, contract.ARMED_VARIABLE):
            with self.subTest(variable=name):
                self.assertTrue(f"{name}-{contract.VENDOR_GUID}" in manual, f"the manual's FILES lack {name}")


def string_literals(path):
    return " ".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', read(path)))


class NothingStale(unittest.TestCase):
    """A fact changed in the contract leaves no old copy behind: each byte and
    each name that the texts and the command's messages state is one the
    contract (or the tree) has now."""

    def texts(self):
        found = {path: read(path) for path in STATING_TEXTS}
        for path in sorted(glob.glob(os.path.join(SOURCE, "Fleet/Command/*.cpp"))):
            found[os.path.relpath(path, SOURCE)] = string_literals(os.path.relpath(path, SOURCE))
        return found

    def test_every_byte_stated_is_the_contracts(self):
        allowed = OTHER_BYTES | {contract.FLAG_INDEX, contract.FLAG_VALUE, contract.RTC_INDEX_PORT, contract.RTC_DATA_PORT,
                                 contract.NMI_MASK_BIT, contract.ALTERNATE_ACCESS}
        for path, text in self.texts().items():
            with self.subTest(path=path):
                stale = sorted({b for b in re.findall(r"\b0x([0-9A-Fa-f]{2})\b", text) if int(b, 16) not in allowed})
                self.assertEqual(stale, [], f"{path} states bytes the contract does not have")

    def test_every_name_stated_is_the_contracts_or_the_trees(self):
        stems = [os.path.splitext(name)[0] for name in (contract.TOOL_IMAGE, contract.LAUNCHER_IMAGE)]
        allowed = {contract.RESULT_VARIABLE, contract.ARMED_VARIABLE, contract.TOOL_IMAGE, contract.LAUNCHER_IMAGE,
                   os.path.basename(contract.ESP_FOLDER), *stems, *(f"{stem}.signed.efi" for stem in stems), f"{stems[0]}.img",
                   f"{stems[0]}-shim.img", f"{stems[0]}.cer"}                  # the shim stick and its certificate
        for folder, _, names in os.walk(SOURCE):
            if not os.path.relpath(folder, SOURCE).startswith(("build", ".git")):
                allowed |= set(names)
        for path in glob.glob(os.path.join(SOURCE, "*", "*.cpp")):
            allowed |= set(re.findall(r"^(\w+) \(", read(os.path.relpath(path, SOURCE)), re.M))     # functions
        for path, text in self.texts().items():
            with self.subTest(path=path):
                stale = sorted(set(re.findall(r"UpdateBackupBiosFlag[\w.]*\w", text)) - allowed)
                self.assertEqual(stale, [], f"{path} names what neither the contract nor the tree has")

    def test_the_label_given_by_hand_is_the_entrys(self):
        labels = re.findall(r'--label "([^"]+)"', read("README.md"))
        self.assertTrue(labels)
        self.assertEqual(set(labels), {contract.BOOT_LABEL})


class MaintainersGuide(unittest.TestCase):
    def test_names_only_files_that_exist(self):
        named = set(re.findall(r"`((?:[A-Za-z.]+/)+[\w.-]+\.\w+)`", read("MAINTAINING.md")))
        self.assertTrue(named)
        missing = sorted(path for path in named if not os.path.exists(os.path.join(SOURCE, path)))
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
