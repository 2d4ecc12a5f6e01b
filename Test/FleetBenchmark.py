#!/usr/bin/env python3
"""What the role's set path costs a machine, beside the ad-hoc play an
operator could write instead (the flag written with dd into the RTC's nvmem
device, then a reboot): both on one fleet guest, RUNS of each in turn. Before
each run the flag is cleared through QEMU's monitor, so that every run
writes the flag and reboots, as on a machine the rollout has not reached. Prints each run's time, the ratio of
the medians, and where the time goes (each task's median, from Ansible's
junit callback). A printed figure, not a test.

    make bench-fleet            (RUNS=3 by default)
"""

import os
import shutil
import statistics
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

import contract
import FleetTests as fleet
from testbed import guest as guest_image, qemu

RUNS = int(os.environ.get("RUNS", "3"))
NVMEM = "/sys/bus/nvmem/devices/cmos_nvram0/nvmem"
AD_HOC = f"""- name: Set the flag ad hoc
  hosts: all
  gather_facts: false
  tasks:
    - name: Write the flag into the RTC's nvmem device
      ansible.builtin.shell: printf '\\{contract.FLAG_VALUE:03o}' | dd of={NVMEM} bs=1 seek={contract.FLAG_INDEX - fleet.CLOCK_REGISTERS} conv=notrunc
    - name: Reboot
      ansible.builtin.reboot:
"""


def task_seconds(folder):
    """{task name: seconds} from the junit files in FOLDER, emptied after."""
    seconds = {}
    for name in os.listdir(folder):
        for case in ElementTree.parse(os.path.join(folder, name)).iter("testcase"):
            if case.find("skipped") is not None:
                continue
            task = case.get("name").split(" : ")[-1].removeprefix("[guest] ")
            seconds[task] = seconds.get(task, 0.0) + float(case.get("time"))
        os.remove(os.path.join(folder, name))
    return seconds


def main():
    scratch = tempfile.mkdtemp()
    try:
        port = fleet.free_port()
        guest_image.prepare()
        keys = fleet.Keys(scratch, guest_image.release_root(), port)
        disk, variables, _, _ = fleet.guest_disk(scratch, keys)
        ad_hoc = os.path.join(scratch, "ad-hoc.yml")
        with open(ad_hoc, "w") as out:
            out.write(AD_HOC)
        junit = os.path.join(scratch, "junit")
        with qemu.Machine(disk, vars_file=variables, reboot=True, ssh_port=port) as machine:
            guest = fleet.Guest(machine, keys, port, scratch)
            guest.ansible_environment.update(ANSIBLE_CALLBACKS_ENABLED="junit", JUNIT_OUTPUT_DIR=junit,
                                             JUNIT_TASK_CLASS="yes", JUNIT_HIDE_TASK_ARGUMENTS="yes")
            if not guest.wait_for_boot():
                sys.exit("the guest did not come up:\n" + qemu.strip_escapes(machine.output).decode("latin-1")[-2000:])
            runs = {"ad hoc": [], "role": []}
            tasks = {"ad hoc": {}, "role": {}}
            for run in range(RUNS):
                for name, playbook in (("ad hoc", ad_hoc), ("role", fleet.PLAYBOOK)):
                    machine.monitor("stop")
                    machine.write_cmos(contract.FLAG_INDEX, 0x00)
                    machine.monitor("cont")
                    status, _, _, output = guest.playbook("set", playbook=playbook)
                    boots, back, seconds = guest.measured["set"]
                    if status != 0 or boots != 1:
                        sys.exit(f"{name} run {run + 1}: exit {status}, {boots} firmware boot(s)\n{output}")
                    runs[name].append((seconds, back))
                    for task, spent in task_seconds(junit).items():
                        tasks[name].setdefault(task, []).append(spent)
                    print(f"run {run + 1} {name:<6}: {seconds:5.1f} s, Linux back after {back:4.1f} s", flush=True)
        medians = {name: statistics.median(seconds for seconds, _ in times) for name, times in runs.items()}
        print(f"median: role {medians['role']:.1f} s, ad hoc {medians['ad hoc']:.1f} s: "
              f"{medians['role'] / medians['ad hoc']:.2f}x")
        for name in ("role", "ad hoc"):
            print(f"where the {name}'s time goes (median s per task; the reboot's includes the boot):")
            for task, spent in sorted(tasks[name].items(), key=lambda item: -statistics.median(item[1])):
                print(f"  {statistics.median(spent):5.1f}  {task}")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
