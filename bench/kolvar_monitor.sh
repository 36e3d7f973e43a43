#!/usr/bin/env bash
# Wall time and peak memory of one `velk monitor` run of the agent program
# against the fake status tool, beside the fake tool run alone (the floor:
# what the agent cannot avoid paying for its one child process).
#   bench/kolvar_monitor.sh [runs]     (default 300; optimised build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
runs="${1:-300}"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target kolvar fake_tool >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ocf/ostrel" "$work/tools"
cp build/linux-release/kolvar/kolvar "$work/ocf/ostrel/velk"
cp build/linux-release/tests/bin/velksetup "$work/tools/"
cp tests/data/kolvar/status_primary_crlf.json "$work/tools/status.json"
printf 'cat status.json\n' >"$work/tools/velksetup.scenario"
export FAKE_DIR="$work/tools" PATH="$work/tools:$PATH" OCF_RESKEY_velk_resource=r0
cd "$work"

# Mean wall time per run in microseconds.
wall_us() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}
# Largest resident set of the process or any child it waited for, in KiB.
peak_kib() {
  local max=0 m
  for ((i = 0; i < 20; i++)); do
    m=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    ((m > max)) && max=$m
  done
  echo "$max"
}

ocf/ostrel/velk monitor && code=0 || code=$?
[ "$code" = 8 ] || { echo "velk monitor answered $code, not 8" >&2; exit 1; }
rm -f tools/calls.log
agent=$(wall_us ocf/ostrel/velk monitor)
rm -f tools/calls.log
floor=$(wall_us velksetup status r0 --json)
rm -f tools/calls.log
agent_kib=$(peak_kib ocf/ostrel/velk monitor)
floor_kib=$(peak_kib velksetup status r0 --json)
printf '%-32s %10s %12s\n' "" "wall (us)" "peak (KiB)"
printf '%-32s %10s %12s\n' "kolvar velk monitor (whole run)" "$agent" "$agent_kib"
printf '%-32s %10s %12s\n' "fake velksetup alone (floor)" "$floor" "$floor_kib"
printf '%-32s %10s\n' "kolvar's own share" "$((agent - floor))"
