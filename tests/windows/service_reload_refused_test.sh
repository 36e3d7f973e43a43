#!/usr/bin/env bash
# The service under Wine's service manager when a snippet is copied beside
# itself by hand (as Explorer's "web - Copy.toml"), so that a plugin is
# configured twice:
#   service_reload_refused_test.sh <build-dir> <source-dir>
# - a later `zundarctl disable` goes through, warns that the daemon refuses
#   the configuration on disk and keeps its old one, and asks for a reload;
# - the daemon refuses that reload ("main: failed to reload config, reusing
#   old: duplicate config: ...") and runs on: the service stays RUNNING and
#   its process lives, with its plugins as they were;
# - removing the copy mends it: no warning, and the reload is taken.
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -euo pipefail

build="$1"
src="$2"
node="$build/service-reload-refused-node"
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
ctl() { (cd "$node" && wine zundarctl.exe "$@" </dev/null 2>&1 | tr -d '\r'); }
exe_win=""
running() { grep -qsaF -- "$exe_win" /proc/[0-9]*/cmdline; }

cleanup() { w sc stop zundar >/dev/null || true; w sc delete zundar >/dev/null || true; }
trap cleanup EXIT
cleanup

rm -rf "$node"
mkdir -p "$agents"
cp "$build/src/zundar.exe" "$build/src/zundarctl.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" \
    "$bin/sh.exe" "$node/"
cp -r "$src/tests/data/node/." "$node/"
for a in guard velk service; do
    cp "$bin/fake_tool.exe" "$agents/$a.exe"
    cp "$src/tests/data/node/$a.scenario" "$src/tests/data/ocf-meta-data/$a.xml" "$agents/"
done
printf '[[debugger]]\nid = "extra"\n' >"$node/snippets/extra.toml"
exe_win="$(winepath -w "$node/zundar.exe")"

w sc create zundar binPath= "$exe_win" >/dev/null
w net start zundar | grep -q "started successfully" || fail "net start"
for _ in $(seq 200); do [ "$(state)" = RUNNING ] && break; sleep 0.1; done
[ "$(state)" = RUNNING ] || fail "state $(state) after start"
wait_for "$node/zundar.log" 'promotion_score: 10102'

# The copy made by hand: nothing reads it until the next reload.
cp "$node/snippets/web.toml" "$node/snippets/web - Copy.toml"
out="$(ctl disable extra)"
grep -qF "WARN: The daemon refuses the configuration these files make, so at the reload it keeps the one it runs with (and it would not start with them): duplicate config: 'Promoter(" <<<"$out" ||
    fail "zundarctl disable said: $out"
[ -f "$node/snippets/extra.toml.disabled" ] || fail "extra.toml was not disabled"
wait_for "$node/zundar.log" "WARN [zundar::main_windows] main: failed to reload config, reusing old: duplicate config: 'Promoter("
# A reload asked for after it is served only once the refused one is over:
# when it is, the daemon has run on past the refusal.
w "$bin/control_send.exe" '\\.\pipe\zundar' "SIGHUP" >/dev/null
refused='failed to reload config, reusing old: duplicate config'
for _ in $(seq 600); do
    [ "$(grep -cF "$refused" "$node/zundar.log")" -ge 2 ] && break
    sleep 0.1
done
[ "$(grep -cF "$refused" "$node/zundar.log")" -ge 2 ] || fail "the next reload was not served"
[ "$(state)" = RUNNING ] || fail "state $(state) after the refused reload"
running || fail "the daemon's process ended at the refused reload"
grep -qF 'main exited with error' "$node/zundar.log" && fail "the service main ended"
grep -qF 'start_from_config: stopping old config' "$node/zundar.log" && fail "a plugin was stopped"

# Taking the copy away mends it; that reload is taken and the disabled
# snippet's debugger stops.
out="$(ctl rm --force "web - Copy")"
grep -qF 'WARN:' <<<"$out" && fail "zundarctl rm warned: $out"
[ -e "$node/snippets/web - Copy.toml" ] && fail "the copy is still there"
wait_for "$node/zundar.log" 'start_from_config: stopping old config'
[ "$(state)" = RUNNING ] || fail "state $(state) after the mended reload"

w net stop zundar >/dev/null || true
for _ in $(seq 100); do [ "$(state)" = STOPPED ] && break; sleep 0.1; done
[ "$(state)" = STOPPED ] || fail "state $(state) after net stop"
echo "service reload refused test passed"
