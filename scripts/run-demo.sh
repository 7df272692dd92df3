#!/usr/bin/env bash
# The demo stack: the agent with --dev on the demo folder, the stand-in central server and the
# development console (tools/devstack), until one of them ends or the stack is stopped.
#
#   scripts/run-demo.sh [BUILD_DIR]   starts the stack (BUILD_DIR: build/ by default)
#   scripts/run-demo.sh --stop        ends the stack that runs on the demo folder (make stop)
#
# Settings, from the environment (`make run` passes its variables of the same names):
#   DEMO_AGENT_PORT    8008    the agent
#   DEMO_CENTRAL_PORT  8000    the stand-in central server
#   DEMO_CONSOLE_PORT  3000    the development console
#   DEMO_DIR           demo/   the agent's data folder, made on the first run with fresh keys
#
# Ctrl-C, SIGINT or SIGTERM to this script, SIGINT to make's process alone, and --stop all end
# the three together. The running stack is named in DEMO_DIR/run-demo.pid (its process id and
# start time, so that a stale file never gets another process signalled).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
demo=${DEMO_DIR:-$top/demo}
pid_file=$demo/run-demo.pid

# Field 22 of /proc/PID/stat (the start time), after the command name, which may hold blanks.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] || return 1 # ended, not yet reaped
  echo "${20}"
}

# The process id of the stack named by the pid file, when that process is still this script.
running_stack() {
  local pid started line
  [ -f "$pid_file" ] || return 1
  read -r line <"$pid_file" || true
  pid=${line%% *}
  started=${line#* }
  [[ $pid =~ ^[0-9]{1,10}$ && $started =~ ^[0-9]{1,20}$ ]] || return 1
  [ "$(start_time "$pid" || true)" = "$started" ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'run-demo\.sh$' || return 1
  echo "$pid"
}

if [ "${1:-}" = --stop ]; then
  if ! pid=$(running_stack); then
    [ ! -f "$pid_file" ] || rm -f "$pid_file" # names no stack of ours: left over
    echo "no demo stack runs on $demo"
    exit 0
  fi
  started=$(start_time "$pid")
  kill -TERM "$pid"
  for _ in $(seq 150); do
    [ "$(start_time "$pid" || true)" = "$started" ] || {
      echo "stopped the demo stack (process $pid)"
      exit 0
    }
    sleep 0.2
  done
  echo "the demo stack (process $pid) did not end within 30 s" >&2
  exit 1
fi

build=$(cd "${1:-$top/build}" && pwd)
agent_port=${DEMO_AGENT_PORT:-8008}
central_port=${DEMO_CENTRAL_PORT:-8000}
console_port=${DEMO_CONSOLE_PORT:-3000}
for setting in "DEMO_AGENT_PORT=$agent_port" "DEMO_CENTRAL_PORT=$central_port" \
  "DEMO_CONSOLE_PORT=$console_port"; do
  value=${setting#*=}
  if ! [[ $value =~ ^[0-9]{1,5}$ ]] || [ "$value" -lt 1 ] || [ "$value" -gt 65535 ]; then
    echo "run-demo: ${setting%%=*} must be a port number (1-65535), not '$value'" >&2
    exit 2
  fi
done

mkdir -p "$demo"
if pid=$(running_stack); then
  echo "run-demo: a demo stack already runs on $demo (process $pid); make stop ends it" >&2
  exit 1
fi
if [ ! -f "$demo/keys/aes_key.enc" ]; then
  "$build/pemrox-pack" keygen "$demo"
fi
# The tray icon (shown when the agent runs without --dev in a desktop session).
[ -f "$demo/unnamed.ico" ] || cp "$top/assets/unnamed.ico" "$demo/unnamed.ico"

pids=()
watcher=
# shellcheck disable=SC2317 # run from the traps
stop_all() {
  trap - INT TERM HUP EXIT
  [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
  [ ${#pids[@]} -eq 0 ] || kill -TERM "${pids[@]}" 2>/dev/null || true
  wait || true
  # Only this stack's own entry is removed.
  if [ "$(running_stack || true)" = "$$" ]; then rm -f "$pid_file"; fi
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP
trap stop_all EXIT
echo "$$ $(start_time $$)" >"$pid_file.tmp"
mv -f "$pid_file.tmp" "$pid_file"

# make, sent SIGINT (or SIGHUP, SIGQUIT) on its own, does not pass it on: it sets the signal back
# to its default action and waits for this recipe to end. Seen in /proc, that ends the stack, and
# so does make's end. (SIGTERM make passes on itself.)
parent=$PPID
if [ "$(cat "/proc/$parent/comm" 2>/dev/null)" = make ]; then
  fatal_caught() { # make's handlers of SIGHUP, SIGINT and SIGQUIT
    local mask
    mask=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$parent/status" 2>/dev/null) || return 1
    [ -n "$mask" ] || return 1
    echo $((0x$mask & 0x7))
  }
  caught=$(fatal_caught)
  (
    trap - INT TERM HUP EXIT
    while sleep 0.5; do
      [ "$(fatal_caught || true)" = "$caught" ] || break
    done
    kill -TERM $$ 2>/dev/null
  ) &
  watcher=$!
fi

# --- Development stack: the stand-in central server and the console from tools/devstack,
# started beside the agent. The samples of examples/ are sealed with the demo keys at every start
# (into BUILD_DIR/devstack).
ready="$build/devstack/ready"
rm -f "$ready"
/usr/bin/python3 "$top/tools/devstack/standin.py" --pack "$build/pemrox-pack" \
  --keys "$demo/keys" --work "$build/devstack" --agent-url "http://127.0.0.1:$agent_port" \
  --port "$central_port" --console-port "$console_port" --ready-file "$ready" &
pids+=($!)
until [ -f "$ready" ]; do
  kill -0 "${pids[0]}" 2>/dev/null || {
    echo "run-demo: the stand-in central server did not start" >&2
    exit 1
  }
  sleep 0.2
done
# Packages that samples declare come from the stand-in's wheel index, never from the network.
export PIP_NO_INDEX=1 PIP_FIND_LINKS=http://127.0.0.1:$central_port/wheels/ \
  PIP_DISABLE_PIP_VERSION_CHECK=1
# The agent calls the stand-in, and answers the console at its address.
export PEMROX_PORT=$agent_port PEMROX_DEV_CENTRAL_URL=http://127.0.0.1:$central_port \
  PEMROX_CONSOLE_ORIGINS=http://127.0.0.1:$console_port
# --- end of the development stack

cd "$demo"
echo "console:      http://127.0.0.1:$console_port/   (stand-in central server: http://127.0.0.1:$central_port/)"
echo "Ctrl-C or make stop ends the agent, the console and the stand-in."
"$build/pemrox-agent" --dev &
pids+=($!)
status=0
wait -n "${pids[@]}" || status=$?
exit "$status"
