#!/usr/bin/env bash
# Installs what the project needs on Debian 12. Idempotent: packages that are
# already installed and locales that already exist are skipped.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  g++ make cmake pkg-config git ca-certificates
  libssl-dev openssl
  libjsoncpp-dev
  libgtk2.0-dev
  xvfb xdotool x11-apps netpbm fonts-wqy-microhei
  libgtest-dev libgmock-dev libbenchmark-dev
  locales
  clang libclang-rt-14-dev
  softhsm2 opensc libp11-kit-dev
  valgrind  # with valgrind/memcheck.h: SM4's constant-time check
  chromium libnss3-tools  # the browser test: headless Chromium, certutil for its trust store
  firefox-esr python3  # the browser test in Firefox, driven through Marionette by a Python script
  gnutls-bin  # p11tool: the README's SoftHSM2 key that needs no login
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The GB code-page conversion through the C library needs these two locales.
need_gen=0
for loc in "zh_CN.UTF-8 UTF-8" "zh_CN.GBK GBK"; do
  name=${loc%% *}
  norm=$(echo "$name" | tr 'A-Z' 'a-z' | tr -d '-')
  if ! locale -a 2>/dev/null | tr 'A-Z' 'a-z' | tr -d '-' | grep -qx "$norm"; then
    if ! grep -qx "$loc" /etc/locale.gen 2>/dev/null; then
      echo "$loc" | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
    need_gen=1
  fi
done
if [ "$need_gen" -eq 1 ]; then
  $SUDO locale-gen
fi
