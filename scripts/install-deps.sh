#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the agent needs.
# Idempotent: packages already present are skipped. Run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev
  libsqlite3-dev
  nlohmann-json3-dev libfmt-dev
  libbotan-2-dev
  libzip-dev
  libgtest-dev
  libayatana-appindicator3-dev
  python3 python3-pytest python3-requests python3-websockets python3-pip
  # the API contract test: answers checked against the schemas of /openapi.json
  python3-jsonschema
  libavahi-core-dev libavahi-client-dev iproute2
  ca-certificates tzdata
  xvfb dbus python3-dbus python3-gi
  # the development console's browser suite: headless Chromium driven by Selenium, with fonts
  # for the Korean texts and emoji of the agent's messages in its screenshots
  chromium chromium-driver python3-selenium fonts-nanum fonts-noto-color-emoji
  # the package: its build, its check and the user unit's check
  dpkg-dev lintian systemd
  # make fuzz: the libFuzzer targets, built with clang and its fuzzer runtime
  clang libclang-rt-14-dev
)
# make windows: the MinGW-w64 cross compilers (POSIX threads), zlib for them, Wine to run what
# they build, and what scripts/build-windows-deps.sh needs to fetch and build Debian's sources
# (tclsh makes SQLite's single-file source). A machine that cannot have them builds for Linux
# alone: their failure is said and does not stop the rest.
windows_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  debian-archive-keyring tcl
)

missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t windows_missing < <(missing_of "${windows_packages[@]}")
[ ${#missing[@]} -eq 0 ] && [ ${#windows_missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=no
apt_install() {
  $SUDO apt-get install -y --no-install-recommends "$@" && return 0
  [ $updated = yes ] || { $SUDO apt-get update; updated=yes; }
  $SUDO apt-get install -y --no-install-recommends "$@"
}
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
if [ ${#windows_missing[@]} -gt 0 ] && ! apt_install "${windows_missing[@]}"; then
  echo "install-deps: the Windows toolchain cannot be installed here (make windows is not available)" >&2
fi
