#!/usr/bin/env bash
# Load and memory figures of the metrics endpoint (Linux, optimised build):
#   bench/metrics_load.sh [duration]          (default 10s per wrk run)
# 1. The cached exposition of 1,000 resources x 4 volumes x 2 peers under
#    `wrk -t2 -c16`, beside python3's http.server serving the same bytes:
#    requests/s, p99 latency and the ratio.
# 2. The time to rebuild that exposition (bench_exposition).
# 3. The daemon's peak resident memory with that model, with and without a
#    [[prometheus]] entry.
# Every port is chosen at run time; nothing outside a temporary directory is
# written apart from the build.
set -euo pipefail
[ "${TRACE:-0}" = 1 ] && set -x

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
duration="${1:-10s}"
resources=1000

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j4 --target metrics_serve bench_exposition zundar fake_tool \
    >/dev/null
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

# --- 1. requests/s against a static server -----------------------------------
mkfifo "$work/serve.in"
"$b/bench/metrics_serve" "$resources" <"$work/serve.in" >"$work/serve.port" &
pids+=($!)
exec 3>"$work/serve.in"
until [ -s "$work/serve.port" ]; do sleep 0.1; done
port="$(head -1 "$work/serve.port")"
mkdir "$work/static"
curl -sf "http://127.0.0.1:$port/metrics" -o "$work/static/metrics"
size=$(stat -c %s "$work/static/metrics")

sport="$(free_port)"
(cd "$work/static" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$sport" \
    >/dev/null 2>&1) &
pids+=($!)
until curl -sf "http://127.0.0.1:$sport/metrics" -o /dev/null; do sleep 0.1; done
cmp -s "$work/static/metrics" <(curl -sf "http://127.0.0.1:$sport/metrics") ||
    { echo "the static server serves other bytes"; exit 1; }

run_wrk() { wrk -t2 -c16 -d"$duration" --latency "$1" >"$2"; }
rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
run_wrk "http://127.0.0.1:$port/metrics" "$work/wrk.endpoint"
run_wrk "http://127.0.0.1:$sport/metrics" "$work/wrk.static"
echo "exposition: $size bytes ($resources resources x 4 volumes x 2 peers)"
printf '%-22s %12s %10s\n' server requests/s p99
printf '%-22s %12s %10s\n' "metrics endpoint" "$(rps "$work/wrk.endpoint")" "$(p99 "$work/wrk.endpoint")"
printf '%-22s %12s %10s\n' "python3 http.server" "$(rps "$work/wrk.static")" "$(p99 "$work/wrk.static")"
awk -v a="$(rps "$work/wrk.endpoint")" -v b="$(rps "$work/wrk.static")" \
    'BEGIN { printf "ratio endpoint/static: %.2f\n", a / b }'
for f in endpoint static; do
    grep -E 'Socket errors|Non-2xx' "$work/wrk.$f" | sed "s/^/$f: /" || true
done
exec 3>&-

# --- 2. rebuild time ------------------------------------------------------------
"$b/bench/bench_exposition" --benchmark_filter=BM_ --benchmark_min_time=0.5 2>/dev/null |
    grep -E '^(BM_|Benchmark)'

# --- 3. the daemon's peak memory ------------------------------------------------
node="$work/node"
mkdir "$node"
cp "$b/src/zundar" "$b/tests/bin/velksetup" "$b/tests/bin/velkadm" "$node/"
cp tests/data/node/velkadm.scenario "$node/"
{
    for ((r = 0; r < resources; r++)); do
        n=$(printf 'res%04d' "$r")
        echo "exists resource name:$n role:Secondary suspended:no write-ordering:flush force-io-failures:no may_promote:yes promotion_score:10102"
        for p in 1 2; do
            echo "exists connection name:$n peer-node-id:$p conn-name:node-$p connection:Connected role:Secondary congested:no ap-in-flight:0 rs-in-flight:0"
        done
        for v in 0 1 2 3; do
            echo "exists device name:$n volume:$v minor:$((1000 + r * 4 + v)) disk:UpToDate client:no backing_dev:none quorum:yes size:104857600 read:$((123456 + r)) written:$((654321 + r)) al-writes:120 bm-writes:30 upper-pending:0 lower-pending:0 al-suspended:no blocked:no open:yes"
        done
        for p in 1 2; do
            for v in 0 1 2 3; do
                echo "exists peer-device name:$n peer-node-id:$p conn-name:node-$p volume:$v replication:Established peer-disk:UpToDate peer-client:no resync-suspended:no received:$((4096 * r)) sent:$((8192 * r + 77)) out-of-sync:0 pending:0 unacked:0"
            done
        done
    done
    echo "exists -"
} >"$node/dump.txt"
printf '[events2 *]\ncat dump.txt\nsleep 3600000\n' >"$node/velksetup.scenario"

# Starts the daemon with `config`, waits until it holds the model, prints
# its peak resident set in KiB.
peak_kib() {
    local config="$1" mport="$2"
    printf '[[log]]\nlevel = "info"\nfile = "zundar.log"\n%s\n' "$config" >"$node/zundar.toml"
    rm -f "$node/zundar.sock"
    (cd "$node" && PATH="$node:$PATH" FAKE_DIR="$node" exec ./zundar </dev/null >/dev/null 2>&1) &
    local d=$!
    pids+=("$d")
    local start=$SECONDS
    if [ -n "$mport" ]; then
        until curl -sf "http://127.0.0.1:$mport/" -o "$work/body" 2>/dev/null &&
            grep -q "^velk_resource_resources $resources\$" "$work/body"; do
            sleep 0.2
            if [ $((SECONDS - start)) -ge 120 ]; then
                kill -TERM "$d"
                echo "the model never arrived" >&2
                tail -5 "$node/zundar.log" >&2
                exit 1
            fi
        done
        for _ in 1 2 3; do curl -sf "http://127.0.0.1:$mport/" -o /dev/null; done
    else
        # Nothing to ask: wait as long as the fake took to print the dump, and more.
        until grep -q 'events2' "$node/calls.log" 2>/dev/null; do sleep 0.1; done
        sleep "${loaded_after:-5}"
    fi
    loaded_after=$((SECONDS - start + 3))
    awk '/^VmHWM:/ {print $2}' "/proc/$d/status"
    kill -TERM "$d"
    wait "$d" 2>/dev/null || true
}
mport="$(free_port)"
with=$(peak_kib "$(printf '[[prometheus]]\naddress = "127.0.0.1:%s"\n' "$mport")" "$mport")
without=$(peak_kib "" "")
echo "daemon peak RSS with the model: ${with} KiB with [[prometheus]], ${without} KiB without;" \
    "the entry adds $((with - without)) KiB, the exposition is $((size / 1024)) KiB" \
    "($(awk -v a=$((with - without)) -v s=$((size / 1024)) 'BEGIN { printf "%.2f", a / s }') x)"
