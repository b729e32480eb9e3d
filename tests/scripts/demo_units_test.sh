#!/usr/bin/env bash
# scripts/demo-units against the programs of this build, on a port of its
# own: the units run in sessions of their own, a second start keeps them, a
# pid file whose process is gone or is another program is stale (removed,
# never signalled), and a start after the units died starts them afresh.
set -euo pipefail
source_dir=$1
bin=$2
export ZYL_LOOPBACK_ONLY=1
state=$(mktemp -d)
port=$((20000 + $$ % 20000))
units() { "$source_dir/scripts/demo-units" "$@" --state "$state"; }
decoy=""
cleanup() {
  units stop >/dev/null 2>&1 || true
  [ -z "$decoy" ] || kill "$decoy" 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; units status || true; exit 1; }
pid_of() { sed -n 1p "$state/$1.pid"; }
alive() { kill -0 "$1" 2>/dev/null; }

units start --bin "$bin" --port "$port" >/dev/null || fail "start: $(cat "$state"/*.log)"
[ "$(units status | grep -c running)" = 4 ] || fail "not all four running"
for name in unit1 unit2 unit3 hold; do
  pid=$(pid_of "$name")
  [ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "$name is not the leader of a session of its own"
done
[[ "$("$bin/zylctl" --port "$port" device-info)" == *'"unit_name": "Demo unit 1"'* ]] || fail "unit 1 is not named"

# A second start finds them and leaves them as they are.
before=$(pid_of unit1)
[[ "$(units start --bin "$bin" --port "$port")" == *"already running"* ]] || fail "second start did not see the units"
[ "$(pid_of unit1)" = "$before" ] || fail "second start replaced the units"

# The units die without a stop (the terminal's session ended, say); the
# next start cleans up after them and starts them again.
for name in hold unit1 unit2 unit3; do kill -9 "$(pid_of "$name")"; done
for _ in $(seq 50); do alive "$before" || break; sleep 0.1; done
[[ "$(units status)" == *"unit1: not running"* ]] || fail "a dead unit shows as running"
units start --bin "$bin" --port "$port" >/dev/null || fail "start after the units died: $(cat "$state"/*.log)"
[ "$(units status | grep -c running)" = 4 ] || fail "not all four running after a restart"
units stop >/dev/null
[ -z "$(ls "$state"/*.pid 2>/dev/null)" ] || fail "stop left pid files: $(ls "$state")"

# A pid file naming a process that is not one of ours: stop leaves it alone.
sleep 300 &
decoy=$!
printf '%s\n%s\n' "$decoy" "$bin/zyl-sim-server --host 127.0.0.1 --port $port" >"$state/unit1.pid"
units stop >/dev/null
alive "$decoy" || fail "stop signalled a process it did not start"
[ ! -e "$state/unit1.pid" ] || fail "the stale pid file was kept"
echo "demo-units: detached, kept, restarted after dying, and never signals another process"
