#!/usr/bin/env bash
# The control program's edit under Wine when the disk takes no more (here a
# file-size limit, which Wine's writes meet as Linux's): a write that fails
# never cuts the operator's text short, and the message names the file that
# keeps all of it.
#   edit_full_disk_test.sh <build-dir>
# Expects WINEPREFIX and a running wineserver (scripts/with-wine.sh).
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

build="$1"
bin="$build/tests/bin"
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; exit 1; }

dir="$(mktemp -d "$build/edit-full-disk.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
cp "$build/src/zundarctl.exe" "$dir/"
cp "$bin/fake_tool.exe" "$dir/editor.exe"
mkdir "$dir/snippets"
printf 'snippets = "snippets"\n' >"$dir/zundar.toml"

promoter='[[promoter]]
[promoter.resources.r0]
start = ["ocf:ostrel:ip ip=1"]
'
for _ in 1 2 3 4 5; do
    promoter+="# a comment that makes the snippet as long as real ones
"
done
printf '%s' "$promoter" >"$dir/snippets/p.toml"
edited="${promoter/ip=1\"/ip=1\",\"data.mount\"}"
# The editor adds a mount unit on top, which sends the snippet back with the
# error in a longer header.
printf '%s\n' 'replace ip=1" ip=1","data.mount"' >"$dir/editor.scenario"

header='#| Please edit the snippet below. Lines beginning with a '"'"'#|'"'"' will be ignored,
#| and an empty file will abort the edit. If an error occurs while saving this file will be
#| reopened with the relevant failures.
#|
#| Happy editing:
'
# Room for the first pass (header and edit), not for the second.
limit=$((${#header} + ${#edited} + 30))

set +e
out="$(cd "$dir" && trap '' XFSZ &&
    EDITOR=editor NO_COLOR=1 prlimit --fsize="$limit" wine zundarctl.exe edit p 2>&1 </dev/null)"
code=$?
set -e
out="$(printf '%s' "$out" | tr -d '\r')"

[ "$code" = 1 ] || fail "exit code $code: $out"
case "$out" in
"Error: Could not edit snippets\\p.toml, the edit is kept in "*) ;;
*) fail "unexpected message: $out" ;;
esac
kept=("$dir"/snippets/.zundarctl-edit-*.tmp)
[ "${#kept[@]}" = 1 ] && [ -f "${kept[0]}" ] || fail "not one kept file: ${kept[*]}"
case "$out" in
*"$(basename "${kept[0]}")"*) ;;
*) fail "the message does not name $(basename "${kept[0]}"): $out" ;;
esac
[ "$(grep -v '^#|' "${kept[0]}")" = "$(printf '%s' "$edited" | grep -v '^#|')" ] ||
    fail "the kept file does not hold the whole edit: $(cat "${kept[0]}")"
[ "$(cat "$dir/snippets/p.toml")" = "$(printf '%s' "$promoter")" ] || fail "the snippet changed"
echo "ok: $out"
