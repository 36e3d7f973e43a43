#!/usr/bin/env bash
# Installs what the build needs, builds the programs and starts the daemon on
# a simulated node. The daemon's service core is not built yet: for now it
# prints its name and version.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [ "${ZUNDAR_SKIP_INSTALL:-0}" != 1 ]; then
    ./scripts/install-deps.sh
fi
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target zundar zundarctl kolvar
exec build/linux-release/src/zundar "$@"
