#!/usr/bin/env bash
# The stress run: a few dozen sessions at once on one server with halvet in
# every session, for a fixed time, each in a loop of random steps with
# checked results, while one more session alters, drops and re-creates
# templates and edits registries (tests/stress/stress.c).
#
#   scripts/reliability/stress.sh WORKDIR [--seconds N] [--sessions N] [--seed N]
#
# Defaults: 30 sessions for 30 seconds.  Afterwards the templates' own
# tables must be empty and the server log must show no crashed backend, no
# failed assertion and no PANIC.  Needs PG_CONFIG with halvet installed; run
# as root, the server runs as the user of scripts/lib.sh.
#
# Prints the client's figures and, last, "stress-run: PASS" or
# "stress-run: FAIL ...".
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/scripts/lib.sh"
. "$here/servers.sh"

work=${1:?usage: stress.sh WORKDIR [--seconds N] [--sessions N] [--seed N]}
shift
seconds=30
sessions=30
seed=$(date +%s)
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift ;;
        --sessions) sessions=$2; shift ;;
        --seed) seed=$2; shift ;;
        *) echo "stress-run: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
: "${PG_CONFIG:?PG_CONFIG must name the pg_config of the server to test}"
say() { echo "stress-run: $*"; }
die() { say "FAIL: $*"; exit 1; }

mkdir -p "$work" || exit 1
[ "$(id -u)" = 0 ] && chown "$halvet_user:" "$work"
stress_client "$top/tests/stress/stress.c" "$work/stress"

dir=$work/server
stress_server "$dir" "$sessions" "$top/tests/stress/schema.sql"
"$work/stress" "$(stress_conninfo "$dir")" "$sessions" "$seconds" "$seed"
client=$?

problems=()
[ "$client" = 0 ] || problems+=("the client found failures (seed $seed)")
nonempty=$(stress_template_rows "$dir" hvadmin f1 f2)
[ -z "$nonempty" ] || problems+=("templates with rows of their own: $nonempty")
stress_end "$dir"
