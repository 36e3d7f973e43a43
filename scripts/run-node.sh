#!/usr/bin/env bash
# Installs what the build needs, builds the programs and runs the daemon on
# a simulated node: an installation directory (build/node) holding zundar and
# zundarctl, a configuration with a snippets directory (web's promoter entry,
# the metrics endpoint on a loopback port), a debugger plugin and a handler
# rule, the agent program as the guard and velk agents, a stand-in service
# agent, and stand-ins for the device tools playing a failover of web from
# the peer node-b to this node (tests/data/node/velksetup.scenario). The
# stand-ins keep their state in *.state files of the node, so a started
# service stays up until the scenario crashes it.
#
# The log is shown as it grows, shortened by scripts/node-log-view.py; the
# whole of it is in build/node/zundar.log. Ctrl-C stops the daemon.
#
# ZUNDAR_SKIP_INSTALL=1 skips the package installation. For tests:
# ZUNDAR_BUILD_DIR=<dir> takes the programs of that (configured and built)
# build directory instead of building linux-release, and ZUNDAR_NODE_DIR
# puts the node elsewhere.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [ "${ZUNDAR_SKIP_INSTALL:-0}" != 1 ]; then
    ./scripts/install-deps.sh
fi
build="${ZUNDAR_BUILD_DIR:-}"
if [ -z "$build" ]; then
    build=build/linux-release
    cmake --preset linux-release >/dev/null
    cmake --build --preset linux-release --target zundar zundarctl kolvar fake_tool control_send
fi

bin="$build/tests/bin"
node="${ZUNDAR_NODE_DIR:-build/node}"
# One run per node directory: a second one would delete the directory under
# the first one's daemon, whose agents then fail to start. The lock file lies
# beside the directory, and the daemon inherits the descriptor (the log's
# follower below does not), so the lock lasts as long as that daemon does,
# even when this script was killed. The file holds that daemon's pid, for
# the message of a second run (opened without truncating it: only the
# lock's holder writes it).
mkdir -p "$(dirname "$node")"
exec 9<>"$node.lock"
if ! flock -n 9; then
    held=""
    read -r held <&9 || true
    case "$held" in
    '' | *[!0-9]*) how="kill its pid" ;;
    *) how="kill $held" ;;
    esac
    echo "run-node.sh: a daemon of an earlier run still works in $node;" \
        "stop it first (Ctrl-C where it runs, or $how)." >&2
    exit 1
fi
: >"$node.lock"
rm -rf "$node"
mkdir -p "$node"
cp "$build/src/zundar" "$build/src/zundarctl" "$bin/velksetup" "$bin/velkadm" "$node/"
cp -r tests/data/node/. "$node/"
# The agent program under the names the promoter starts, and the guards'
# directory (try: cd build/node && OCF_RESKEY_velk_resource=web ocf/ostrel/velk monitor).
mkdir -p "$node/ocf/ostrel" "$node/guards"
cp "$build/kolvar/kolvar" "$node/ocf/ostrel/velk"
cp "$build/kolvar/kolvar" "$node/ocf/ostrel/guard"
# The configured service agent: the fake program as ocf/ostrel/service, with
# its scenario and meta-data document beside it.
cp "$bin/fake_tool" "$node/ocf/ostrel/service"
mv "$node/service.scenario" "$node/ocf/ostrel/"
cp tests/data/ocf-meta-data/service.xml "$node/ocf/ostrel/"
# The stand-ins used where the tests put the fake in place of the agent program.
rm -f "$node/guard.scenario" "$node/velk.scenario"
# The metrics endpoint, on a loopback port that is free right now.
metrics_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf '[[prometheus]]\naddress = "127.0.0.1:%s"\n' "$metrics_port" >"$node/snippets/metrics.toml"
node_abs="$(cd "$node" && pwd)"
# How the commands below name the node: relative to the repository's root
# where it lies inside it.
shown="${node_abs#"$root"/}"
tools="$(cd "$bin" && pwd)"
tools="${tools#"$root"/}"

(cd "$node" && PATH="$node_abs:$PATH" exec ./zundar </dev/null >/dev/null 2>&1) &
daemon=$!
echo "$daemon" >"$node.lock"
ctl="PATH=$node_abs:\$PATH $shown/zundarctl"
cat <<EOT
zundar runs on a simulated node in $shown (pid $daemon).

The control program, from $root (the node's stand-in tools
first on PATH, where a real node has the device tools):
  $ctl status            web, its agents and their state
  $ctl ls                the snippets and what they set up
  $ctl edit web          edit web's snippet in \$EDITOR (vi if unset)
  $ctl disable metrics   and enable metrics: the endpoint goes and comes
A saved change (edit, enable, disable, rm) makes zundarctl ask the daemon to
reload. zundarctl has no reload without a change, and Linux has no tool that
writes to the daemon's socket, so a bare reload takes the test helper:
  $tools/control_send $shown/zundar.sock SIGHUP
Stop: Ctrl-C here, or kill $daemon (zundarctl's restart and stop belong to
the Windows service manager: net stop zundar).
Metrics: curl -s http://127.0.0.1:$metrics_port/metrics | grep 'name="web"'

The failover: node-b is lost (peer_role: Unknown), web may promote here
(handler), the promoter starts guard, velk (start, promote) and service
("About to run ..."); web-app crashes right after its start, the monitor
finds it and stops the list in reverse, and the promotion tick starts it
again 20 s after the first start. The log follows ($shown/zundar.log, shortened):

EOT
until [ -f "$node/zundar.log" ] || ! kill -0 "$daemon" 2>/dev/null; do sleep 0.1; done
# The follower ends by itself once the daemon has gone.
tail -n +1 -F --pid="$daemon" "$node/zundar.log" 2>/dev/null 9>&- | python3 -u scripts/node-log-view.py 9>&- &
follower=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
wait "$daemon" || true
# A trapped Ctrl-C interrupts the first wait; wait for the daemon's own end.
while kill -0 "$daemon" 2>/dev/null; do sleep 0.2; done
wait "$follower" 2>/dev/null || true
[ -s "$node/stderr.log" ] && { echo; echo "stderr.log:"; cat "$node/stderr.log"; }
echo "zundar ended."
exit 0
