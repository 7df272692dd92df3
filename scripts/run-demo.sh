#!/usr/bin/env bash
# Starts the agent in development mode with ./demo as its data folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
demo="$top/demo"
if [ ! -f "$demo/keys/aes_key.enc" ]; then
  "$build/pemrox-pack" keygen "$demo"
fi
# The tray icon (shown when the agent runs without --dev in a desktop session).
[ -f "$demo/unnamed.ico" ] || cp "$top/assets/unnamed.ico" "$demo/unnamed.ico"
cd "$demo"
echo "pemrox-agent: data folder $demo, http://127.0.0.1:${PEMROX_PORT:-8008}/ (Ctrl-C stops it)"
exec "$build/pemrox-agent" --dev
