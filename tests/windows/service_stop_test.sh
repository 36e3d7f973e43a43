#!/usr/bin/env bash
# The service's stop under Wine's service manager, in the cases where it used
# to wait or to act on agents:
#   service_stop_test.sh <build-dir> <source-dir>
# - an agent whose meta-data never comes holds the promoter's set-up;
# - the stop comes while a monitor runs: nothing more is run, nothing stopped;
# - reloads pile up behind a slow version check, or one hangs on it;
# - `velkadm sh-ll-dev` or `hostname` hangs in the promoter's delay, with a
#   helper it started.
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

build="$1"
src="$2"
node="$build/service-stop-node"
bin="$build/tests/bin"
agents="$node/ocf/ostrel"
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; [ -f "$node/zundar.log" ] && tail -30 "$node/zundar.log"; exit 1; }
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
state() { w sc query zundar | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
send() { wine "$bin/control_send.exe" '\\.\pipe\zundar' "$@" </dev/null; }
# Waits up to `$2` tenths of a second until the file `$1` exists.
wait_file() {
    for _ in $(seq "$2"); do [ -e "$1" ] && return 0; sleep 0.1; done
    fail "$1 never appeared"
}
runs() { grep -v '^  ' "$agents/calls.log" 2>/dev/null | tr -d '\r' || true; }
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

cleanup() { w sc stop zundar >/dev/null || true; w sc delete zundar >/dev/null || true; }
trap cleanup EXIT
cleanup

# A fresh installation: the daemon, the fake tools, the agents.
install() {
    rm -rf "$node"
    mkdir -p "$agents"
    cp "$build/src/zundar.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" "$bin/sh.exe" "$node/"
    cp -r "$src/tests/data/node/." "$node/"
    for a in guard velk service; do
        cp "$bin/fake_tool.exe" "$agents/$a.exe"
        cp "$src/tests/data/node/$a.scenario" "$src/tests/data/ocf-meta-data/$a.xml" "$agents/"
    done
}
# web Primary here from the start with its services running: the monitors
# succeed, so only the stop could move an agent.
settle() {
    printf 'Primary' >"$node/web-role.state"
    printf 'started' >"$node/web-app.state"
    cat >"$node/velksetup.scenario" <<'SCENARIO'
[events2 *]
out exists resource name:web role:Primary suspended:no may_promote:no promotion_score:10102
out exists device name:web volume:0 minor:1 disk:UpToDate client:no quorum:yes size:1048576
sleep 3600000
SCENARIO
}
start() {
    w net start zundar | grep -q "started successfully" || fail "net start"
    for _ in $(seq 300); do [ "$(state)" = RUNNING ] && return 0; sleep 0.1; done
    fail "state $(state) after start"
}
# SIGTERM over the pipe; the seconds until the service is stopped (at most
# $1), or a failure.
stop_within() {
    local t0 t1
    t0=$(date +%s.%N)
    send SIGTERM
    for _ in $(seq $(($1 * 10))); do
        if [ "$(state)" = STOPPED ]; then
            t1=$(date +%s.%N)
            echo "stopped after $(echo "$t1 - $t0" | bc) s"
            # The stopped process lingers a second after its report,
            # holding the pipe's name.
            sleep 2
            return 0
        fi
        sleep 0.1
    done
    fail "state $(state) $1 s after SIGTERM"
}

w sc create zundar binPath= "$(winepath -w "$node/zundar.exe")" >/dev/null

# 1. The meta-data run that never ends.
install
printf '[meta-data]\npidfile meta-data.pid\nsleep 3600000\n' >"$agents/service.scenario"
start
wait_file "$agents/meta-data.pid" 600
stop_within 20
# The hanging agent ended with the stop.
for _ in $(seq 100); do pgrep -f 'service-stop-node.ocf.ostrel.service.exe' >/dev/null || break; sleep 0.1; done
if pgrep -f 'service-stop-node.ocf.ostrel.service.exe' >/dev/null; then fail "the meta-data run outlived the stop"; fi

# 2. The stop during a monitor.
install
settle
sed -i 's/^\[monitor\]$/[monitor]\nif hang=yes pidfile monitor.pid\nif hang=yes sleep 3600000/' \
    "$agents/service.scenario"
start
for _ in $(seq 600); do runs | grep -q 'service "monitor"' && break; sleep 0.1; done
runs | grep -q 'service "monitor"' || fail "no monitor: $(runs)"
printf 'yes' >"$node/hang.state"
wait_file "$agents/monitor.pid" 300
before_runs="$(runs | wc -l)"
before_announced="$(count "$node/zundar.log" 'About to run')"
stop_within 20
sleep 1
[ "$(runs | wc -l)" = "$before_runs" ] || fail "agents ran during the stop: $(runs | tail -n +"$before_runs")"
[ "$(count "$node/zundar.log" 'About to run')" = "$before_announced" ] || fail "runs announced during the stop"
for text in 'found not running' 'Stopping resource failed' "Couldn't start OCF resource"; do
    [ "$(count "$node/zundar.log" "$text")" = 0 ] || fail "'$text' in the log"
done
if runs | grep -qE '"(stop|demote)"'; then fail "services stopped: $(runs)"; fi

# 3. A flood of reloads behind a slow version check, then one that hangs.
install
sed -i 's/^\[--version\]$/[--version]\nif slow=hang sleep 3600000\nsleep 300/' "$node/velkadm.scenario"
start
send SIGHUP 100
sleep 1
stop_within 10
checks="$(count "$node/calls.log" 'velkadm "--version"')"
[ "$checks" -lt 10 ] || fail "$checks version checks for 100 reloads"
start
printf 'hang' >"$node/slow.state"
checks="$(count "$node/calls.log" 'velkadm "--version"')"
send SIGHUP
for _ in $(seq 200); do
    [ "$(count "$node/calls.log" 'velkadm "--version"')" -gt "$checks" ] && break
    sleep 0.1
done
stop_within 10

# 4. A hanging sh-ll-dev or hostname (web may be promoted and has no device
#    in the snapshot), each with a helper of its own sharing its output.
for tool in velkadm hostname; do
    install
    cat >"$node/velksetup.scenario" <<'SCENARIO'
[events2 *]
out exists resource name:web role:Secondary suspended:no may_promote:no promotion_score:0
out change resource name:web role:Secondary suspended:no may_promote:yes promotion_score:10102
sleep 3600000
SCENARIO
    cp "$bin/fake_tool.exe" "$node/helper.exe"
    printf 'pidfile helper.pid\nsleep 3600000\n' >"$node/helper.scenario"
    hang='spawn helper\npidfile tool.pid\nsleep 3600000\n'
    if [ "$tool" = hostname ]; then
        cp "$bin/fake_tool.exe" "$node/hostname.exe"
        printf "$hang" >"$node/hostname.scenario"
    else
        printf "[sh-ll-dev web]\n$hang" >>"$node/velkadm.scenario"
    fi
    start
    wait_file "$node/tool.pid" 600
    wait_file "$node/helper.pid" 300
    stop_within 20
    for exe in "$tool" helper; do
        for _ in $(seq 100); do pgrep -f "service-stop-node.$exe.exe" >/dev/null || break; sleep 0.1; done
        if pgrep -f "service-stop-node.$exe.exe" >/dev/null; then fail "$exe outlived the stop"; fi
    done
    if runs | grep -q '"start"'; then fail "a start after the stop: $(runs)"; fi
done
echo "service stop test passed"
