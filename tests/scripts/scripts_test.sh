#!/usr/bin/env bash
# The test command and the pugixml unpacker against stand-ins for cmake,
# ctest, apt-get and dpkg-source, in a copy of the scripts:
#   scripts_test.sh <source-dir>
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

src="$1"
# Without source entries the unpacker adds them to the machine's apt
# configuration, which a test does not do.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
    ! grep -qs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
    echo "no deb-src entries: skipped"
    exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

tree="$work/tree"
bin="$work/bin"
mkdir -p "$tree/scripts" "$bin"
cp "$src/scripts/test.sh" "$src/scripts/pugixml-source.sh" "$tree/scripts/"
# Wine is not needed: the preset's command runs as it is.
printf '#!/bin/sh\nshift\nexec "$@"\n' >"$tree/scripts/with-wine.sh"
printf '#!/bin/sh\nshift 2\nexec "$@"\n' >"$bin/setarch"
# FAIL holds "<preset>:<step>" words: configure, build, test (ctest's
# closing line and exit code 8) or crash (no closing line).
cat >"$bin/cmake" <<'EOF'
#!/bin/sh
if [ "$1" = --build ]; then p="$3" step=build; else p="$2" step=configure; fi
case " $FAIL " in *" $p:$step "*) echo "$step of $p failed" >&2; exit 1 ;; esac
EOF
cat >"$bin/ctest" <<'EOF'
#!/bin/sh
case " $FAIL " in
    *" $2:test "*) echo "90% tests passed, 1 tests failed out of 10"; exit 8 ;;
    *" $2:crash "*) echo "Segmentation fault"; exit 139 ;;
esac
echo "100% tests passed, 0 tests failed out of 10"
EOF
# The source package: records where it is unpacked, and leaves a tree with
# the file the build looks for.
cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
[ "$1" = source ] || exit 0
[ -z "$APT_FAIL" ] || exit 100
touch pugixml_1.0-1.dsc
EOF
cat >"$bin/dpkg-source" <<'EOF'
#!/bin/sh
echo "$(stat -c %d .) $PWD" >"$UNPACK_LOG"
mkdir -p "$4/src" && echo '// pugixml' >"$4/src/pugixml.cpp"
EOF
chmod +x "$bin"/* "$tree/scripts/with-wine.sh"
# The real one, for the configure step below.
real_cmake="$(command -v cmake)"
export PATH="$bin:$PATH" UNPACK_LOG="$work/unpacked-in" APT_FAIL="" FAIL=""

# test.sh: every preset's line in the summary whatever failed, ctest's own
# closing line where there is one, and a non-zero exit for any failure.
summary() { sed -n '/^== test summary ==$/,$p' "$work/out" | tail -n +2 | tr '\n' '|'; }
ok='100% tests passed, 0 tests failed out of 10'
while IFS=';' read -r failing code expected; do
    set +e
    (cd "$tree" && FAIL="$failing" ZUNDAR_SKIP_INSTALL=1 ./scripts/test.sh >"$work/out" 2>&1)
    rc=$?
    set -e
    [ "$rc" = "$code" ] || fail "FAIL='$failing': exit code $rc, not $code: $(cat "$work/out")"
    [ "$(summary)" = "$expected" ] || fail "FAIL='$failing': summary $(summary)"
done <<EOF
;0;linux: $ok|linux-tsan: $ok|windows: $ok|
linux:configure;1;linux: configure failed|linux-tsan: $ok|windows: $ok|
linux:build windows:configure;1;linux: build failed|linux-tsan: $ok|windows: configure failed|
linux-tsan:test;1;linux: $ok|linux-tsan: 90% tests passed, 1 tests failed out of 10|windows: $ok|
windows:crash;1;linux: $ok|linux-tsan: $ok|windows: ctest ended with exit code 139|
EOF

# The run above unpacked the source (the fresh tree had none), below .deps
# on the tree's file system even with the temporary directory elsewhere.
deps="$tree/.deps"
[ -f "$deps/pugixml/src/pugixml.cpp" ] || fail "no source unpacked"
rm -rf "$deps"
other_fs=""
for d in /dev/shm /run/user/"$(id -u)"; do
    if [ -d "$d" ] && [ -w "$d" ] && [ "$(stat -c %d "$d")" != "$(stat -c %d "$tree")" ]; then
        other_fs="$d"
        break
    fi
done
TMPDIR="${other_fs:-$TMPDIR}" "$tree/scripts/pugixml-source.sh" >/dev/null
read -r dev dir <"$UNPACK_LOG"
[ "$dev" = "$(stat -c %d "$tree")" ] || fail "unpacked in $dir, on another file system than the tree"
[ -z "$(find "$deps" -mindepth 1 -maxdepth 1 ! -name pugixml)" ] || fail "left in .deps: $(ls -A "$deps")"

# An earlier run's half tree (no pugixml.cpp) is replaced; a complete one is
# kept without asking for the package.
rm -rf "$deps" && mkdir -p "$deps/pugixml/docs"
"$tree/scripts/pugixml-source.sh" >/dev/null
[ -f "$deps/pugixml/src/pugixml.cpp" ] && [ ! -e "$deps/pugixml/docs" ] || fail "half tree kept"
APT_FAIL=1 "$tree/scripts/pugixml-source.sh" >/dev/null || fail "a complete tree was fetched again"

# A failed download says so, exits non-zero and leaves .deps as it was.
rm -rf "$deps" && mkdir -p "$deps/pugixml/docs"
set +e
APT_FAIL=1 "$tree/scripts/pugixml-source.sh" >/dev/null 2>"$work/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "failed download exited with $rc"
grep -q "could not fetch and unpack pugixml's source package" "$work/err" || fail "$(cat "$work/err")"
[ "$(ls -A "$deps")" = pugixml ] && [ -d "$deps/pugixml/docs" ] || fail ".deps after failure: $(ls -A "$deps")"
# Configuring the Windows build (its pugixml step, run alone here) unpacks
# the source that a fresh clone lacks; when the unpack fails, the configure
# stops and names the script.
mkdir -p "$tree/cmake"
cp "$src/cmake/pugixml-source.cmake" "$tree/cmake/"
rm -rf "$deps"
"$real_cmake" -P "$tree/cmake/pugixml-source.cmake" >"$work/out" 2>&1 ||
    fail "configure on a fresh tree: $(cat "$work/out")"
[ -f "$deps/pugixml/src/pugixml.cpp" ] || fail "configure unpacked nothing: $(cat "$work/out")"
rm -rf "$deps"
set +e
APT_FAIL=1 "$real_cmake" -P "$tree/cmake/pugixml-source.cmake" >"$work/out" 2>&1
rc=$?
set -e
[ "$rc" != 0 ] || fail "configure went on without the source: $(cat "$work/out")"
grep -q "scripts/pugixml-source.sh could not" "$work/out" || fail "$(cat "$work/out")"
echo "scripts test passed"
