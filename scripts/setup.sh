#!/usr/bin/env bash
# Installs the Debian 12 packages VLM needs to build, test and run; only those that are missing.
# Works as root or through sudo. A second run only checks and takes seconds.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libfmt-dev libsqlite3-dev libssl-dev
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl sqlite3 xauth
  postgresql libpq-dev haproxy
  clang libclang-rt-14-dev
  debhelper lintian desktop-file-utils appstream systemd prometheus curl
)
if [[ "${VLM_SETUP_EXTRA:-}" != "" ]]; then
  read -r -a extra <<<"${VLM_SETUP_EXTRA}"
  PACKAGES+=("${extra[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
