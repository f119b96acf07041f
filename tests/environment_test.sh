#!/usr/bin/env bash
# Every environment variable that the module or disc-host reads (a getenv
# in their sources) is named by disc-host --help and in the man page's
# ENVIRONMENT section.  Usage: environment_test.sh DISC_HOST
set -euo pipefail
host=$1
cd "$(dirname "$0")/.."
# shellcheck source=tests/checks.sh
. tests/checks.sh

variables=$(grep -rhoE '\b(secure_)?getenv\("[^"]+"\)' src tools | sed -E 's/.*\("([^"]+)"\)/\1/' | sort -u)
check "the search finds DISC_THREADS in the sources" grep -qx DISC_THREADS <<< "$variables"
help=$("$host" --help)
environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH [^E]/p' tools/disc-host.1)
for name in $variables; do
  check "--help names $name" grep -qw "$name" <<< "$help"
  check "the man page's ENVIRONMENT section names $name" grep -qx "\.B $name" <<< "$environment"
done

checks_done environment
