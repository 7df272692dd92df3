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

# --- Development stack: the stand-in central server (127.0.0.1:8000) and the console
# (127.0.0.1:3000) from tools/devstack, started beside the agent; Ctrl-C stops all three. The
# samples of examples/ are sealed with the demo keys at every start (into build/devstack).
port=${PEMROX_PORT:-8008}
pids=()
stop_all() {
  trap - INT TERM EXIT
  [ ${#pids[@]} -gt 0 ] && kill -TERM "${pids[@]}" 2>/dev/null || true
  wait || true
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT
ready="$build/devstack/ready"
rm -f "$ready"
/usr/bin/python3 "$top/tools/devstack/standin.py" --pack "$build/pemrox-pack" \
  --keys "$demo/keys" --work "$build/devstack" --agent-url "http://127.0.0.1:$port" \
  --ready-file "$ready" &
pids+=($!)
until [ -f "$ready" ]; do
  kill -0 "${pids[0]}" 2>/dev/null || { echo "the stand-in central server did not start" >&2; exit 1; }
  sleep 0.2
done
# Packages that samples declare come from the stand-in's wheel index, never from the network.
export PIP_NO_INDEX=1 PIP_FIND_LINKS=http://127.0.0.1:8000/wheels/ PIP_DISABLE_PIP_VERSION_CHECK=1
# --- end of the development stack

cd "$demo"
echo "pemrox-agent: data folder $demo, http://127.0.0.1:$port/"
echo "console:      http://127.0.0.1:3000/   (stand-in central server: http://127.0.0.1:8000/)"
echo "Ctrl-C stops the agent, the console and the stand-in."
"$build/pemrox-agent" --dev &
pids+=($!)
wait -n "${pids[@]}" || true
