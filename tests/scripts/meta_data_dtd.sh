#!/usr/bin/env bash
# Validates every agent's meta-data document against the OCF resource-agent
# DTD, widened for the actions the agents add (mask, unmask, describe,
# node-lost). Arguments: a scratch directory and the documents' directory.
set -euo pipefail
scratch="$1"
docs="$2"
dtd=/usr/share/resource-agents/ra-api-1.dtd
widened="$scratch/ra-api-1-widened.dtd"
sed 's/|validate-all)/|validate-all|mask|unmask|describe|node-lost)/' "$dtd" >"$widened"
grep -q '|node-lost)' "$widened"
status=0
for doc in "$docs"/*.xml; do
  xmllint --noout --dtdvalid "$widened" "$doc" || status=1
done
exit $status
