#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and unpacks
# pugixml's source (built with the Windows toolchain) into .deps/.
# Safe to run again: apt-get skips what is installed, the source is kept.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

packages=(
    build-essential cmake ninja-build pkg-config dpkg-dev
    g++-mingw-w64-x86-64-posix mingw-w64-tools
    wine wine64
    libspdlog-dev libfmt-dev libtomlplusplus-dev nlohmann-json3-dev
    libcli11-dev libpugixml-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    # Real peers and checkers the tests run against: the OCF agent DTD and
    # xmllint, a metrics text parser (promtool, prometheus_client), an SNMP
    # master agent and its clients, shells for the completion scripts, curl
    # and wrk for the metrics endpoint.
    resource-agents libxml2-utils prometheus python3-prometheus-client
    snmpd snmp zsh fish curl wrk
)

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq

# Source entries for `apt-get source`, derived from the machine's own binary
# entries so that no mirror is named here.
src_list=/etc/apt/sources.list.d/zundar-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ \
    && ! grep -qs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null; then
    tmp="$(mktemp)"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        [ "$f" = "$src_list" ] && continue
        sed -e 's/^Types:.*/Types: deb-src/' "$f" >> "$tmp"
        echo >> "$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
            > /tmp/zundar-deb-src.list || true
        if [ -s /tmp/zundar-deb-src.list ]; then
            $sudo cp /tmp/zundar-deb-src.list /etc/apt/sources.list.d/zundar-deb-src.list
        fi
    fi
    if [ -s "$tmp" ]; then $sudo cp "$tmp" "$src_list"; fi
    rm -f "$tmp"
    $sudo apt-get update -qq
fi

$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null

# pugixml for the Windows build: Debian ships only Linux binaries.
deps="$root/.deps"
if [ ! -f "$deps/pugixml/src/pugixml.cpp" ]; then
    mkdir -p "$deps"
    work="$(mktemp -d)"
    (cd "$work" && apt-get source -qq --download-only pugixml >/dev/null 2>&1 \
        && dpkg-source -x --skip-patches ./pugixml_*.dsc pugixml >/dev/null 2>&1)
    rm -rf "$deps/pugixml"
    mv "$work/pugixml" "$deps/pugixml"
    rm -rf "$work"
fi
echo "dependencies installed"
