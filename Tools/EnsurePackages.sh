#!/bin/sh
# Installs the Debian packages named on the command line that are missing.
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -eu

# --known PACKAGE...: only makes sure apt's lists know them (for apt-get
# download), updating the lists once if not.
if [ "${1:-}" = --known ]; then
  shift
  for package in "$@"; do
    apt-cache show "$package" >/dev/null 2>&1 && continue
    if [ "$(id -u)" -ne 0 ]; then
      echo "apt does not know $package: run  sudo apt-get update" >&2
      exit 1
    fi
    apt-get update -qq
    break
  done
  exit 0
fi

missing=""
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing Debian packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086  # one word per package
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "Missing Debian packages:$missing" >&2
  echo "Install them with:  sudo apt-get install --no-install-recommends$missing" >&2
  exit 1
fi
