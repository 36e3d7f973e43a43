#!/usr/bin/env bash
# The metrics endpoint's memory under clients that ask and never read, while
# the model keeps changing (Linux, optimised build):
#   bench/metrics_slow_clients.sh [rounds]          (default 2)
# The daemon holds 1,000 resources x 4 volumes x 2 peers (the model of
# bench/metrics_load.sh) and gets 100 change events a second. Each round, 64
# clients connect 50 ms apart, send a request and never read; they hold
# their connections until the endpoint's write bound (10 s) has let go. The
# same daemon runs once with those rounds and once through the same time
# without any client. Prints the exposition's size, the rise of each run's
# peak resident memory (VmHWM, reset once the model is loaded) over its
# resident size at that moment, the difference between the two rises and
# its ratio to the exposition, and the warnings the endpoint logged.
# Every port is chosen at run time; nothing outside a temporary directory is
# written apart from the build.
set -euo pipefail
[ "${TRACE:-0}" = 1 ] && set -x

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
rounds="${1:-2}"
resources=1000
clients=64
round_s=12

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j4 --target zundar fake_tool >/dev/null
b="$root/build/linux-release"

work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

node="$work/node"
mkdir "$node"
cp "$b/src/zundar" "$b/tests/bin/velkadm" "$node/"
cp tests/data/node/velkadm.scenario "$node/"

# The event stream: the full dump, then 100 device changes a second, each
# with new counters, so the store is stale at almost every request.
cat >"$node/velksetup" <<'PY'
#!/usr/bin/env python3
import sys, time
resources = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 1000
out = sys.stdout
def device(kind, n, r, v, read):
    return (f"{kind} device name:{n} volume:{v} minor:{1000 + r * 4 + v} disk:UpToDate client:no "
            f"backing_dev:none quorum:yes size:104857600 read:{read} written:{654321 + r} "
            f"al-writes:120 bm-writes:30 upper-pending:0 lower-pending:0 al-suspended:no "
            f"blocked:no open:yes\n")
for r in range(resources):
    n = f"res{r:04d}"
    out.write(f"exists resource name:{n} role:Secondary suspended:no write-ordering:flush "
              f"force-io-failures:no may_promote:yes promotion_score:10102\n")
    for p in (1, 2):
        out.write(f"exists connection name:{n} peer-node-id:{p} conn-name:node-{p} "
                  f"connection:Connected role:Secondary congested:no ap-in-flight:0 rs-in-flight:0\n")
    for v in range(4):
        out.write(device("exists", n, r, v, 123456 + r))
    for p in (1, 2):
        for v in range(4):
            out.write(f"exists peer-device name:{n} peer-node-id:{p} conn-name:node-{p} volume:{v} "
                      f"replication:Established peer-disk:UpToDate peer-client:no "
                      f"resync-suspended:no received:{4096 * r} sent:{8192 * r + 77} "
                      f"out-of-sync:0 pending:0 unacked:0\n")
out.write("exists -\n")
out.flush()
i = 0
next_at = time.monotonic()
while True:
    r = i % resources
    out.write(device("change", f"res{r:04d}", r, i % 4, 123456 + i))
    out.flush()
    i += 1
    next_at += 0.01
    time.sleep(max(0.0, next_at - time.monotonic()))
PY
chmod +x "$node/velksetup"

# The clients of one round: connect, ask, never read, hold on.
cat >"$work/clients.py" <<'PY'
import socket, sys, time
port, clients, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
    held.append(s)
    time.sleep(0.05)
time.sleep(hold)
PY

kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$2/status"; }

# One run; $1 = "clients" or "quiet". Prints "<rise KiB> <warnings>".
run() {
    local mode="$1" mport
    mport="$(free_port)"
    printf '[[log]]\nlevel = "info"\nfile = "zundar.log"\n[[prometheus]]\naddress = "127.0.0.1:%s"\n' \
        "$mport" >"$node/zundar.toml"
    rm -f "$node/zundar.sock" "$node/zundar.log"
    (cd "$node" && PATH="$node:$PATH" FAKE_DIR="$node" exec ./zundar </dev/null >/dev/null 2>&1) &
    local d=$! start=$SECONDS
    pids+=("$d")
    until curl -sf "http://127.0.0.1:$mport/" -o "$work/body" 2>/dev/null &&
        grep -q "^velk_resource_resources $resources\$" "$work/body"; do
        sleep 0.2
        if [ $((SECONDS - start)) -ge 120 ]; then
            echo "the model never arrived" >&2
            tail -5 "$node/zundar.log" >&2
            exit 1
        fi
    done
    stat -c %s "$work/body" >"$work/size"
    sleep 3  # the churn settles in
    echo 5 >"/proc/$d/clear_refs"
    local base
    base="$(kib VmRSS "$d")"
    for ((i = 0; i < rounds; i++)); do
        if [ "$mode" = clients ]; then
            /usr/bin/python3 "$work/clients.py" "$mport" "$clients" \
                "$(awk -v r=$round_s -v c=$clients 'BEGIN { print r - c * 0.05 }')"
        else
            sleep "$round_s"
        fi
    done
    local peak
    peak="$(kib VmHWM "$d")"
    kill -TERM "$d"
    wait "$d" 2>/dev/null || true
    echo "$((peak - base)) $(grep -c 'WARN.*tcp_handler' "$node/zundar.log" || true)"
}

read -r quiet_rise quiet_warn < <(run quiet)
read -r busy_rise busy_warn < <(run clients)
size=$(cat "$work/size")
diff=$((busy_rise - quiet_rise))
echo "exposition: $size bytes ($((size / 1024)) KiB); $rounds rounds of $clients non-reading" \
    "clients 50 ms apart, 100 events/s"
printf '%-26s %12s %10s\n' run "peak rise" warnings
printf '%-26s %9s KiB %10s\n' "without clients" "$quiet_rise" "$quiet_warn"
printf '%-26s %9s KiB %10s\n' "with the clients" "$busy_rise" "$busy_warn"
echo "the clients add $diff KiB:" \
    "$(awk -v d="$diff" -v s="$size" 'BEGIN { printf "%.2f", d * 1024 / s }') x the exposition" \
    "(bound: 4 x)"
