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
cc=${CC:-cc}
"$cc" -O2 -g -Wall -Wextra -Werror -o "$work/stress" "$top/tests/stress/stress.c" \
    -I"$("$PG_CONFIG" --includedir)" -L"$("$PG_CONFIG" --libdir)" \
    -Wl,-rpath,"$("$PG_CONFIG" --libdir)" -lpq -lpthread ||
    die "cannot build the stress client"

dir=$work/server
server_init "$dir" "session_preload_libraries = 'halvet'
max_connections = $((sessions + 20))
shared_buffers = 64MB" || die "initdb failed"
server_start "$dir" || die "the server did not start"
server_psql "$dir" postgres -q -v ON_ERROR_STOP=1 -f "$top/tests/stress/schema.sql" ||
    { server_stop "$dir" immediate; die "cannot create the deployment"; }

user=$halvet_user
[ "$(id -u)" = 0 ] || user=$(id -un)
"$work/stress" "host=$dir port=$(cat "$dir/port") dbname=postgres user=$user" \
    "$sessions" "$seconds" "$seed"
client=$?

problems=()
[ "$client" = 0 ] || problems+=("the client found failures (seed $seed)")

# The templates' own tables: every unlogged table of the three schemas.
left=$(server_psql "$dir" postgres -Atq -c "SET halvet.enabled = off" -c "
    SELECT string_agg(format('%s', c.oid::regclass), ' ') FROM pg_class c
     WHERE c.relpersistence = 'u' AND c.relkind = 'r'
       AND c.relnamespace::regnamespace::text IN ('hvadmin', 'f1', 'f2')" 2>&1)
nonempty=$(server_psql "$dir" postgres -Atq 2>&1 <<EOF
SET halvet.enabled = off;
SELECT string_agg(t, ' ') FROM (
$(for t in $left; do echo "SELECT '$t' AS t WHERE EXISTS (SELECT FROM $t) UNION ALL"; done)
SELECT NULL WHERE false) s;
EOF
)
say "templates checked: $left"
[ -z "$nonempty" ] || problems+=("templates with rows of their own: $nonempty")

server_stop "$dir" || problems+=("the server did not stop cleanly")
if ! server_log_clean "$dir"; then
    problems+=("the server log shows a crash or a failed assertion")
    server_log_faults "$dir" | head -n 20
fi
if [ ${#problems[@]} -gt 0 ]; then
    say "FAIL: ${problems[*]}"
    exit 1
fi
say "PASS"
