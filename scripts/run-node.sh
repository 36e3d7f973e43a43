#!/usr/bin/env bash
# Installs what the build needs, builds the programs and runs the daemon on
# a simulated node: an installation directory (build/node) holding zundar,
# a configuration with a debugger plugin, a handler rule (its output is
# logged when a resource becomes promotable), a promoter entry and a metrics
# endpoint on a loopback port, the fake device tools playing a short scenario
# (two resources, a peer connecting, a resource becoming promotable,
# statistics), the agent program as the guard and velk agents and a stand-in
# service agent that the promoter starts on the failover. Every update the
# daemon produces is logged.
# Ctrl-C stops the daemon.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [ "${ZUNDAR_SKIP_INSTALL:-0}" != 1 ]; then
    ./scripts/install-deps.sh
fi
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target zundar zundarctl kolvar fake_tool control_send

bin=build/linux-release/tests/bin
node=build/node
rm -rf "$node"
mkdir -p "$node"
cp build/linux-release/src/zundar "$node/"
cp "$bin/velksetup" "$bin/velkadm" "$node/"
# The agent program under the names the promoter starts, and the guards'
# directory (try: cd build/node && OCF_RESKEY_velk_resource=web ocf/ostrel/velk monitor).
mkdir -p "$node/ocf/ostrel" "$node/guards"
cp build/linux-release/kolvar/kolvar "$node/ocf/ostrel/velk"
cp build/linux-release/kolvar/kolvar "$node/ocf/ostrel/guard"
cp tests/data/node/* "$node/"
# The configured service agent: the fake program as ocf/ostrel/service,
# printing the meta-data document of the tests.
cp "$bin/fake_tool" "$node/ocf/ostrel/service"
cp tests/data/ocf-meta-data/service.xml "$node/"
# The metrics endpoint, on a loopback port that is free right now.
metrics_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf '\n[[prometheus]]\naddress = "127.0.0.1:%s"\n' "$metrics_port" >>"$node/zundar.toml"
node="$(cd "$node" && pwd)"

(cd "$node" && PATH="$node:$PATH" FAKE_DIR="$node" exec ./zundar </dev/null >/dev/null 2>&1) &
daemon=$!
cat <<EOT
zundar runs on a simulated node in $node (pid $daemon).
  reload:  $root/$bin/control_send $node/zundar.sock SIGHUP
  stop:    $root/$bin/control_send $node/zundar.sock SIGTERM   (or Ctrl-C here)
  metrics: curl http://127.0.0.1:$metrics_port/metrics
The log follows ($node/zundar.log):

EOT
until [ -f "$node/zundar.log" ] || ! kill -0 "$daemon" 2>/dev/null; do sleep 0.1; done
tail -n +1 -F "$node/zundar.log" 2>/dev/null &
follower=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
status=0
wait "$daemon" || status=$?
# A trapped Ctrl-C interrupts the first wait; wait for the daemon's own end.
while kill -0 "$daemon" 2>/dev/null; do sleep 0.2; done
sleep 0.3
kill "$follower" 2>/dev/null || true
[ -s "$node/stderr.log" ] && { echo; echo "stderr.log:"; cat "$node/stderr.log"; }
echo "zundar ended."
exit 0
