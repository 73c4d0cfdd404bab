#!/usr/bin/env bash
# Installs every Debian package Tarnix needs to build, test and run.
# Idempotent: packages already present are left alone, and apt-get update
# runs once, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools
  libssl-dev libcurl4-openssl-dev media-types
  libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev
  gnome-keyring dbus-daemon  # a secret service for the test of the IMAP password kept there
  dovecot-imapd  # the IMAP tests start a server of their own; the package's service is not used
  clang libclang-rt-dev
  chromium
  procmail maildrop
  libx11-dev libxtst-dev
  xvfb xauth openbox xclip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
