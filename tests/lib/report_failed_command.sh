# Sourced by the test scripts after `set -Eeuo pipefail`. A command that fails
# unchecked ends such a script, and without a word the log shows only the
# test's failure: this names the command, its exit status, its line and the
# function it ran in. -E passes the trap on to functions and subshells; where
# -e is off (a command substitution, a `set +e` stretch) the failure does not
# end the script, and whoever checks it reports it.
report_failed_command() {
    if [[ $- == *e* ]]; then
        echo "FAIL: ${0##*/} line $2${3:+ in $3()}: \"$4\" exited with $1"
    fi
}
trap 'report_failed_command $? $LINENO "${FUNCNAME[0]:-}" "$BASH_COMMAND"' ERR
