#!/bin/sh
# Vets an image file before it goes onto boards:
#   1. the file is a PE32+ x64 EFI application, and every system scenario run
#      on the emulator gives, byte for byte, what the host build of this tree
#      gives (CheckImage);
#   2. its PE/COFF headers are what a UEFI loader and a reviewer rely on;
#   3. its code uses general-purpose registers only (no SSE, MMX or x87);
#   4. on QEMU with OVMF, the machine sees exactly the eight accesses.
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

step() { printf '\n== %s\n' "$1"; }

step "Scenarios on the emulator against the host build"
"$host/Tools/CheckImage" "$image" || exit $?

step "PE/COFF headers"
UEFI_IMAGE=$image "$host/Test/PeImageTests" --gtest_brief=1

step "General-purpose registers only"
"$source/Tools/GeneralRegistersOnly.sh" "$image"

step "Bus accesses on QEMU q35 with OVMF"
PYTHONPATH="$source/Tools:$host/Contract" python3 "$source/Test/EndToEndTests.py" --image "$image" BusTrace

echo
echo "$image passed every image check"
