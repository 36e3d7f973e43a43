#!/usr/bin/env bash
# The daemon as a real Windows service under Wine's service manager:
#   service_test.sh <build-dir> <source-dir>
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -euo pipefail

build="$1"
src="$2"
node="$build/service-node"
bin="$build/tests/bin"
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; [ -f "$node/zundar.log" ] && tail -20 "$node/zundar.log"; exit 1; }
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
# Waits up to 20 s until `file` contains `text`.
wait_for() {
    local file="$1" text="$2"
    for _ in $(seq 200); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "'$text' never appeared in $file"
}
state() { w sc query zundar | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
send() { wine "$bin/control_send.exe" '\\.\pipe\zundar' "$1" </dev/null; }

cleanup() { w sc stop zundar >/dev/null || true; w sc delete zundar >/dev/null || true; }
trap cleanup EXIT
cleanup

rm -rf "$node"
mkdir -p "$node"
cp "$build/src/zundar.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" "$src/tests/data/node/"* "$node/"
# The handlers' shell: our stand-in, found beside the daemon.
cp "$bin/sh.exe" "$node/"

# The metrics endpoint on a loopback port free right now, asked by Linux curl.
mport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf '\n[[prometheus]]\naddress = "127.0.0.1:%s"\n' "$mport" >>"$node/zundar.toml"
# Waits until the endpoint's text holds the line `$1`.
metrics_line() {
    local body=""
    for _ in $(seq 100); do
        body="$(curl -sS --max-time 10 "http://127.0.0.1:$mport/metrics" 2>/dev/null | tr -d '\r' || true)"
        grep -qxF -- "$1" <<<"$body" && return 0
        sleep 0.2
    done
    fail "metrics never showed '$1': $(head -c 2000 <<<"$body")"
}

w sc create zundar binPath= "$(winepath -w "$node/zundar.exe")" >/dev/null
[ "$(state)" = STOPPED ] || fail "state $(state) after sc create"
w net start zundar | grep -q "started successfully" || fail "net start"
[ "$(state)" = RUNNING ] || fail "state $(state) after start"
wait_for "$node/zundar.log" 'About to start zundar version v'
wait_for "$node/zundar.log" 'promotion_score: 10102'
metrics_line 'velk_resource_resources 2'
metrics_line 'velk_resource_maypromote{name="web"} 1'
# The sample's handler rule ran, with the update's variables.
wait_for "$node/zundar.log" "handler stdout: 'handler: resource web may now be promoted on this node"

# A reload with a second debugger section starts it; it gets the replay.
printf '\n[[debugger]]\nid = "second"\n' >> "$node/zundar.toml"
send SIGHUP
wait_for "$node/zundar.log" "'id' is deprecated and ignored!"

# Anything else is only reported on standard error.
send 'SIGHUP '
wait_for "$node/stderr.log" 'Unknown signal received: SIGHUP '
[ "$(state)" = RUNNING ] || fail "state $(state) after unknown text"

# Stop over the pipe.
send SIGTERM
for _ in $(seq 100); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
[ "$(state)" = STOPPED ] || fail "state $(state) after SIGTERM"
wait_for "$node/zundar.log" 'main: events2 processing failed: events: process_events2: exit'

# And over the service manager. The stopped process lingers a second
# after its report, holding the pipe name.
sleep 2
w net start zundar | grep -q "started successfully" || fail "second net start"
wait_for "$node/zundar.log" 'promotion_score: 10102'
metrics_line 'velk_resource_resources 2'
w net stop zundar >/dev/null || true
for _ in $(seq 100); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
[ "$(state)" = STOPPED ] || fail "state $(state) after net stop"

# Started from a console, the program refuses and says why in stderr.log.
rm -f "$node/stderr.log"
set +e
(cd "$node" && wine zundar.exe </dev/null >/dev/null 2>&1)
rc=$?
set -e
[ "$rc" = 1 ] || fail "console start exited with $rc"
grep -q '^Error: ' "$node/stderr.log" || fail "no Error: line in stderr.log"
echo "service test passed"
