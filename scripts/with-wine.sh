#!/usr/bin/env bash
# with-wine.sh <build-dir> <command...>
# Runs a command (usually ctest) with a private Wine prefix under the build
# directory, a persistent wineserver and Wine's own system processes already
# started with their standard streams on /dev/null. Without that, helpers
# Wine starts on demand inherit the first test's output pipe and every test
# waits for them. The wineserver is stopped afterwards.
#
# Everything runs with address-space randomisation off, and so does every
# Wine process started from here (the setting is inherited). Without Wine's
# preloader (Debian's Wine packages have none) the kernel may put the
# loader's heap over the address where Wine maps its shared user data: the
# new process then dies while it starts, and its parent's CreateProcess
# fails with "Internal error" (1359), about once in several thousand starts.
set -euo pipefail

build="$(cd "$1" && pwd)"; shift
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

norandom() { setarch "$(uname -m)" -R "$@"; }

norandom wineserver -p </dev/null >/dev/null 2>&1
norandom wine cmd /c exit </dev/null >/dev/null 2>&1 || true
norandom "$@"
