#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then unpacks
# pugixml's source into .deps/ (scripts/pugixml-source.sh).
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
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null

"$root/scripts/pugixml-source.sh"
echo "dependencies installed"
