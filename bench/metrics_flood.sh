#!/usr/bin/env bash
# A scraper every second beside hostile clients, against the built daemon on
# a node of 1,000 resources with 100 events a second:
#   bench/metrics_flood.sh <build-dir> linux|wine [seconds]   (default 25)
# Runs bench/metrics_flood.py three times: quiet, 200 non-reading
# connections a second, and a client that connects and resets in a loop
# (up to 300 a second); prints one line of figures each. "wine" runs the
# daemon as the service zundar under Wine (WINEPREFIX and a running
# wineserver expected, as scripts/with-wine.sh provides). All traffic stays
# on loopback; the port is picked free at run time; the daemon is stopped at
# the end.
set -euo pipefail

build="$(cd "$1" && pwd)"
mode="$2"
seconds="${3:-25}"
src="$(cd "$(dirname "$0")/.." && pwd)"
bin="$build/tests/bin"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zundar-flood.XXXXXX")"
node="$tmp/node"
daemon_pid=""
export WINEDEBUG=-all
w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
cleanup() {
    if [ "$mode" = wine ]; then
        w sc stop zundar >/dev/null || true
        w sc delete zundar >/dev/null || true
    fi
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [ -n "${KEEP_TMP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$node"
cp "$src/tests/data/node/velkadm.scenario" "$node/"
# The dump, then 100 events a second for as long as the runs take.
python3 - "$((seconds * 3 + 120))" >"$node/velksetup.scenario" <<'PY'
import sys
n, secs = 1000, int(sys.argv[1])
print("[events2 *]")
for r in range(n):
    name = f"res{r:04d}"
    print(f"out exists resource name:{name} role:Secondary suspended:no write-ordering:flush may_promote:no promotion_score:0")
    for v in range(4):
        print(f"out exists device name:{name} volume:{v} minor:{1000 + r * 4 + v} disk:UpToDate client:no backing_dev:none quorum:yes size:104857600 read:{r} written:{v} al-writes:0 bm-writes:0 upper-pending:0 lower-pending:0 al-suspended:no blocked:no open:yes")
    for p in (1, 2):
        print(f"out exists connection name:{name} peer-node-id:{p} conn-name:node-{p} connection:Connected role:Secondary congested:no ap-in-flight:0 rs-in-flight:0")
        for v in range(4):
            print(f"out exists peer-device name:{name} peer-node-id:{p} conn-name:node-{p} volume:{v} replication:Established peer-disk:UpToDate peer-client:no resync-suspended:no received:0 sent:0 out-of-sync:0 pending:0 unacked:0")
print("out exists -")
for i in range(secs * 10):
    for k in range(10):
        r = (i * 10 + k) % n
        print(f"out change device name:res{r:04d} volume:0 minor:{1000 + r * 4} disk:UpToDate client:no backing_dev:none quorum:yes size:104857600 read:{i} written:{k} al-writes:0 bm-writes:0 upper-pending:0 lower-pending:0 al-suspended:no blocked:no open:yes")
    print("sleep 100")
print("sleep 3600000")
PY
printf '[[log]]\nlevel = "%s"\nfile = "zundar.log"\n\n[[prometheus]]\naddress = "127.0.0.1:%s"\n' \
    "${LOG_LEVEL:-info}" "$port" >"$node/zundar.toml"

if [ "$mode" = linux ]; then
    cp "$build/src/zundar" "$bin/velksetup" "$bin/velkadm" "$node/"
    (cd "$node" && PATH="$node:$PATH" FAKE_DIR="$node" exec ./zundar </dev/null >/dev/null 2>&1) &
    daemon_pid=$!
else
    cp "$build/src/zundar.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" "$node/"
    w sc delete zundar >/dev/null || true
    w sc create zundar binPath= "$(winepath -w "$node/zundar.exe")" >/dev/null
    w net start zundar | grep -q "started successfully" || { echo "net start failed"; exit 1; }
fi

# Until the model is there.
for _ in $(seq 600); do
    body="$(curl -sf --max-time 10 "http://127.0.0.1:$port/" 2>/dev/null || true)"
    grep -q '^velk_resource_resources 1000$' <<<"$body" && break
    sleep 0.5
done
rc=0
for flood in ${FLOODS:-quiet nonreaders resets}; do
    python3 "$src/bench/metrics_flood.py" "$port" "$flood" "$seconds" || rc=1
done
grep -c 'could not handle' "$node/zundar.log" | sed 's/^/failure lines in the log: /'
exit "$rc"
