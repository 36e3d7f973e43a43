#!/usr/bin/env bash
# handler_output_memory.sh [seconds]
# The daemon's peak memory while handlers write without bound: the simulated
# node of scripts/run-node.sh (linux-release build), once with a handler that
# prints one line and once with two that flood their output (200 MB, and
# `yes`, which never stops). Prints the peak resident size (VmHWM) of each
# run; the flooding run should stay within a few MB of the quiet one.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-15}"

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target zundar kolvar fake_tool >/dev/null
bin=build/linux-release/tests/bin

# One run: a node whose handler rule runs $1; prints VmHWM in kB.
run() {
    local node
    node="$(mktemp -d)"
    cp build/linux-release/src/zundar "$bin/velksetup" "$bin/velkadm" "$node/"
    mkdir -p "$node/ocf/ostrel" "$node/guards"
    cp build/linux-release/kolvar/kolvar "$node/ocf/ostrel/velk"
    cp build/linux-release/kolvar/kolvar "$node/ocf/ostrel/guard"
    cp tests/data/node/* "$node/"
    cp "$bin/fake_tool" "$node/ocf/ostrel/service"
    cp tests/data/ocf-meta-data/service.xml "$node/"
    # The node's handler rule, with the command under test.
    python3 - "$node/zundar.toml" "$1" <<'PY'
import sys
path, command = sys.argv[1], sys.argv[2]
text = open(path).read()
start = text.index("command = ")
end = text.index("\n", start)
text = text[:start] + "command = '" + command + "'" + text[end:]
open(path, "w").write(text.replace('level = "debug"', 'level = "info"'))
PY
    (cd "$node" && PATH="$node:$PATH" FAKE_DIR="$node" exec ./zundar </dev/null >/dev/null 2>&1) &
    local daemon=$!
    sleep "$seconds"
    local hwm
    hwm="$(awk '/VmHWM/ {print $2}' "/proc/$daemon/status")"
    kill -TERM "$daemon"
    wait "$daemon" || true
    rm -rf "$node"
    echo "$hwm"
}

quiet="$(run 'echo quiet')"
flood="$(run 'head -c 200000000 /dev/zero; echo done')"
endless="$(run 'yes')"
echo "peak resident size, quiet handler:       ${quiet} kB"
echo "peak resident size, 200 MB handler:      ${flood} kB"
echo "peak resident size, never-ending handler: ${endless} kB"
