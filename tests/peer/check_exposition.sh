#!/usr/bin/env bash
# The exposition against real parsers of the text format:
#   check_exposition.sh <exposition_dump program>
# promtool's linter may only object to the two byte counters whose names
# lack "_total"; the names are fixed, since dashboards rely on them.
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

dump="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

allowed='^velk_peerdevice_(sent|received)_bytes counter metrics should have "_total" suffix$'

for mode in --enums --no-enums; do
    "$dump" "$mode" >"$dir/text"
    set +e
    promtool check metrics <"$dir/text" >"$dir/out" 2>&1
    rc=$?
    set -e
    if grep -vE "$allowed" "$dir/out" | grep -q .; then
        echo "promtool ($mode) reported:"; cat "$dir/out"; exit 1
    fi
    # Exit status 3 stands for lint warnings only.
    if [ "$rc" != 0 ] && [ "$rc" != 3 ]; then
        echo "promtool ($mode) failed with $rc:"; cat "$dir/out"; exit 1
    fi

    /usr/bin/python3 - "$dir/text" "$mode" <<'PY'
import sys
from prometheus_client.parser import text_string_to_metric_families

text = open(sys.argv[1], encoding="utf-8").read()
enums = sys.argv[2] == "--enums"
families = {f.name: f for f in text_string_to_metric_families(text)}
# The client library drops the "_total" of counter family names.
def fam(name):
    return families.get(name) or families[name.removesuffix("_total")]

expected = 28 if enums else 25
assert len(families) == expected, (len(families), sorted(families))
assert fam("velk_resource_resources").samples[0].value == 6
names = {s.labels["name"] for s in fam("velk_resource_suspended").samples}
assert names == {"web", "db", 'quote"back\\slash', "line\nfeed", "huge", "bare"}, names
conns = {s.labels["conn_name"] for s in fam("velk_connection_congested").samples}
assert 'node "b" \\ east' in conns, conns
size = [s for s in fam("velk_device_size_bytes").samples if s.labels["name"] == "huge"][0]
assert size.value == float(104857600 * (1 << 33) * 1024), size
if enums:
    for f, per in (("velk_resource_role", 3), ("velk_connection_state", 10), ("velk_device_state", 10)):
        samples = fam(f).samples
        assert len(samples) % per == 0 and sum(s.value for s in samples) == len(samples) // per, f
print("prometheus_client parsed", len(families), "families")
PY
done
echo "exposition accepted"
