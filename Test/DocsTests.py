#!/usr/bin/env python3
"""What the documents state, held to what the code and the contract say:
the facts an operator reads in the README (the register, the flag, the
lines the tool and the launcher print, the variables), the Linux command's
manual against the options its parser takes, and the files the maintainer's
guide names. A change that leaves one of them behind fails here, in a
second, rather than on a board."""

import os
import re
import unittest

import contract

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(relative):
    with open(os.path.join(SOURCE, relative), encoding="utf-8") as handle:
        return handle.read()


def launcher_lines():
    """The contract's launcher lines, by name."""
    return {name: value for name, value in vars(contract).items() if name.startswith("LAUNCHER_")}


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


class Manual(unittest.TestCase):
    def test_lists_exactly_the_verbs_and_options_the_parser_takes(self):
        manual = read("Fleet/Command/Manual.txt")
        listed = set()
        for section in ("VERBS", "OPTIONS"):
            body = re.search(rf"^{section}\n(.*?)(?=^\S)", manual, re.M | re.S).group(1)
            listed |= set(re.findall(r"^  (\S+)", body, re.M))

        source = read("Fleet/Command/Command.cpp")
        parser = re.search(r"^ParseArguments \(.*?^}", source, re.M | re.S).group(0)
        parsed = set(re.findall(r'Argument == "([^"]+)"', parser)) - {"-h"}
        self.assertEqual(listed, parsed)

    def test_names_the_variables_the_command_keeps(self):
        manual = read("Fleet/Command/Manual.txt")
        for name in (contract.RESULT_VARIABLE, contract.ARMED_VARIABLE):
            with self.subTest(variable=name):
                self.assertTrue(f"{name}-{contract.VENDOR_GUID}" in manual, f"the manual's FILES lack {name}")


class MaintainersGuide(unittest.TestCase):
    def test_names_only_files_that_exist(self):
        named = set(re.findall(r"`((?:[A-Za-z.]+/)+[\w.-]+\.\w+)`", read("MAINTAINING.md")))
        self.assertTrue(named)
        missing = sorted(path for path in named if not os.path.exists(os.path.join(SOURCE, path)))
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
