#!/usr/bin/env python3
"""The command's manual, from the one text that also gives --help: a manual
page in section 8, or a C++ header holding the text and the one-line usage.

    ManualPage.py man MANUAL OUT       (troff, man(7) macros)
    ManualPage.py header MANUAL OUT

The text: section names alone on a line in capitals; paragraphs indented by
two spaces; in VERBS, OPTIONS and FILES, a term indented by two spaces and
its description by four.
"""

import datetime
import os
import sys

TERM_SECTIONS = {"VERBS", "OPTIONS", "FILES"}
PROGRAM = "update-backup-bios-flag"


def sections(text):
    """[(name, [lines])] in order."""
    found = []
    for line in text.splitlines():
        if line and not line.startswith(" "):
            found.append((line, []))
        elif found:
            found[-1][1].append(line)
    return found


def roff(text):
    """Text as troff reads it literally: backslashes and hyphens escaped, no line starting with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def man(text, date):
    out = [f'.TH {PROGRAM.upper()} 8 "{date}" "{PROGRAM}" "System Administration"']
    for name, lines in sections(text):
        out.append(f".SH {name}")
        for line in lines:
            if not line.strip():
                continue
            if name == "SYNOPSIS":
                out += ([".nf"] if out[-1] == f".SH {name}" else []) + [roff(line.strip())]
            elif name in TERM_SECTIONS and line.startswith("    "):
                out.append(roff(line.strip()))
            elif name in TERM_SECTIONS:
                out += [".TP", ".B " + roff(line.strip())]
            else:
                out += [".PP", roff(line.strip())] if out[-1] != f".SH {name}" else [roff(line.strip())]
        if name == "SYNOPSIS":
            out.append(".fi")
    return "\n".join(out) + "\n"


def header(text):
    synopsis = dict(sections(text))["SYNOPSIS"]
    verbs = [line.strip().replace(f"{PROGRAM} [--json] ", "") for line in synopsis if line.strip()]
    usage = f"usage: {PROGRAM} [--json] " + " | ".join(verbs)
    help_text = "".join(f"{line}\n" for line in text.splitlines())
    return ("// Generated from Fleet/Command/Manual.txt by Tools/ManualPage.py: edit that file.\n"
            "#ifndef FLEET_MANUAL_H_\n#define FLEET_MANUAL_H_\n\n"
            f"constexpr const char  *MANUAL_USAGE = {cpp_string(usage)};\n"
            f"constexpr const char  *MANUAL_TEXT = {cpp_string(help_text)};\n\n#endif\n")


def cpp_string(text):
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n\"\n  \"")
    return f'\n  "{escaped}"'


def main():
    kind, source, target = sys.argv[1:4]
    with open(source) as handle:
        text = handle.read()
    # The page's date: the release's (SOURCE_DATE_EPOCH), so that builds are reproducible.
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", os.stat(source).st_mtime))
    date = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%d")
    output = man(text, date) if kind == "man" else header(text)
    with open(target + ".new", "w") as out:
        out.write(output)
    os.replace(target + ".new", target)


if __name__ == "__main__":
    main()
