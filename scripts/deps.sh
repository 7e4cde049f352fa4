#!/bin/sh
# Installs the Debian packages listed in scripts/debian-packages that are missing.
# As root it runs apt-get; otherwise it prints the command to run.
# With --if-missing it exits quietly when nothing is missing.
set -eu
here=$(dirname "$0")
packages=$(grep -v '^#' "$here/debian-packages" | tr '\n' ' ')
missing=""
# Names that an installed package provides count as installed (a Node.js build that bundles npm
# provides "npm"; installing the separate package would conflict with it).
provided=$(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null |
  sed -n 's/^ii *//p' | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) printf '%s\n' "$provided" | grep -qx "$p" || missing="$missing $p" ;;
  esac
done
if [ -z "$missing" ]; then
  [ "${1:-}" = "--if-missing" ] || echo "All needed Debian packages are installed."
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
else
  echo "Missing Debian packages. Run as root:"
  echo "  apt-get update && apt-get install -y$missing"
  exit 1
fi
