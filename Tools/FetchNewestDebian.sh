#!/bin/sh
# Fetches packages of the newest Debian release (or NEWEST_DEBIAN_SUITE's;
# what this system has installed plays no part) into FOLDER/debs, with apt
# lists of its own, and unpacks each into FOLDER/root: the system's sources,
# lists and packages stay as they are. Packages already fetched are kept;
# the lists are brought up to date only when something is missing.
#
#   FetchNewestDebian.sh FOLDER PACKAGE...
#
# A metapackage (linux-image-amd64) comes with the package it stands for.
# NEWEST_DEBIAN_APT, if set, is a folder for apt's lists and cache that
# several FOLDERs share (the lists are then fetched once).
set -eu

[ $# -ge 2 ] || { echo "usage: $0 FOLDER PACKAGE..." >&2; exit 2; }
folder=$(mkdir -p "$1" && cd "$1" && pwd)
shift
suite=${NEWEST_DEBIAN_SUITE:-trixie}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

state=${NEWEST_DEBIAN_APT:-$folder}
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$folder/debs"
echo "deb $mirror $suite main" > "$state/sources.list"
apt() {
  command "$@" -o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root \
    -o Dir::State::status=/dev/null
}

fetched() { ls "$folder/debs/$1"_*.deb > /dev/null 2>&1; }

missing=""
for package in "$@"; do
  fetched "$package" || missing="$missing $package"
done
[ -n "$missing" ] || exit 0

echo "Fetching Debian $suite's$missing into $folder"
apt apt-get -qq update
# shellcheck disable=SC2086  # package names, one word each
(cd "$folder/debs" && apt apt-get -qq download $missing)
for package in $missing; do
  # A metapackage's first dependency is the versioned package it stands for.
  case $package in
    *-amd64)
      stands_for=$(dpkg-deb -f "$folder/debs/$package"_*.deb Depends | sed -n 's/^\([^ ,]*\).*/\1/p')
      if [ -n "$stands_for" ] && ! fetched "$stands_for"; then
        (cd "$folder/debs" && apt apt-get -qq download "$stands_for")
        dpkg-deb -x "$folder/debs/$stands_for"_*.deb "$folder/root"
      fi
      ;;
  esac
  dpkg-deb -x "$folder/debs/$package"_*.deb "$folder/root"
done
