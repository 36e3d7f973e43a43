#!/usr/bin/env bash
# The daemon as a real Windows service under Wine's service manager:
#   service_test.sh <build-dir> <source-dir>
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

build="$1"
src="$2"
node="$build/service-node"
bin="$build/tests/bin"
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; [ -f "$node/zundar.log" ] && tail -20 "$node/zundar.log"; exit 1; }
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
# Waits up to 20 s (wait_steps tenths of a second) until `file` contains `text`.
wait_for() {
    local file="$1" text="$2"
    for _ in $(seq "${wait_steps:-200}"); do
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
cp "$build/src/zundar.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" "$node/"
cp -r "$src/tests/data/node/." "$node/"
# The promoter's agents: the fake as ocf/ostrel/<agent>.exe. A service gets
# no FAKE_DIR, so each reads its scenario and logs its calls beside itself.
agents="$node/ocf/ostrel"
mkdir -p "$agents"
for a in guard velk service; do
    cp "$bin/fake_tool.exe" "$agents/$a.exe"
    cp "$src/tests/data/node/$a.scenario" "$src/tests/data/ocf-meta-data/$a.xml" "$agents/"
done
# The agents' runs, `agent "action"`, optionally without the monitors.
runs() { grep -v '^  ' "$agents/calls.log" | tr -d '\r'; }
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
# With a promoter configured the start-up first checks the tools' versions,
# which can outlast net start's own wait on a busy machine.
for _ in $(seq 200); do [ "$(state)" = RUNNING ] && break; sleep 0.1; done
[ "$(state)" = RUNNING ] || fail "state $(state) after start"
wait_for "$node/zundar.log" 'About to start zundar version v'
wait_for "$node/zundar.log" 'promotion_score: 10102'
metrics_line 'velk_resource_resources 2'
metrics_line 'velk_resource_promotionscore{name="web"} 10102'
# The sample's handler rule ran, with the update's variables.
wait_for "$node/zundar.log" "handler stdout: 'handler: resource web may now be promoted on this node"

# Failover: node-b is lost, the may-promote edge starts web's list in order,
# the Velk agent with start and promote since its meta-data offers both. A
# monitor tick before it finds the Velk agent not promoted and stops the
# list: those stops are left out. The scenario crashes the service right
# after its start, and the monitor that finds it stops the list: the runs
# are compared once that stop has reached the guard.
wait_steps=600 wait_for "$agents/calls.log" 'service "start"'
wait_for "$node/zundar.log" "run: resource 'web' may promote after 0ms"
expected='guard "meta-data"
velk "meta-data"
service "meta-data"
guard "start"
velk "start"
velk "promote"
service "start"
service "stop"
velk "demote"
guard "stop"'
started() {
    runs | grep -v '"monitor"' |
        awk 'd { next } /^guard "start"/ { s = 1 } s || !/"(stop|demote)"/ { print; d = s && /^guard "stop"/ }'
}
for _ in $(seq 600); do [ "$(started | tail -1)" = 'guard "stop"' ] && break; sleep 0.1; done
[ "$(started)" = "$expected" ] || fail "agent runs: $(runs)"
# The crash's stop went in reverse order, and the promotion tick starts the
# list again.
wait_steps=600 wait_for "$node/zundar.log" 'web-app cleaned up after its crash'
stop_order() { runs | tr '\n' ' ' | grep -qF 'service "monitor" service "stop" velk "demote" guard "stop" '; }
for _ in $(seq 200); do stop_order && break; sleep 0.1; done
stop_order || fail "stop order: $(runs)"
wait_steps=600 wait_for "$node/zundar.log" "got may_promote but start interval for 'web' too fast"
for _ in $(seq 600); do [ "$(runs | grep -c 'service "start"')" -ge 2 ] && break; sleep 0.1; done
[ "$(runs | grep -c 'service "start"')" -ge 2 ] || fail "no second start: $(runs)"
stops="$(runs | grep -c 'guard "stop"')"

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
# Ending the daemon stopped none of the promoter's agents.
[ "$(runs | grep -c 'guard "stop"')" = "$stops" ] || fail "stops after the daemon's end: $(runs)"

# And over the service manager. The stopped process lingers a second
# after its report, holding the pipe name.
sleep 2
w net start zundar | grep -q "started successfully" || fail "second net start"
wait_for "$node/zundar.log" 'promotion_score: 10102'
metrics_line 'velk_resource_resources 2'
w net stop zundar >/dev/null || true
for _ in $(seq 100); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
[ "$(state)" = STOPPED ] || fail "state $(state) after net stop"

# A log file that is the main file under another case of its name would
# have the service append its log to its own configuration: it refuses to
# start, says which file, and writes nothing into it.
cp "$node/zundar.toml" "$node/zundar.toml.before"
printf "[[log]]\nfile = 'ZUNDAR.TOML'\n" >"$node/snippets/own-log.toml"
rm -f "$node/stderr.log"
# Refused before it takes the pipe: the last run's lingering does not matter.
w net start zundar >/dev/null || true
for _ in $(seq 100); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
[ "$(state)" = STOPPED ] || fail "state $(state) with the main file as its log"
wait_for "$node/stderr.log" "It is the configuration file 'zundar.toml'"
grep -qF "The log file 'ZUNDAR.TOML' of [[log]] table 2 cannot be opened" "$node/stderr.log" ||
    fail "the refusal did not name the log: $(cat "$node/stderr.log")"
cmp -s "$node/zundar.toml" "$node/zundar.toml.before" || fail "the main file was written to"
rm -f "$node/snippets/own-log.toml" "$node/zundar.toml.before"

# Started from a console, the program refuses: standard error (the console)
# says that it runs as the service and how to install it, with the reason,
# and stderr.log keeps the same record.
rm -f "$node/stderr.log"
console() { (cd "$node" && wine zundar.exe "$@" </dev/null >"$node/console.out" 2>"$node/console.err"); }
set +e
console --allow-tty
rc=$?
set -e
[ "$rc" = 1 ] || fail "console start exited with $rc"
grep -q '^Error: ' "$node/stderr.log" || fail "no Error: line in stderr.log"
grep -qF 'Error: zundar runs as the Windows service `zundar`, not from a console' \
    "$node/console.err" || fail "console start said: $(cat "$node/console.err")"
grep -qF "sc create zundar binPath= $(winepath -w "$node/zundar.exe") start= auto" \
    "$node/console.err" || fail "no install command: $(cat "$node/console.err")"
grep -qF 'Caused by:' "$node/console.err" || fail "no reason: $(cat "$node/console.err")"
[ ! -s "$node/console.out" ] || fail "console start wrote to stdout: $(cat "$node/console.out")"
# Installed below a path with a blank and letters beyond ASCII, the command
# quotes the path for sc, and a console (Wine's, on a terminal) shows the
# path's letters as they are, whatever its code page; the file gets UTF-8.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
odd="$build/service-node-odd/Program Files/zündar ö"
rm -rf "$build/service-node-odd"
mkdir -p "$odd"
cp "$node/zundar.exe" "$odd/"
odd_bin="binPath= \"\\\"$(winepath -w "$odd/zundar.exe")\\\"\""
(cd "$odd" && wine zundar.exe </dev/null >/dev/null 2>"$odd/console.err") || true
grep -qF "$odd_bin start= auto" "$odd/console.err" || fail "odd path: $(cat "$odd/console.err")"
grep -qF "$odd_bin start= auto" "$odd/stderr.log" || fail "odd path: $(cat "$odd/stderr.log")"
# A wide terminal, so that the console does not wrap the line.
(cd "$odd" && LANG=C.UTF-8 script -qec 'stty cols 1000; wine zundar.exe' /dev/null \
    </dev/null >"$odd/tty.out" 2>&1) || true
tr -d '\r' <"$odd/tty.out" | grep -qF "$odd_bin start= auto" ||
    fail "odd path on a console: $(tr -d '\r' <"$odd/tty.out")"
rm -rf "$build/service-node-odd"
# Help and version requests answer on standard output before the service
# dispatcher, and touch no stderr.log.
rm -f "$node/stderr.log"
for a in -h --help -V --version; do
    console "$a" || fail "zundar $a exited with $?: $(cat "$node/console.err")"
    case "$a" in
        -h | --help) grep -q 'allow-tty' "$node/console.out" || fail "$a: $(cat "$node/console.out")" ;;
        *) grep -qE '^[0-9]+\.[0-9]+\.[0-9]+' "$node/console.out" || fail "$a: $(cat "$node/console.out")" ;;
    esac
done
[ ! -e "$node/stderr.log" ] || fail "help or version wrote stderr.log: $(cat "$node/stderr.log")"
echo "service test passed"
