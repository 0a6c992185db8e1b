#!/usr/bin/env bash
# Measure what halvet costs per statement, on a release build of PostgreSQL.
#
#   bench/run.sh [seconds-per-run]
#
# Runs pgbench on a throwaway server and prints transactions per second side
# by side (the median of three alternating runs each), with the ratio
# module / no module:
#   select    a read of an ordinary table, module loaded vs not (hook cost)
#   plain     writes and a read on an ordinary table, loaded vs not
#   template  the same statements on a template: rerouted to the session's
#             temp table vs the unlogged template itself without the module
set -euo pipefail

secs=${1:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
pg_config=$("$top/scripts/provision-pg.sh" release | tail -n 1)
bindir=$("$pg_config" --bindir)

work=$(mktemp -d /tmp/halvet-bench.XXXXXX)
chmod 755 "$work"
cp -a "$top/halvet" "$top/Makefile" "$work/"
make -s -C "$work" PG_CONFIG="$pg_config" HALVET_WERROR=1 >/dev/null
make -s -C "$work" PG_CONFIG="$pg_config" install >/dev/null

run_as=()
if [ "$(id -u)" = 0 ]; then
    id halvet >/dev/null 2>&1 || useradd --system --create-home halvet
    chown -R halvet "$work"
    run_as=(runuser -u halvet --)
fi

data="$work/data"
port=$((56000 + RANDOM % 1000))
cleanup() {
    "${run_as[@]}" "$bindir/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

"${run_as[@]}" "$bindir/initdb" -D "$data" -A trust -N >/dev/null
cat >>"$data/postgresql.conf" <<CONF
listen_addresses = ''
port = $port
unix_socket_directories = '$work'
fsync = off
CONF
"${run_as[@]}" "$bindir/pg_ctl" -D "$data" -l "$work/log" -w start >/dev/null

psql=("${run_as[@]}" "$bindir/psql" -X -q -h "$work" -p "$port" -d postgres -v ON_ERROR_STOP=1)
"${psql[@]}" <<'SQL'
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.scratch (id int, note text);
INSERT INTO hvadmin.halvet_tables VALUES ('scratch', 'PRESERVE');
CREATE FUNCTION public.get_temp_tablespace() RETURNS text LANGUAGE sql AS $$ SELECT NULL::text $$;
CREATE TABLE public.plain (id int, note text);
SQL

cat >"$work/select.sql" <<'SQL'
SELECT count(*) FROM plain WHERE id = 1;
SQL
for t in plain hvadmin.scratch; do
    cat >"$work/$t.sql" <<SQL
INSERT INTO $t VALUES (1, 'a'), (2, 'b');
SELECT count(*) FROM $t WHERE id = 1;
UPDATE $t SET note = 'c' WHERE id = 2;
DELETE FROM $t;
SQL
done
[ "$(id -u)" = 0 ] && chown -R halvet "$work"

tps() {
    local script=$1 mode=$2 preload=$3
    # Each run starts from tables without the dead rows of the last one.
    "${psql[@]}" -c "VACUUM plain, hvadmin.scratch"
    "${run_as[@]}" env PGOPTIONS="-c session_preload_libraries=$preload" \
        "$bindir/pgbench" -n -h "$work" -p "$port" -T "$secs" -M "$mode" \
        -f "$work/$script.sql" postgres 2>/dev/null |
        sed -n -E 's/^tps = ([0-9.]+).*/\1/p'
}

# Median of three runs, alternating with and without the module.
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
row() {
    local name=$1 script=$2 mode=$3 a=() b=() i without with
    for i in 1 2 3; do
        a+=("$(tps "$script" "$mode" "")")
        b+=("$(tps "$script" "$mode" halvet)")
    done
    without=$(median "${a[@]}")
    with=$(median "${b[@]}")
    awk -v n="$name" -v m="$mode" -v a="$without" -v b="$with" \
        'BEGIN { printf "%-10s %-9s %14.0f %14.0f %8.3f\n", n, m, a, b, b / a }'
}

printf '%-10s %-9s %14s %14s %8s\n' workload protocol "tps without" "tps with" ratio
for mode in simple prepared; do
    row select select "$mode"
    row plain plain "$mode"
    row template hvadmin.scratch "$mode"
done
