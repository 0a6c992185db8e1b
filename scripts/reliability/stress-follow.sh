#!/usr/bin/env bash
# The following stress run: writer sessions fill and read their tables of
# templates owned by a plain role while two DDL sessions, as that role, add
# and drop the templates' indexes, constraints, defaults, NOT NULL and
# triggers in transactions that hold their locks a moment, so that the
# writers' statements wait for those locks and their tables follow what was
# committed meanwhile (tests/stress/follow_ddl.c).
#
#   scripts/reliability/stress-follow.sh WORKDIR [--seconds N] [--writers N] [--seed N]
#
# Defaults: 12 writers for 120 seconds.  Afterwards the templates' own
# tables must be empty, the owner must still be no superuser, and the
# server log must show no crashed backend, no failed assertion and no
# PANIC.  Needs PG_CONFIG with halvet installed; run as root, the server
# runs as the user of scripts/lib.sh.
#
# Prints the client's figures and, last, "stress-follow: PASS" or
# "stress-follow: FAIL ...".
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/scripts/lib.sh"
. "$here/servers.sh"

work=${1:?usage: stress-follow.sh WORKDIR [--seconds N] [--writers N] [--seed N]}
shift
seconds=120
writers=12
seed=$(date +%s)
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift ;;
        --writers) writers=$2; shift ;;
        --seed) seed=$2; shift ;;
        *) echo "stress-follow: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
: "${PG_CONFIG:?PG_CONFIG must name the pg_config of the server to test}"
say() { echo "stress-follow: $*"; }
die() { say "FAIL: $*"; exit 1; }

mkdir -p "$work" || exit 1
[ "$(id -u)" = 0 ] && chown "$halvet_user:" "$work"
stress_client "$top/tests/stress/follow_ddl.c" "$work/follow_ddl"

dir=$work/server
stress_server "$dir" "$writers" "$top/tests/stress/follow_schema.sql"
"$work/follow_ddl" "$(stress_conninfo "$dir")" "$writers" "$seconds" "$seed"
client=$?

problems=()
[ "$client" = 0 ] || problems+=("the client found failures (seed $seed)")
nonempty=$(stress_template_rows "$dir" hvadmin)
[ -z "$nonempty" ] || problems+=("templates with rows of their own: $nonempty")
super=$(server_psql "$dir" postgres -Atq -c "SELECT rolsuper FROM pg_roles WHERE rolname = 'stress_owner'" 2>&1)
[ "$super" = f ] || problems+=("the templates' owner is a superuser now: $super")
stress_end "$dir"
