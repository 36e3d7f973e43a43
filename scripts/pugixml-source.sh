#!/usr/bin/env bash
# Unpacks pugixml's source (the Windows build compiles it with the mingw
# toolchain: Debian ships only Linux binaries) into .deps/pugixml, from
# Debian's source package. Does nothing when it is there already.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/.deps"
[ -f "$deps/pugixml/src/pugixml.cpp" ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# Source entries for `apt-get source`, derived from the machine's own binary
# entries so that no mirror is named here.
has_deb_src() {
    grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ \
        || grep -qs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
}
if ! has_deb_src; then
    src_list=/etc/apt/sources.list.d/zundar-deb-src.sources
    tmp="$(mktemp)"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        [ "$f" = "$src_list" ] && continue
        sed -e 's/^Types:.*/Types: deb-src/' "$f" >> "$tmp"
        echo >> "$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
            > "$tmp.list" || true
        if [ -s "$tmp.list" ]; then
            $sudo cp "$tmp.list" /etc/apt/sources.list.d/zundar-deb-src.list
        fi
        rm -f "$tmp.list"
    fi
    if [ -s "$tmp" ]; then $sudo cp "$tmp" "$src_list"; fi
    rm -f "$tmp"
    $sudo apt-get update -qq
fi

# Unpacked beside its place, on the same file system: the final move is then
# a rename, and a run cut short never leaves a partly copied tree that the
# next run would take for a complete one.
mkdir -p "$deps"
work="$(mktemp -d "$deps/.pugixml-unpack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get source -qq --download-only pugixml >/dev/null 2>&1 \
        && dpkg-source -x --skip-patches ./pugixml_*.dsc pugixml >/dev/null 2>&1); then
    echo "could not fetch and unpack pugixml's source package (apt-get source pugixml)" >&2
    exit 1
fi
rm -rf "$deps/pugixml"
mv "$work/pugixml" "$deps/pugixml"
echo "pugixml source unpacked into .deps/pugixml"
