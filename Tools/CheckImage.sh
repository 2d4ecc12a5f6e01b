#!/bin/sh
# Vets an image file before it goes onto boards, the tool or its launcher:
#   1. the file is a PE32+ x64 EFI application, and every scenario of its
#      application's table run on the emulator gives, byte for byte, what the
#      host build of this tree gives (CheckImage, CheckLauncherImage);
#   2. its PE/COFF headers are what a UEFI loader and a reviewer rely on;
#   3. its code uses general-purpose registers only (no SSE, MMX or x87);
#   4. the tool: on QEMU with OVMF, the machine sees exactly the eight
#      accesses. The launcher touches no hardware: every one of its
#      scenarios shows an empty bus trace on the emulator.
#
#   CheckImage.sh IMAGE [HOST_BUILD_DIR]
#
# Exit status: 0 all passed, 1 a check failed, 2 not an EFI application (no
# check is run on it).
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 IMAGE [HOST_BUILD_DIR]" >&2
  exit 2
fi
image=$1
host=${2:-build/host}
source=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}

step() { printf '\n== %s\n' "$1"; }

# Which application the file is: only the launcher carries the armed
# variable's name (as UCS-2 text). Each has its own size budget.
if PYTHONPATH="$host/Contract" "$python" -c 'import contract, sys
sys.exit(contract.ARMED_VARIABLE.encode("utf-16-le") not in open(sys.argv[1], "rb").read())' "$image" 2>/dev/null; then
  application=launcher check=CheckLauncherImage size_budget=10240
else
  application=tool check=CheckImage size_budget=6144
fi

step "Scenarios of the $application on the emulator against the host build"
"$host/Tools/$check" "$image" || exit $?

step "PE/COFF headers"
UEFI_IMAGE=$image UEFI_IMAGE_SIZE_BUDGET=$size_budget "$host/Test/PeImageTests" --gtest_brief=1

step "General-purpose registers only"
"$source/Tools/GeneralRegistersOnly.sh" "$image"

if [ "$application" = tool ]; then
  step "Bus accesses on QEMU q35 with OVMF"
  UEFI_IMAGE=$image PYTHONPATH="$source/Tools:$host/Contract" "$python" "$source/Test/EndToEndTests.py" BusTrace
fi

echo
echo "$image passed every image check"
