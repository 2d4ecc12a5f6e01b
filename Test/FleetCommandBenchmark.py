#!/usr/bin/env python3
"""What each verb of the fleet command costs on the made-up machine of
Test/FleetCommandTests.py: the processes it starts (execve calls after its
own, counted by strace) and its time per run (RUNS runs one after the other
over the machine's tree, through the command's test build, which is the
shipped command's code with another system root). A printed figure, not a
test.

    make bench-command            (RUNS=50 by default)
"""

import os
import re
import shutil
import subprocess
import tempfile

import FleetCommandTests as fleet

RUNS = int(os.environ.get("RUNS", "50"))
VERBS = [("status", []), ("set", []), ("arm", []), ("arm", ["--reboot"]), ("disarm", [])]


def main():
    scratch = tempfile.mkdtemp()
    try:
        images = os.path.join(scratch, "images")
        os.makedirs(images)
        for name in fleet.IMAGE_NAMES:
            fleet.FakeMachine.write(os.path.join(images, name), os.urandom(64 * 1024))
        machine = fleet.FakeMachine(os.path.join(scratch, "machine"), images)
        trace = os.path.join(scratch, "trace")
        # The shipped file: what each machine receives, and what starting it
        # costs (--help reads nothing of the machine).
        done = subprocess.run(["sh", "-c", f'start=$(date +%s%N); for i in $(seq {RUNS}); do "$0" --help > /dev/null; done; '
                                           'echo $(( $(date +%s%N) - start ))', fleet.COMMAND], capture_output=True, check=True)
        print(f"the command: {os.path.getsize(fleet.COMMAND)} bytes, {int(done.stdout) / 1e6 / RUNS:.2f} ms to start and end")
        print(f"{'verb':<16} {'processes':>9} {'ms per run':>10}")
        for verb, extra in VERBS:
            images = ["--images", '"$IMAGES"'] if verb == "arm" else []
            arguments = " ".join([*images, "--json", verb, *extra])
            # One traced run for the processes, then the timed ones.
            done = machine.run_shell(f'strace -f -qq -e trace=execve -o {trace} "$COMMAND" {arguments} > /dev/null; '
                                     f'start=$(date +%s%N); for i in $(seq {RUNS}); do "$COMMAND" {arguments} > /dev/null; done; '
                                     f'echo $(( $(date +%s%N) - start ))')
            with open(trace) as handle:
                started = [line for line in handle if re.search(r"execve\(", line)][1:]     # after its own
            milliseconds = int(done.stdout.decode().split()[-1]) / 1e6 / RUNS
            programs = ", ".join(sorted({re.search(r'execve\("([^"]+)"', line).group(1).rsplit("/", 1)[-1]
                                        for line in started})) or "-"
            print(f"{verb + ' ' + ' '.join(extra):<16} {len(started):>9} {milliseconds:>10.2f}   {programs}")
    finally:
        subprocess.run(["chattr", "-R", "-i", scratch], capture_output=True)
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
