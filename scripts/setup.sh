#!/usr/bin/env bash
# Installs what the project needs on Debian 12. Idempotent: packages that are
# already installed and locales that already exist are skipped.
#
#   scripts/setup.sh           what building and running the service needs
#   scripts/setup.sh --tests   that and what the tests, the benchmarks and the
#                              fuzzing runs need (scripts/test.sh uses this)
#
# Run it as the desktop user: the installation goes through sudo.
set -euo pipefail

with_tests=0
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    *) echo "setup: unknown argument $arg (only --tests)" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The service: the compiler and CMake, OpenSSL, JsonCpp, GTK+ 2 (the PIN
# dialog of the device layer), p11-kit's PKCS#11 header, and the locales of
# the GB code-page conversion.
SERVICE_PACKAGES=(
  g++ make cmake pkg-config
  libssl-dev openssl
  libjsoncpp-dev
  libgtk2.0-dev
  libp11-kit-dev
  locales
  curl libnss3-tools  # the README's steps: curl talks to the service, certutil trusts its root
)

TEST_PACKAGES=(
  git ca-certificates
  xvfb xdotool x11-apps netpbm fonts-wqy-microhei
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  softhsm2 opensc
  valgrind  # with valgrind/memcheck.h: SM4's constant-time check
  chromium  # the browser test: headless Chromium
  firefox-esr python3  # the browser test in Firefox, driven through Marionette by a Python script
  gnutls-bin  # p11tool: the README's SoftHSM2 key that needs no login
)

PACKAGES=("${SERVICE_PACKAGES[@]}")
if [ "$with_tests" -eq 1 ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Through env: sudo does not pass the caller's environment on.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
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
