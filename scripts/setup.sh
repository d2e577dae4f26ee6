#!/usr/bin/env bash
# Installs every Debian package the project needs (build, tests, test servers).
# Safe to run again: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config bison
  clang libclang-rt-14-dev
  # libraries
  firebird-dev zlib1g-dev libssl-dev libpcre2-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libgmime-3.0-dev libzip-dev libpugixml-dev
  libcairo2-dev libpango1.0-dev libzint-dev libpng-dev libjpeg-dev
  fonts-liberation2 fonts-dejavu-core
  # test server and tools
  firebird3.0-server firebird3.0-utils procps
  # unreachable-server tests in a network namespace of their own; setpriv for another user
  nftables iproute2 util-linux
  # documents checked with the tools people open them with
  python3 python3-openpyxl libreoffice-calc-nogui locales libxml2-utils
  poppler-utils zbar-tools dmtx-utils
  # Aztec and Micro QR symbols of report documents read back by zxing-cpp
  python3-zxing-cpp python3-pil
  # network test peers
  openssl curl python3-aiosmtpd dovecot-imapd dovecot-pop3d python3-pyftpdlib vsftpd
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
