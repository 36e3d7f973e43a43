#!/usr/bin/env bash
# The daemon's AgentX sub-agent behind a real snmpd master on loopback:
#   snmpd_peer_test.sh <build-dir> <source-dir> linux|wine
# snmpd runs in the foreground with a configuration of our own in a temporary
# directory, on ports picked free at run time, and is stopped by its pid.
# "linux" runs the daemon in the foreground; "wine" installs it as a Windows
# service under Wine (WINEPREFIX and a running wineserver expected, as
# scripts/with-wine.sh provides) that connects to the Linux snmpd.
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

build="$1"
src="$2"
mode="$3"
bin="$build/tests/bin"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zundar-agentx.XXXXXX")"
node="$tmp/node"
snmpd_pid=""
daemon_pid=""
export WINEDEBUG=-all

w() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }

cleanup() {
    if [ "$mode" = wine ]; then
        w sc stop zundar >/dev/null || true
        w sc delete zundar >/dev/null || true
    fi
    # A daemon or snmpd that ended with a failure must not end the cleanup
    # before the other one is stopped.
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    [ -n "$snmpd_pid" ] && kill "$snmpd_pid" 2>/dev/null && wait "$snmpd_pid" 2>/dev/null || true
    [ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- zundar.log"; tail -30 "$node/zundar.log" 2>/dev/null || true
    echo "--- snmpd.log"; tail -30 "$tmp/snmpd.log" 2>/dev/null || true
    exit 1
}

# Two free ports: one UDP for SNMP, one TCP for AgentX.
read -r udp_port tcp_port < <(python3 -c '
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
t = socket.socket(); t.bind(("127.0.0.1", 0))
print(u.getsockname()[1], t.getsockname()[1])')

mkdir -p "$tmp/snmp-state"
cat > "$tmp/snmpd.conf" <<CONF
agentaddress udp:127.0.0.1:$udp_port
master agentx
agentXSocket tcp:127.0.0.1:$tcp_port
rocommunity zundartest 127.0.0.1 .1.3.6.1.4.1.23302
CONF

start_snmpd() {
    MIBS= MIBDIRS=/nonexistent SNMP_PERSISTENT_DIR="$tmp/snmp-state" \
        snmpd -f -Lo -C -c "$tmp/snmpd.conf" -I -smux >>"$tmp/snmpd.log" 2>&1 &
    snmpd_pid=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$tcp_port") 2>/dev/null && return 0
        sleep 0.1
    done
    fail "snmpd does not listen on $tcp_port"
}
stop_snmpd() { kill "$snmpd_pid"; wait "$snmpd_pid" 2>/dev/null || true; snmpd_pid=""; }

snmp() {
    local tool="$1"; shift
    MIBS= MIBDIRS=/nonexistent "$tool" -v2c -c zundartest -On -m '' -t 2 -r 1 \
        "127.0.0.1:$udp_port" "$@" 2>&1
}
P=.1.3.6.1.4.1.23302

# Waits up to 30 s until the file holds `text` `n` times.
wait_count() {
    local file="$1" text="$2" n="$3"
    for _ in $(seq 300); do
        local c
        c="$(grep -cF -- "$text" "$file" 2>/dev/null || true)"
        [ "${c:-0}" -ge "$n" ] && return 0
        sleep 0.1
    done
    fail "'$text' not $n times in $file"
}
# Waits until a Get of `oid` gives `want` in its output. A Get that times
# out meanwhile (a busy machine, a master still starting) is tried again.
wait_get() {
    local oid="$1" want="$2" out=""
    for _ in $(seq 100); do
        out="$(snmp snmpget "$oid")" || true
        grep -qF -- "$want" <<<"$out" && return 0
        sleep 0.2
    done
    fail "snmpget $oid: $out (wanted $want)"
}
expect() { grep -qF -- "$2" <<<"$1" || fail "expected '$2' in: $1"; }

start_snmpd

mkdir -p "$node"
cp -r "$src/tests/data/node/." "$node/"
# Once web may be promoted, the scripted node destroys db when the test asks,
# and then keeps 200 rows coming and going, one event every 10 ms: churn.
python3 - >"$tmp/churn.scenario" <<'PY'
for step in range(6000):
    i = step % 200
    name = f"c{i:03d}"
    if (step // 200) % 2 == 0:
        print(f"out create resource name:{name} role:Secondary suspended:no write-ordering:flush may_promote:no promotion_score:0")
        print(f"out create device name:{name} volume:0 minor:{100 + i} disk:UpToDate client:no backing_dev:none quorum:yes size:1048576 read:0 written:0 al-writes:0 bm-writes:0 upper-pending:0 lower-pending:0 al-suspended:no blocked:no open:no")
    else:
        print(f"out destroy resource name:{name}")
    print("sleep 10")
PY
awk -v churn="$tmp/churn.scenario" '{ print } /^out change resource name:web .*may_promote:yes/ && !done {
        print "await destroy-db"; print "out destroy resource name:db"; print "log db destroyed"
        while ((getline line < churn) > 0) print line
        done = 1 }' "$src/tests/data/node/velksetup.scenario" >"$node/velksetup.scenario"
grep -q '^await destroy-db' "$node/velksetup.scenario" || fail "no place for the destroy"
cat >> "$node/zundar.toml" <<CONF

[[agentx]]
address = "127.0.0.1:$tcp_port"
cache-max = 0
agent-timeout = 30
CONF

if [ "$mode" = linux ]; then
    cp "$build/src/zundar" "$bin/velksetup" "$bin/velkadm" "$node/"
    (cd "$node" && PATH="$node:$PATH" FAKE_DIR="$node" exec ./zundar </dev/null >/dev/null 2>&1) &
    daemon_pid=$!
else
    cp "$build/src/zundar.exe" "$bin/velksetup.exe" "$bin/velkadm.exe" "$node/"
    w sc delete zundar >/dev/null || true
    w sc create zundar binPath= "$(winepath -w "$node/zundar.exe")" >/dev/null
    w net start zundar | grep -q "started successfully" || fail "net start"
fi

log="$node/zundar.log"
wait_count "$log" 'agentx_handler_process_loop: processing agentx messages' 1
# Let the scripted events settle: the last one comes 1.5 s after this.
wait_count "$log" 'promotion_score: 10102' 1
sleep 2

# Get: a value, a missing instance, a missing column.
wait_get "$P.1.2.1.2.1" 'STRING: "web"'
expect "$(snmp snmpget "$P.1.2.1.2.2" "$P.1.1.2")" "$P.1.1.2 = STRING: \"9.30.0\""
expect "$(snmp snmpget "$P.1.2.1.2.9")" "No Such Object"
expect "$(snmp snmpget "$P.1.2.1.2")" "No Such Object"

# GetNext into the subtree, and past its last object.
expect "$(snmp snmpgetnext "$P")" "$P.1.1.1 = STRING: \"9.2.0\""

walk="$(snmp snmpwalk "$P")" || fail "snmpwalk: $walk"
for want in "$P.1.2.1.2.2 = STRING: \"db\"" \
            "$P.1.2.1.3.2 = STRING: \"Secondary\"" \
            "$P.1.2.1.11.2 = STRING: \"none\"" \
            "$P.1.2.1.14.1 = Gauge32: 1048576" \
            "$P.1.2.1.15.1 = Gauge32: 1024" \
            "$P.1.2.1.16.1 = Counter64: " \
            "$P.1.2.1.13.2 = INTEGER: 1"; do
    expect "$walk" "$want"
done
# 2 versions + 2 rows of 49 columns; the view ends with our subtree, which
# snmpwalk reports as a last line of its own.
objects="$(grep "^$P\." <<<"$walk" | grep -vc "No more variables" || true)"
[ "$objects" = 100 ] || fail "walk has $objects objects: $walk"
grep -qi 'error\|not increasing' <<<"$walk" && fail "walk: $walk"
bulk="$(snmp snmpbulkwalk "$P")" || fail "snmpbulkwalk: $bulk"
[ "$bulk" = "$walk" ] || fail "bulk walk differs: $(diff <(echo "$walk") <(echo "$bulk") | head)"

# The master restarts: the session ends, reconnects and registers again.
stop_snmpd
wait_count "$log" "agentx_handler: could not connect stream" 1
start_snmpd
wait_count "$log" 'agentx_handler_process_loop: processing agentx messages' 2
wait_get "$P.1.2.1.2.1" 'STRING: "web"'

# A poller walks three columns (name, role, suspended), one walk after the
# other, through the master, which walks on into the next column: no walk
# ever ends at the end of our view. Meanwhile rows come and go. Every walk
# shows each row in all three columns or in none, and a destroyed resource
# is gone from every walk that begins more than the burst window (15 s)
# plus cache-max (0 here) after the destroy; a second is allowed for the
# walk's and the destroy's own way.
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
columns() { snmp snmpwalk -CE "$P.1.2.1.5" "$P.1.2.1.2"; }
expect "$(columns)" 'STRING: "db"'
touch "$node/destroy-db"
wait_count "$node/calls.log" "log db destroyed" 1
destroyed=$(now_ms)
late=0
walks=0
churned=0
while [ "$late" -lt 2 ]; do
    at=$(($(now_ms) - destroyed))
    [ "$at" -gt 60000 ] && fail "only $late walks after the window"
    out="$(columns)" || fail "walk of three columns at ${at} ms: $out"
    walks=$((walks + 1))
    expect "$out" 'STRING: "web"'
    # Minors per column; a row shown in only some columns is a mixed table.
    partial="$(grep -o "^$P\.1\.2\.1\.[234]\.[0-9]*" <<<"$out" | awk -F. '{ n[$NF]++ }
        END { for (m in n) if (n[m] != 3) print m }')"
    [ -z "$partial" ] || fail "walk $walks at ${at} ms shows rows $partial in only some columns"
    grep -qF 'STRING: "c' <<<"$out" && churned=$((churned + 1))
    if [ "$at" -ge 16000 ]; then
        late=$((late + 1))
        grep -qF 'STRING: "db"' <<<"$out" && fail "db still walked ${at} ms after its destroy"
        [ "$late" -lt 2 ] && sleep 3
    fi
done
[ "$churned" -gt 0 ] || fail "no walk showed a row of the churn"
echo "$walks walks of three columns under churn ($churned with its rows), every row whole"

echo "snmpd peer test passed ($mode)"
