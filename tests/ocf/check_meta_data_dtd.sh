#!/usr/bin/env bash
# Validates agent meta-data documents against the installed OCF
# resource-agent DTD, widened by the actions our agents offer beyond it.
#
#   check_meta_data_dtd.sh WORK_DIR DOCUMENT_OR_DIRECTORY...
#
# A directory stands for every *.xml file in it. The widened DTD is written
# to WORK_DIR (in the build tree); no copy of the DTD lives in the sources.
set -Eeuo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib/report_failed_command.sh"

dtd=/usr/share/resource-agents/ra-api-1.dtd
extra_actions="describe|mask|unmask|node-lost"

work="$1"
shift
[ -f "$dtd" ] || { echo "missing $dtd (package resource-agents)" >&2; exit 1; }
command -v xmllint >/dev/null || { echo "missing xmllint (package libxml2-utils)" >&2; exit 1; }

mkdir -p "$work"
widened="$work/ra-api-1-widened.dtd"
sed -e "s/|validate-all)/|validate-all|${extra_actions})/" "$dtd" > "$widened"
if ! grep -q "|validate-all|${extra_actions})" "$widened"; then
    echo "the action list of $dtd has changed; cannot widen it" >&2
    exit 1
fi

docs=()
for arg in "$@"; do
    if [ -d "$arg" ]; then
        for f in "$arg"/*.xml; do [ -e "$f" ] && docs+=("$f"); done
    else
        docs+=("$arg")
    fi
done
[ "${#docs[@]}" -gt 0 ] || { echo "no documents to check" >&2; exit 1; }

status=0
for f in "${docs[@]}"; do
    # The documents name "ra-api-1.dtd" beside themselves; xmllint's warning
    # that it is not there is noise, so its output shows only on failure.
    if ! out="$(xmllint --noout --nonet --dtdvalid "$widened" "$f" 2>&1)"; then
        echo "$out" >&2
        echo "not valid: $f" >&2
        status=1
    fi
done
echo "checked ${#docs[@]} documents"
exit "$status"
