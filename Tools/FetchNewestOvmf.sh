#!/bin/sh
# Fetches the newest Debian release's OVMF (the ovmf package of trixie) into
# a folder of the build and unpacks it there, with apt lists of its own: the
# system's sources, lists and firmware stay as they are.
#
#   FetchNewestOvmf.sh FOLDER      the firmware ends up in FOLDER/root/usr/share/OVMF
set -eu

[ $# -eq 1 ] || { echo "usage: $0 FOLDER" >&2; exit 2; }
folder=$(mkdir -p "$1" && cd "$1" && pwd)
suite=${NEWEST_DEBIAN_SUITE:-trixie}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ -f "$folder/root/usr/share/OVMF/OVMF_CODE_4M.secboot.strictnx.fd" ] && exit 0

mkdir -p "$folder/lists/partial" "$folder/cache/archives/partial" "$folder/debs"
echo "deb $mirror $suite main" > "$folder/sources.list"
set -- -o "Dir::Etc::SourceList=$folder/sources.list" -o Dir::Etc::SourceParts=/dev/null \
       -o "Dir::State::Lists=$folder/lists" -o "Dir::Cache=$folder/cache" -o APT::Sandbox::User=root
echo "Fetching Debian $suite's OVMF into $folder"
apt-get "$@" -qq update
rm -f "$folder"/debs/ovmf_*.deb
(cd "$folder/debs" && apt-get "$@" -qq download ovmf)
rm -rf "$folder/root"
dpkg-deb -x "$folder"/debs/ovmf_*.deb "$folder/root"
