#!/usr/bin/env bash
# The log check beside the daemon running as a service under Wine's service
# manager:
#   service_log_check_test.sh <build-dir> <source-dir>
# - zundarctl.exe refuses a log that is a disabled snippet (named with
#   backslashes, in other case, through a stream or a hard link) and a pipe
#   that no server offers, and the service goes on running;
# - put live behind zundarctl's back, each keeps the service from starting:
#   it says why and writes nothing into the snippet;
# - with them gone the service starts, and the snippet is enabled.
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

build="$1"
src="$2"
node="$build/service-log-check-node"
bin="$build/tests/bin"
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; [ -f "$node/zundar.log" ] && tail -20 "$node/zundar.log"; exit 1; }
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
state() { w sc query zundar | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
wait_state() {
    for _ in $(seq 200); do [ "$(state)" = "$1" ] && return 0; sleep 0.1; done
    fail "state $(state), not $1"
}
# Waits up to 20 s until `file` contains `text`.
wait_for() {
    local file="$1" text="$2"
    for _ in $(seq 200); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "'$text' never appeared in $file"
}
# The control program in the node's folder: its output, and its exit code
# in `rc`.
ctl() {
    set +e
    out="$(cd "$node" && NO_COLOR=1 wine zundarctl.exe "$@" </dev/null 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}")"
    rc=$?
    set -e
}

cleanup() { w sc stop zundar >/dev/null || true; w sc delete zundar >/dev/null || true; }
trap cleanup EXIT
cleanup

rm -rf "$node"
mkdir -p "$node/snippets"
cp "$build/src/zundar.exe" "$build/src/zundarctl.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" "$node/"
cp "$src/tests/data/node/velksetup.scenario" "$src/tests/data/node/velkadm.scenario" "$node/"
printf 'snippets = "snippets"\n[[log]]\nlevel = "debug"\nfile = "zundar.log"\n[[debugger]]\n' >"$node/zundar.toml"
q_text='[[debugger]]
id = "q"'
printf '%s\n' "$q_text" >"$node/snippets/q.toml.disabled"
ln "$node/snippets/q.toml.disabled" "$node/q-hard.log"

into_q="It is the snippet folder's file 'snippets\\q.toml.disabled': the log would be written into a snippet"
no_server="No server offers this pipe"
logs=('snippets\q.toml.disabled' 'SNIPPETS\Q.TOML.DISABLED::$DATA' 'q-hard.log'
    '\\.\pipe\zundar-log-nothere')
whys=("$into_q" "$into_q" "$into_q" "$no_server")
bad() { printf "[[log]]\nfile = '%s'\n[[debugger]]\nid = \"bad\"\n" "$1"; }

w sc create zundar binPath= "$(winepath -w "$node/zundar.exe")" >/dev/null
w net start zundar | grep -q "started successfully" || fail "net start"
wait_state RUNNING
wait_for "$node/zundar.log" 'service status: running'

for i in "${!logs[@]}"; do
    log="${logs[$i]}"
    bad "$log" >"$node/snippets/bad.toml.disabled"
    ctl enable bad
    [ "$rc" = 1 ] || fail "enable with the log '$log' exited with $rc: $out"
    grep -qF "The log file '$log' of [[log]] table 2 cannot be opened" <<<"$out" || fail "$out"
    grep -qF "${whys[$i]}" <<<"$out" || fail "log '$log': $out"
    [ -f "$node/snippets/bad.toml.disabled" ] && [ ! -e "$node/snippets/bad.toml" ] ||
        fail "the snippet was enabled with the log '$log'"
done
rm -f "$node/snippets/bad.toml.disabled"
[ "$(state)" = RUNNING ] || fail "state $(state) after the refusals"

w net stop zundar >/dev/null || true
wait_state STOPPED
for i in "${!logs[@]}"; do
    log="${logs[$i]}"
    bad "$log" >"$node/snippets/bad.toml"
    rm -f "$node/stderr.log"
    # Refused before it takes the control pipe: the last run's lingering
    # does not matter.
    w net start zundar >/dev/null || true
    wait_state STOPPED
    wait_for "$node/stderr.log" "The log file '$log' of [[log]] table 2 cannot be opened"
    grep -qF "${whys[$i]}" "$node/stderr.log" || fail "log '$log': $(cat "$node/stderr.log")"
    rm -f "$node/snippets/bad.toml"
done
[ "$(tr -d '\r' <"$node/snippets/q.toml.disabled")" = "$q_text" ] ||
    fail "the disabled snippet was written to: $(cat "$node/snippets/q.toml.disabled")"

# The stopped process lingers a second after its report, holding the pipe
# name.
exe="$(winepath -w "$node/zundar.exe")"
running() { grep -qsaF -- "$exe" /proc/[0-9]*/cmdline; }
for _ in $(seq 200); do running || break; sleep 0.1; done
running && fail "the daemon's process did not end"
w net start zundar | grep -q "started successfully" || fail "net start after the refusals"
wait_state RUNNING
for _ in $(seq 200); do
    [ "$(grep -cF 'service status: running' "$node/zundar.log")" -ge 2 ] && break
    sleep 0.1
done
[ "$(grep -cF 'service status: running' "$node/zundar.log")" -ge 2 ] || fail "no second running"
ctl enable q
[ "$rc" = 0 ] || fail "enable q exited with $rc: $out"
wait_for "$node/zundar.log" "'id' is deprecated and ignored!"
echo "service log check test passed"
