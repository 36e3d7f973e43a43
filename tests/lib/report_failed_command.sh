# Sourced by the test scripts after `set -Eeuo pipefail`. A command that fails
# unchecked ends such a script, and without a word the log shows only the
# test's failure: this names the command, its exit status, its line and the
# function it ran in with the line that called it. Of a pipeline bash names
# the last command even when an earlier one failed (`wine ... | tr -d '\r'`
# names `tr`), so a pipeline's line adds the status of each of its commands.
# A command that is no pipeline (`[[ ]]`) can leave an earlier pipeline's
# statuses behind: they are shown only when one of them is the status that
# ended the script (pipefail's, the last one that is not 0).
# The line goes to standard error: the trap runs where the command failed,
# and a function called with its output thrown away (`w sc create ...
# >/dev/null`) would throw the line away with it.
# -E passes the trap on to functions and subshells; where -e is off (a
# command substitution, a `set +e` stretch) the failure does not end the
# script, and whoever checks it reports it.
report_failed_command() {
    local status="$1" line="$2" function="$3" command="$4" statuses="$5" caller="$6"
    if [[ $- == *e* ]]; then
        local where="line $line"
        [ -z "$function" ] || where+=" in $function() called from line $caller"
        local pipeline="" s last=0
        for s in $statuses; do [ "$s" = 0 ] || last="$s"; done
        [[ $statuses != *" "* || $last != "$status" ]] || pipeline=" (pipeline statuses: $statuses)"
        echo "FAIL: ${0##*/} $where: \"$command\" exited with $status$pipeline" >&2
    fi
}
trap 'report_failed_command $? $LINENO "${FUNCNAME[0]:-}" "$BASH_COMMAND" "${PIPESTATUS[*]}" "${BASH_LINENO[0]:-}"' ERR
