#!/usr/bin/env bash
# Installs what the build needs, then builds and tests both targets:
# Linux (debug, sanitizers) and Windows (mingw-w64, run under Wine).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [ "${ZUNDAR_SKIP_INSTALL:-0}" != 1 ]; then
    ./scripts/install-deps.sh
fi

status=0
summary=()

run_preset() {
    local preset="$1"; shift
    local log="build/ctest-$preset.log"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    mkdir -p build
    set +e
    "$@" ctest --preset "$preset" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    set -e
    summary+=("$preset: $(grep -E 'tests passed|tests failed' "$log" | tail -1)")
    if [ "$rc" -ne 0 ]; then status=1; fi
}

run_preset linux
# The threaded test programs under the thread sanitizer. Its runtime needs
# the classic address-space layout on kernels with wide mmap randomisation.
run_preset linux-tsan setarch "$(uname -m)" -R
run_preset windows ./scripts/with-wine.sh build/windows

echo
echo "== test summary =="
printf '%s\n' "${summary[@]}"
exit "$status"
