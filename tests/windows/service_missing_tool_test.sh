#!/usr/bin/env bash
# The service under Wine's service manager on a node without the device
# tool `velksetup.exe`:
#   service_missing_tool_test.sh <build-dir> <source-dir>
# - the service runs, and its log says at warn level that the event tool
#   cannot be started, naming the program;
# - `zundarctl status` names the program too;
# - once the tool is there, the daemon starts it, says so at info and reads
#   the node's events;
# - the stop reports the stopped state once.
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -euo pipefail

build="$1"
src="$2"
node="$build/service-missing-tool-node"
bin="$build/tests/bin"
agents="$node/ocf/ostrel"
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; [ -f "$node/zundar.log" ] && tail -30 "$node/zundar.log"; exit 1; }
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
state() { w sc query zundar | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
# Waits up to 60 s until `file` contains `text`.
wait_for() {
    local file="$1" text="$2"
    for _ in $(seq 600); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "'$text' never appeared in $file"
}

cleanup() { w sc stop zundar >/dev/null || true; w sc delete zundar >/dev/null || true; }
trap cleanup EXIT
cleanup

rm -rf "$node"
mkdir -p "$agents"
cp "$build/src/zundar.exe" "$build/src/zundarctl.exe" "$bin/velkadm.exe" "$bin/sh.exe" "$node/"
cp -r "$src/tests/data/node/." "$node/"
for a in guard velk service; do
    cp "$bin/fake_tool.exe" "$agents/$a.exe"
    cp "$src/tests/data/node/$a.scenario" "$src/tests/data/ocf-meta-data/$a.xml" "$agents/"
done

w sc create zundar binPath= "$(winepath -w "$node/zundar.exe")" >/dev/null
w net start zundar | grep -q "started successfully" || fail "net start"
for _ in $(seq 200); do [ "$(state)" = RUNNING ] && break; sleep 0.1; done
[ "$(state)" = RUNNING ] || fail "state $(state) after start"

# The program is named with where it was sought (a service under Wine
# starts without PATH).
warning="WARN [zundar::events] events2_loop: the event tool cannot be started, no events are read until it can (trying again every 2 s): events: process_events2: could not spawn 'velksetup events2 --full --poll': cannot start 'velksetup' (searched $(winepath -w "$node")"
wait_for "$node/zundar.log" "$warning"
grep -F -- "$warning" "$node/zundar.log" | grep -qF 'os error' || fail "no cause: $(grep -F -- "$warning" "$node/zundar.log")"
[ "$(grep -cF 'the event tool cannot be started' "$node/zundar.log")" = 1 ] || fail "warned more than once"
[ "$(state)" = RUNNING ] || fail "state $(state) without the tool"

# The control program's status asks the tool too, and names it.
set +e
status="$(cd "$node" && wine zundarctl.exe status </dev/null 2>&1 | tr -d '\r')"
rc=$?
set -e
[ "$rc" = 1 ] || fail "zundarctl status exited with $rc: $status"
grep -qF "Error: cannot start 'velksetup' (searched " <<<"$status" || fail "zundarctl status said: $status"

# The tool comes back: the next attempt starts it and the node's events flow.
cp "$bin/velksetup.exe" "$node/"
wait_for "$node/zundar.log" "INFO [zundar::events] events2_loop: the event tool started again after "
wait_for "$node/zundar.log" 'promotion_score: 10102'

w net stop zundar >/dev/null || true
for _ in $(seq 100); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
[ "$(state)" = STOPPED ] || fail "state $(state) after net stop"
wait_for "$node/zundar.log" 'service status: stopped'
# The process ends a second after its report; anything it reports more
# comes before that.
exe="$(winepath -w "$node/zundar.exe")"
running() { grep -qsaF -- "$exe" /proc/[0-9]*/cmdline; }
for _ in $(seq 200); do running || break; sleep 0.1; done
running && fail "the daemon's process did not end"
[ "$(grep -cF 'service status: stopped' "$node/zundar.log")" = 1 ] ||
    fail "stopped reported $(grep -cF 'service status: stopped' "$node/zundar.log") times"
echo "service missing tool test passed"
