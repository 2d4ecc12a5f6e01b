#!/bin/sh
# Signs a UEFI image for Secure Boot with the user's own key, then verifies
# the signature against the certificate.
#
#   Sign.sh KEY CERT INPUT OUTPUT
#
# The key stays where the user keeps it: it is read by sbsign only, never
# copied, stored or printed. A passphrase, if the key has one, is asked for
# by sbsign on the terminal.
set -eu

if [ $# -ne 4 ]; then
  echo "usage: $0 KEY CERT INPUT OUTPUT" >&2
  exit 2
fi
key=$1 cert=$2 input=$3 output=$4

for file in "$key" "$cert" "$input"; do
  if [ ! -r "$file" ]; then
    echo "$0: cannot read $file" >&2
    exit 2
  fi
done

rm -f "$output"
sbsign --key "$key" --cert "$cert" --output "$output" "$input" >/dev/null
sbverify --cert "$cert" "$output" >/dev/null
echo "Signed: $output"
sha256sum "$output"
