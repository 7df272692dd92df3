#!/usr/bin/env bash
# Makes the Wine prefix of the Windows tests ready (make test-windows): Wine's null display driver,
# so that programs can make windows (the agent's hidden one, which taskkill asks to close) with no
# display to show them on. Run before anything in the prefix makes a window: a desktop that is up
# keeps the driver it started with, so when the setting changes while the prefix's wineserver
# runs, that wineserver is ended and the next program starts a new desktop.
#
#   scripts/wine-prefix.sh PREFIX
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
command -v wine >/dev/null || { echo "wine is not installed: run scripts/install-deps.sh" >&2; exit 1; }
export WINEPREFIX=$(realpath -m "$1")
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"

key='HKCU\Software\Wine\Drivers'
if wine reg query "$key" /v Graphics 2>/dev/null | grep -Eq 'REG_SZ[[:space:]]+null[[:space:]]*$'; then
  exit 0
fi
# The query above has started the prefix's wineserver; a desktop made before this change (by an
# earlier run) may still be up in it.
wine reg add "$key" /v Graphics /d null /f >/dev/null
echo "wine-prefix: $WINEPREFIX now uses the null display driver; its wineserver is restarted" >&2
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
