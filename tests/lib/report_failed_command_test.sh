#!/usr/bin/env bash
# What report_failed_command.sh prints for scripts that end on a failed
# command, and that it prints nothing where a failure is checked or -e is
# off:
#   report_failed_command_test.sh <source-dir>
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/report_failed_command.sh"

src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Each case: a script's lines after the sourcing line (which is line 3), then
# what it must print. Every script ends with `echo end` if nothing ends it.
check() {
    local body="$1" want="$2" out
    printf '#!/usr/bin/env bash\nset -Eeuo pipefail\n. "%s"\n%s\necho end\n' \
        "$src/tests/lib/report_failed_command.sh" "$body" >"$work/s.sh"
    out="$(bash "$work/s.sh" 2>&1)" || true
    [ "$out" = "$want" ] || fail "for:
$body
printed:
$out
instead of:
$want"
}

check 'false' 'FAIL: s.sh line 4: "false" exited with 1'
# A function: its line and the caller's.
check $'f() {\n    ls /nonexistent/x 2>/dev/null\n}\nf' \
    'FAIL: s.sh line 5 in f() called from line 7: "ls /nonexistent/x 2> /dev/null" exited with 2'
# bash names a pipeline's last command; the statuses show which one failed.
check $'w() { (exit 5) | tr -d x; }\nw sc create' \
    'FAIL: s.sh line 4 in w() called from line 5: "tr -d x" exited with 5 (pipeline statuses: 5 0)'
# A function whose output is thrown away, as the Windows tests call `w`.
check $'w() { (exit 3) | tr -d x; }\nw sc create >/dev/null' \
    'FAIL: s.sh line 4 in w() called from line 5: "tr -d x" exited with 3 (pipeline statuses: 3 0)'
# A command that is no pipeline shows no statuses left behind by one.
check $'true | true\n[[ a == b ]]' 'FAIL: s.sh line 5: "[[ a == b ]]" exited with 1'
# Checked failures, and failures inside a command substitution (where -e is
# off) print nothing.
check $'false || true\nif false; then :; fi\nx="$(false; echo x)"\n! true | false\nf() { false; echo in f; }\nf || true' \
    $'in f\nend'
