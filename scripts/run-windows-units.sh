#!/usr/bin/env bash
# The unit tests of the Windows build under Wine (make test-windows): the platform layer's own
# first (processes, handles, the lock file, replaced files), then every other unit built for
# Windows. Wine keeps its prefix in BUILD_DIR/wine-prefix/ unless PEMROX_WINEPREFIX names one.
#
#   scripts/run-windows-units.sh [BUILD_DIR]        (default build-windows)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
units=$build/tests/unit_tests.exe
[ -f "$units" ] || { echo "no $units: build the unit_tests target of $build first" >&2; exit 1; }
command -v wine >/dev/null || { echo "wine is not installed: run scripts/install-deps.sh" >&2; exit 1; }
export WINEPREFIX=${PEMROX_WINEPREFIX:-$build/wine-prefix}
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"

status=0
wine "$units" --gtest_filter='Platform*' || status=1
wine "$units" --gtest_filter='-Platform*' || status=1
exit $status
