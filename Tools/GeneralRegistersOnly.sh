#!/bin/sh
# Fails if an image's code has any SSE, MMX or x87 instruction: firmware
# need not have enabled them before it starts an application.
#
#   GeneralRegistersOnly.sh IMAGE
set -eu

simd=$(llvm-objdump -d --no-show-raw-insn "$1" |
       grep -E '%([xyz]mm[0-9]+|mm[0-7]|st(\([0-7]\))?)\b|	f(ld|st|ild|ist|x?save|x?rstor|n?init|wait)' || true)
if [ -n "$simd" ]; then
  echo "$1: SSE, MMX or x87 instructions in the code (firmware need not have enabled them):"
  echo "$simd"
  exit 1
fi
echo "$1: general-purpose registers only"
