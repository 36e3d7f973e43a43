#!/usr/bin/env bash
# The service's stop under Wine's service manager while thousands of handler
# runs wait in the handler plugin's queue and the promoter is busy:
#   service_queued_stop_test.sh <build-dir> <source-dir>
# no handler starts after the stop-pending report, and the stop takes the
# orderly path; the time `net stop` and the whole stop took is printed.
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

build="$1"
src="$2"
node="$build/service-queued-stop-node"
bin="$build/tests/bin"
agents="$node/ocf/ostrel"
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; [ -f "$node/zundar.log" ] && tail -30 "$node/zundar.log"; exit 1; }
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
state() { w sc query zundar | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
log() { tr -d '\r' <"$node/zundar.log"; }
count() { grep -cF -- "$1" || true; }

cleanup() { w sc stop zundar >/dev/null || true; w sc delete zundar >/dev/null || true; }
trap cleanup EXIT
cleanup

rm -rf "$node"
mkdir -p "$agents"
cp "$build/src/zundar.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" "$bin/sh.exe" "$node/"
cp -r "$src/tests/data/node/." "$node/"
for a in guard velk service; do
    cp "$bin/fake_tool.exe" "$agents/$a.exe"
    cp "$src/tests/data/node/$a.scenario" "$src/tests/data/ocf-meta-data/$a.xml" "$agents/"
done
# A dump of 3000 resources with a device each, printed at once, and a rule
# that matches every resource and device update.
awk 'BEGIN { for (i = 0; i < 3000; i++) {
    printf "exists resource name:r%d role:Secondary suspended:no may_promote:no promotion_score:0\n", i
    printf "exists device name:r%d volume:0 minor:%d disk:UpToDate client:no quorum:yes size:1048576\n", i, i + 10
} }' >"$node/dump.txt"
printf '[events2 * #1]\ncat dump.txt\nsleep 3600000\n[events2 *]\nsleep 3600000\n' \
    >"$node/velksetup.scenario"
cat >>"$node/zundar.toml" <<'TOML'

[[umh]]
[[umh.resource]]
name = "every-resource"
command = 'exit 0'
[[umh.device]]
name = "every-device"
command = 'exit 0'
TOML

w sc create zundar binPath= "$(winepath -w "$node/zundar.exe")" >/dev/null
w net start zundar | grep -q "started successfully" || fail "net start"
for _ in $(seq 600); do
    [ "$(log 2>/dev/null | count "spawn_command: starting handler 'exit 0'")" -ge 20 ] && break
    sleep 0.1
done
[ "$(log | count "spawn_command: starting handler 'exit 0'")" -ge 20 ] || fail "no handlers started"

t0=$(date +%s.%N)
echo "net stop at $(date -u +%T.%N) UTC"
timeout 60 wine net stop zundar </dev/null >/dev/null 2>&1 || true
t_net=$(date +%s.%N)
# The time is printed, not asserted: on a quiet machine the stop takes a
# few seconds, while on a busy one Wine alone may take longer to deliver
# it. What is checked is that it took the orderly path and started nothing.
for _ in $(seq 600); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
t1=$(date +%s.%N)
[ "$(state)" = STOPPED ] || fail "state $(state) after net stop"
echo "net stop returned after $(echo "$t_net - $t0" | bc) s, stopped after $(echo "$t1 - $t0" | bc) s"
# The stopped process lingers a second after its report.
for _ in $(seq 50); do [ "$(log | count 'service status: stopped')" -ge 2 ] && break; sleep 0.1; done

stopping="$(log | sed -n '/service status: stop pending/,$p')"
[ -n "$stopping" ] || fail "no stop-pending report"
[ "$(count 'spawn_command: starting handler' <<<"$stopping")" = 0 ] ||
    fail "handlers started after the stop: $(count 'spawn_command: starting handler' <<<"$stopping")"
grep -qE 'INFO \[zundar::plugin::umh\] run: the daemon is stopping: [1-9][0-9]* handler runs not started' \
    <<<"$stopping" || fail "no count of the handler runs left"
grep -qF 'service status: stopped' <<<"$stopping" || fail "no stopped report"
for text in 'core did not exit successfully' 'disconnected channel' 'main exited with error' \
    'plugin ended with error'; do
    [ "$(log | count "$text")" = 0 ] || fail "'$text' in the log"
done
echo "service queued stop test passed"
