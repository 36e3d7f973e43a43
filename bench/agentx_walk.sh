#!/usr/bin/env bash
# Times an snmpwalk of the daemon's AgentX subtree through snmpd for a model
# of 1,000 resources x 4 volumes x 2 peers, beside snmpd walking a
# pass_persist table of its own with the same number of objects, and reports
# the daemon's peak resident memory with and without the [[agentx]] entry.
#   bench/agentx_walk.sh [build-dir]   (default build/linux-release)
# Ports are picked free at run time; everything lives in a temporary
# directory; snmpd and the daemon are stopped by their pids.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$src/build/linux-release}" && pwd)"
resources="${RESOURCES:-1000}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zundar-agentx-bench.XXXXXX")"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

read -r udp_port tcp_port < <(python3 -c '
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
t = socket.socket(); t.bind(("127.0.0.1", 0))
print(u.getsockname()[1], t.getsockname()[1])')

# The model: a full dump of events, then nothing.
python3 - "$resources" > "$tmp/velksetup.scenario" <<'PY'
import sys
n = int(sys.argv[1])
print("[events2 *]")
minor = 0
for r in range(n):
    name = f"res{r:04d}"
    print(f"out exists resource name:{name} role:Secondary suspended:no write-ordering:flush may_promote:no promotion_score:0")
    for v in range(4):
        minor += 1
        print(f"out exists device name:{name} volume:{v} minor:{minor} disk:UpToDate client:no backing_dev:none quorum:yes size:1048576 read:{r} written:{v} al-writes:0 bm-writes:0 upper-pending:0 lower-pending:0 al-suspended:no blocked:no open:no")
    for p in (1, 2):
        print(f"out exists connection name:{name} peer-node-id:{p} conn-name:peer{p} connection:Connected role:Secondary congested:no ap-in-flight:0 rs-in-flight:0")
        for v in range(4):
            print(f"out exists peer-device name:{name} peer-node-id:{p} conn-name:peer{p} volume:{v} replication:Established peer-disk:UpToDate peer-client:no resync-suspended:no")
print("out exists -")
print("sleep 3600000")
PY
objects=$((resources * 4 * 49 + 2))

# snmpd's own table: a pass_persist script serving as many objects.
cat > "$tmp/own_table.py" <<'PY'
import bisect, sys
n = int(sys.argv[1])
base = (1, 3, 6, 1, 4, 1, 8072, 9999)
oids = sorted(base + (c, m) for c in range(1, 50) for m in range(1, n + 1))
text = {o: "." + ".".join(map(str, o)) for o in oids}
def parse(s):
    return tuple(int(x) for x in s.strip().strip(".").split(".") if x)
out = sys.stdout
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "PING":
        out.write("PONG\n")
    elif cmd in ("get", "getnext"):
        o = parse(sys.stdin.readline())
        i = bisect.bisect_left(oids, o) if cmd == "get" else bisect.bisect_right(oids, o)
        if i < len(oids) and (cmd == "getnext" or oids[i] == o):
            out.write(f"{text[oids[i]]}\ninteger\n{oids[i][-1]}\n")
        else:
            out.write("NONE\n")
    elif cmd == "set":
        sys.stdin.readline(); sys.stdin.readline()
        out.write("not-writable\n")
    else:
        break
    out.flush()
PY

mkdir -p "$tmp/snmp-state"
cat > "$tmp/snmpd.conf" <<CONF
agentaddress udp:127.0.0.1:$udp_port
master agentx
agentXSocket tcp:127.0.0.1:$tcp_port
# The first request builds the whole table; give it time.
agentXTimeout 30
rocommunity bench 127.0.0.1 .1.3.6.1.4.1
pass_persist .1.3.6.1.4.1.8072.9999 /usr/bin/python3 $tmp/own_table.py $((resources * 4))
CONF
MIBS= MIBDIRS=/nonexistent SNMP_PERSISTENT_DIR="$tmp/snmp-state" \
    snmpd -f -Lo -C -c "$tmp/snmpd.conf" -I -smux >"$tmp/snmpd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$tcp_port") 2>/dev/null && break; sleep 0.1; done

# Starts the daemon with or without the entry; waits until the model is in.
start_node() {
    local dir="$tmp/node-$1"
    mkdir -p "$dir"
    cp "$build/src/zundar" "$build/tests/bin/velksetup" "$build/tests/bin/velkadm" "$dir/"
    cp "$tmp/velksetup.scenario" "$src/tests/data/node/velkadm.scenario" "$dir/"
    printf 'statistics-poll-interval = 3600\n[[log]]\nlevel = "info"\nfile = "zundar.log"\n' \
        > "$dir/zundar.toml"
    if [ "$1" = with ]; then
        printf '[[agentx]]\naddress = "127.0.0.1:%s"\ncache-max = 0\n' "$tcp_port" >> "$dir/zundar.toml"
    fi
    (cd "$dir" && PATH="$dir:$PATH" FAKE_DIR="$dir" exec ./zundar </dev/null >/dev/null 2>&1) &
    node_pid=$!
    pids+=("$node_pid")
}
hwm() { awk '/VmHWM/ {print $2 " " $3}' "/proc/$1/status"; }

walk() {
    MIBS= MIBDIRS=/nonexistent snmpwalk -v2c -c bench -On -m '' -t 30 -r 0 \
        "127.0.0.1:$udp_port" "$1" | grep -vc "No more variables"
}

start_node without
sleep 5
without_hwm="$(hwm "$node_pid")"
kill "$node_pid"; wait "$node_pid" 2>/dev/null || true

start_node with
for _ in $(seq 300); do
    grep -q 'processing agentx messages' "$tmp/node-with/zundar.log" 2>/dev/null && break
    sleep 0.1
done
sleep 5
walk .1.3.6.1.4.1.23302.1.1 >/dev/null || true  # the first request builds the table

t0=$(date +%s.%N); ours=$(walk .1.3.6.1.4.1.23302); t1=$(date +%s.%N)
own=$(walk .1.3.6.1.4.1.8072.9999); t2=$(date +%s.%N)
with_hwm="$(hwm "$node_pid")"

python3 - "$t0" "$t1" "$t2" "$ours" "$own" "$objects" <<PY
import sys
t0, t1, t2 = map(float, sys.argv[1:4])
ours, own, want = map(int, sys.argv[4:7])
a, b = t1 - t0, t2 - t1
print(f"objects: ours {ours}, snmpd's own {own} (expected {want})")
print(f"walk through snmpd: ours {a:.2f} s, snmpd's own pass_persist table {b:.2f} s, ratio {a / b:.2f}")
PY
echo "daemon peak RSS: without [[agentx]] $without_hwm, with $with_hwm (after one walk)"
