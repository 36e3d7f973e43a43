#!/usr/bin/env bash
# The README's first command end to end: scripts/run-node.sh on the programs
# of a build directory, through the failover scenario, then the commands it
# prints, then Ctrl-C.
#   run_node_test.sh <build-dir> <source-dir>
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"
# Job control: the script runs in a process group of its own, which gets the
# SIGINT a terminal's Ctrl-C would send.
set -m

build="$(cd "$1" && pwd)"
src="$2"
work="$build/run-node-test"
rm -rf "$work"
mkdir -p "$work"
out="$work/out.txt"
node="$work/node"

fail() {
    echo "FAIL: $*"
    echo "--- script output:"
    cat "$out"
    [ -f "$node/zundar.log" ] && { echo "--- zundar.log (end):"; tail -40 "$node/zundar.log"; }
    exit 1
}
# Waits up to `limit` seconds (60) until the output holds `text` `n` times (1).
wait_out() {
    local text="$1" n="${2:-1}" limit="${3:-60}"
    for _ in $(seq $((limit * 10))); do
        [ "$(grep -cF -- "$text" "$out" || true)" -ge "$n" ] && return 0
        sleep 0.1
    done
    fail "'$text' not $n times in the output"
}
expect() { grep -qF -- "$2" <<<"$1" || fail "expected '$2' in: $1"; }

ZUNDAR_SKIP_INSTALL=1 ZUNDAR_BUILD_DIR="$build" ZUNDAR_NODE_DIR="$node" \
    "$src/scripts/run-node.sh" >"$out" 2>&1 &
script=$!
cleanup() { kill -KILL -- -"$script" 2>/dev/null || true; }
trap cleanup EXIT

wait_out "The log follows"
pid="$(sed -n 's/^zundar runs on a simulated node in .* (pid \([0-9]*\))\.$/\1/p' "$out")"
[ -n "$pid" ] || fail "no pid printed"
# The printed commands, run as a reader pastes them: from the source tree.
printed() { sed -n "s/^  \(.*$1\)  .*/\1/p; s/^  \(.*$1\)$/\1/p" "$out" | head -1 | sed 's/ *$//'; }
run() { (cd "$src" && bash -c "$1" 2>&1); }
status_cmd="$(printed 'zundarctl status')"
ls_cmd="$(printed 'zundarctl ls')"
disable_cmd="$(printed 'zundarctl disable metrics')"
reload_cmd="$(printed 'SIGHUP')"
curl_cmd="$(sed -n 's/^Metrics: //p' "$out")"
edit_cmd="$(printed 'zundarctl edit web')"
for c in status_cmd ls_cmd disable_cmd reload_cmd curl_cmd edit_cmd; do
    [ -n "${!c}" ] || fail "no $c printed"
done

# Before the failover node-b is Primary, and nothing runs here. The banner
# comes before the daemon has started the event stream, which makes node-b
# Primary (web-peer.state) and loses it 3 s later: ask once it is Primary,
# and judge the answer only if it stayed so for the whole call (a loaded
# machine may take longer).
peer() { cat "$node/web-peer.state" 2>/dev/null || true; }
for _ in $(seq 600); do [ -n "$(peer)" ] && break; sleep 0.1; done
peer_before="$(peer)"
s="$(run "$status_cmd")" || fail "status: $s"
if [ "$peer_before" = Primary ] && [ "$(peer)" = Primary ]; then
    expect "$s" "Promoter: Resource web currently active on node 'node-b'"
else
    echo "note: node-b was lost before the status call ended; its answer is not checked"
fi

# The failover, step by step in this order (the shortened log).
wait_out "service: web-app started" 2 120
# Each thread's lines come in order: the promoter's with its agents' (the
# runner's "About to run" and what the stand-ins write), and the updates.
in_order() {
    local at=0 n step
    for step in "$@"; do
        n="$(tail -n +$((at + 1)) "$out" | grep -nF -m1 -- "$step" | cut -d: -f1 || true)"
        [ -n "$n" ] || fail "step '$step' missing after line $at"
        at=$((at + n))
    done
}
# The promoter takes the rising edge that follows the crash between its
# monitor rounds: on a busy machine only after the promotion tick has
# started the list again. Wait until it has: the edge is "too fast", or it
# starts the list itself (a second "may promote after"); then until every
# start it led to has ended.
edge_taken() {
    grep -qE "start interval for 'web' too fast$" "$out" ||
        [ "$(grep -cF "may promote after" "$out" || true)" -ge 2 ]
}
for _ in $(seq 3000); do edge_taken && break; sleep 0.1; done
edge_taken || fail "the rising edge after the crash was never taken"
last_edge_started() {
    tail -n +"$(grep -nF "may promote after" "$out" | tail -1 | cut -d: -f1)" "$out" |
        grep -qF "About to run ocf/ostrel/guard start"
}
for _ in $(seq 3000); do last_edge_started && break; sleep 0.1; done
list_starts="$(grep -cF "About to run ocf/ostrel/guard start" "$out" || true)"
wait_out "service: web-app started" "$list_starts" 300
# Every restart keeps 20 s from the start before it: the rising edge comes
# too early ("too fast", from the edge or the promotion tick), and the tick
# starts the list once they have passed; or, where the promoter was busy
# with its agents until then, the edge itself does, with a second "may
# promote after" (the log's times are whole seconds).
at() { date -d "$(grep -F -- "$1" "$out" | sed -n "${2}p" | cut -c1-23)" +%s; }
for k in $(seq 2 "$list_starts"); do
    [ $(($(at "About to run ocf/ostrel/guard start" "$k") - $(at "About to run ocf/ostrel/guard start" $((k - 1))))) -ge 19 ] ||
        fail "the list started again within 20 s"
done
too_fast=()
second_start="$(grep -nF "About to run ocf/ostrel/guard start" "$out" | sed -n 2p | cut -d: -f1)"
if head -n "$second_start" "$out" | grep -qF "start interval for 'web' too fast"; then
    too_fast=("got may_promote but start interval for 'web' too fast")
else
    echo "note: the rising edge was taken 20 s or more after the first start; no 'too fast' step"
fi
starts="$(grep -cF "may promote after" "$out")"
case "$starts" in
    1) ;;
    2) [ $(($(at "may promote after" 2) - $(at "may promote after" 1))) -ge 19 ] ||
           fail "a second start within 20 s of the first" ;;
    *) fail "$starts rising-edge starts" ;;
esac
in_order \
    "web: connection to peer 1 (node-b), lost, did it crash?" \
    "run: resource 'web' may promote after 0ms" \
    "About to run ocf/ostrel/guard start" \
    "About to run ocf/ostrel/velk start" \
    "About to run ocf/ostrel/velk promote" \
    "About to run ocf/ostrel/service start" \
    "stderr is service: web-app started" \
    "stderr is service: web-app is not running, it crashed" \
    "About to run ocf/ostrel/service stop" \
    "stderr is service: web-app cleaned up after its crash" \
    "About to run ocf/ostrel/velk demote" \
    "About to run ocf/ostrel/guard stop" \
    "${too_fast[@]}" \
    "About to run ocf/ostrel/guard start" \
    "About to run ocf/ostrel/velk start" \
    "About to run ocf/ostrel/velk promote" \
    "About to run ocf/ostrel/service start" \
    "stderr is service: web-app started"
wait_out "Resource Change web: role: Primary, may_promote: false" 2
in_order \
    "Connection Exists web: conn_name: \"node-b\", connection_state: Connected, peer_role: Primary" \
    "Connection Change web: conn_name: \"node-b\", connection_state: Connecting, peer_role: Unknown" \
    "Resource Change web: role: Secondary, may_promote: true" \
    "Resource Change web: role: Primary, may_promote: false" \
    "Resource Change web: role: Secondary, may_promote: true" \
    "Resource Change web: role: Primary, may_promote: false"
wait_out "handler: resource web may now be promoted on this node" 2
# The shortened log leaves the debugger's dumps and the monitor runs out.
grep -q "About to run ocf/ostrel/.* monitor" "$out" && fail "monitor runs shown"
grep -q "^        resource_name:" "$out" && fail "a debugger record shown whole"

# Primary and quiet: two monitor ticks without a word. A promoter that a
# busy machine kept behind its updates first works through the ones it
# still holds: until it takes the one that web is Primary, the promotion
# tick sees that web may promote and, 20 s after the last start, starts the
# list again. So the node settles within a few minutes and then stays
# quiet. (The tick's "too fast" meanwhile is no start.)
spoken() { grep -vF "too fast (we may promote, but we don't)" "$out" || true; }
quiet=
for _ in $(seq 15); do
    before="$(spoken | wc -l)"
    sleep 11
    if [ "$(spoken | wc -l)" = "$before" ]; then
        quiet=1
        break
    fi
done
[ -n "$quiet" ] || fail "the node is not quiet: $(spoken | tail -n +$((before + 1)))"

# A second run on the same node while this one's daemon runs refuses, and
# leaves the node as it is (the checks below use it). Were it to start, the
# interrupt ends it.
s="$(ZUNDAR_SKIP_INSTALL=1 ZUNDAR_BUILD_DIR="$build" ZUNDAR_NODE_DIR="$node" \
    timeout -s INT 20 "$src/scripts/run-node.sh" 2>&1)" && fail "a second run started: $s"
expect "$s" "a daemon of an earlier run still works in $node"
expect "$s" "or kill $pid)."
kill -0 "$pid" 2>/dev/null || fail "the daemon ended on a second run"

s="$(run "$status_cmd")" || fail "status: $s"
expect "$s" "snippets/web.toml:"
expect "$s" "Promoter: Resource web currently active on this node"
expect "$s" "     Guard agent for web, current state is not masked"
expect "$s" "   • VELK agent for VELK resource web, current state is Primary"
expect "$s" "   • web-app, running"
expect "$s" "Prometheus: listening on 127.0.0.1:"
s="$(run "$ls_cmd")" || fail "ls: $s"
expect "$s" '- Promoter: web; start = ["ocf:ostrel:service name=web-app"]'
expect "$s" "- Prometheus: 127.0.0.1:"
s="$(run "$curl_cmd")" || fail "curl: $s"
expect "$s" 'velk_resource_promotionscore{name="web"} 10102'
expect "$s" 'velk_device_size_bytes{name="web",volume="0",minor="1"} 1073741824'

# Reloads: zundarctl's own after a change, and the helper's bare one.
# Every reload keeps the main file's debugger running.
reloads() { grep -cF "start_from_config: keeping old config 'Debugger(" "$node/zundar.log" || true; }
wait_reloads() {
    for _ in $(seq 300); do [ "$(reloads)" -ge "$1" ] && return 0; sleep 0.1; done
    fail "not $1 reloads"
}
r="$(reloads)"
s="$(run "$disable_cmd")" || fail "disable: $s"
wait_reloads $((r + 1))
s="$(run "${disable_cmd/disable/enable}")" || fail "enable: $s"
wait_reloads $((r + 2))
# The endpoint is back (its listener starts just after the reload's line).
for _ in $(seq 50); do s="$(run "$curl_cmd" || true)"; [ -n "$s" ] && break; sleep 0.1; done
expect "$s" 'velk_resource_promotionscore{name="web"} 10102'
run "$reload_cmd" >/dev/null || fail "reload helper"
wait_reloads $((r + 3))
# An edit through a scripted editor: a new setting for web, saved, reloaded.
editor="$work/editor.sh"
printf '#!/bin/sh\nprintf "sleep-before-promote-factor = 2\\n" >>"$1"\n' >"$editor"
chmod +x "$editor"
s="$(run "EDITOR=$editor $edit_cmd")" || fail "edit: $s"
grep -qx "sleep-before-promote-factor = 2" "$node/snippets/web.toml" || fail "edit not saved"
wait_reloads $((r + 4))
s="$(run "$status_cmd")" || fail "status after edit: $s"
expect "$s" "   • web-app, running"

# Ctrl-C ends the daemon and the script.
kill -INT -- -"$script"
for _ in $(seq 200); do kill -0 "$script" 2>/dev/null || break; sleep 0.1; done
kill -0 "$script" 2>/dev/null && fail "the script still runs after Ctrl-C"
wait "$script" || fail "the script ended with $?"
kill -0 "$pid" 2>/dev/null && fail "the daemon still runs after Ctrl-C"
expect "$(cat "$out")" "zundar ended."
trap - EXIT
echo "run-node test passed"
