#!/usr/bin/env bash
# Installs what the build needs, then builds and tests both targets:
# Linux (debug, sanitizers) and Windows (mingw-w64, run under Wine).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# ZUNDAR_SKIP_INSTALL=1 skips the package manager only: a fresh clone still
# needs pugixml's source, which the Windows build compiles.
if [ "${ZUNDAR_SKIP_INSTALL:-0}" != 1 ]; then
    ./scripts/install-deps.sh
else
    # Without it only the windows preset fails, at its configure step.
    ./scripts/pugixml-source.sh || echo "pugixml source not unpacked" >&2
fi

status=0
summary=()

# Configures, builds and tests one preset. A failure at any step is noted in
# the summary and the next preset still runs.
run_preset() {
    local preset="$1"; shift
    local log="build/ctest-$preset.log"
    mkdir -p build
    if ! cmake --preset "$preset" >/dev/null; then
        summary+=("$preset: configure failed")
        status=1
        return 0
    fi
    if ! cmake --build --preset "$preset"; then
        summary+=("$preset: build failed")
        status=1
        return 0
    fi
    set +e
    "$@" ctest --preset "$preset" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    set -e
    local line
    line="$(grep -E 'tests passed|tests failed' "$log" | tail -1 || true)"
    summary+=("$preset: ${line:-ctest ended with exit code $rc}")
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
