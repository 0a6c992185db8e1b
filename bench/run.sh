#!/usr/bin/env bash
# Measure what halvet costs, on a release build of PostgreSQL.
#
#   bench/run.sh [--quick] [seconds-per-run]
#
# Starts a throwaway server, builds and installs the module into the server
# of $PG_CONFIG (by default the release build that scripts/provision-pg.sh
# provides), and runs pgbench for each case below.  Every row compares two
# sides A and B on the same server: runs alternate A, B, A, B, ... in one
# invocation, and the row prints the median transactions per second of each
# side and the ratio B / A (above 1 means B is faster), then the median CPU
# time the run's backends used per transaction (microseconds, user and
# system, read from the server's accounts of its exited children) and the
# ratio A / B (above 1 means B costs less).  The CPU figures do not count
# the waits for the client, which make single-client tps swing on a busy
# machine.  Any pgbench error stops the suite with its output.
#
#   1  statements on ordinary tables: A without the module, B with it; in a
#      database with a registry, in one without, and on an unlogged table of
#      hvadmin that is no template
#   2  PK select, single-row insert and update: A on a temp table made by
#      hand (no module), B on a template (each client its own temp table),
#      both named schema-qualified (pg_temp.scratch, hvadmin.scratch)
#   3  first use by a new connection (pgbench -C): A creates its temp table
#      by hand, B inserts into the template; a 3-column and a 30-column,
#      5-index template; and a new connection's SELECT 1, A without the
#      module, B with it, at 10 and 10,000 registered templates
#   4  per-statement cost (PK select on a template, in sessions that used
#      two templates) and first-load cost (a new connection's SELECT 1):
#      A with 10 registered templates, B with 100, 1,000 and 10,000
#   5  a firm switch that uses 5 templates of each firm: A with 10 templates
#      per firm, B with 1,000
#   6  16 clients connecting and making first uses at once: A by hand, B on
#      templates, at 10 and 10,000 registered templates
#   7  backend memory (RssAnon, kB): A without the module, B with it, after
#      10,000 and 100,000 statements and after using 1,000 templates
#   8  instructions per statement, counted by valgrind in a single-user
#      backend (no client, no network, no other process): the rows of cases
#      1 and 2 as a figure that does not move with the machine's load.  A
#      single-user backend has no client round trip to pay for, so the
#      module's share is larger here than in a served statement.  Then a
#      firm switch cycle (case 5's script) per cycle, A with 10 templates per
#      firm, B with 1,000; and a new connection's SELECT 1 in served
#      instructions (the whole life of its backend, under a server run by
#      valgrind), A without the module, B with it, at 10 and 10,000
#      templates; and a template select in a session that has read the
#      monitoring views or not (the monitoring costs nothing per statement);
#      and a session's first use of a template at 10 and 10,000 registered
#      templates, with the difference per registered template (the first
#      load's cost for each).  Then the prepared select, insert and update of
#      case 2 (PREPARE, then EXECUTE); case 13's and 14's scripts per run
#      (the pooled session and the first use served, as whole backends);
#      case 12's DDL per run, served (a single-user backend fires no event
#      trigger).
#      Runs last, with the server stopped; skipped without valgrind.
#   9  temp-table churn: 4 clients (no module) create and drop temp tables
#      while one client runs PK selects on a template; A with 10 registered
#      templates, B with 10,000.  Each of 10 rounds runs A, B, B, A, each
#      measured over the seconds per run after a second of warming up, and
#      prints each side's tps, its backend's CPU time per transaction and
#      the churn's tps; then the median and the lowest ratio of both, and
#      the load average at the start and the end: a session that falls
#      behind the invalidation queue stalls in some rounds only.  Then 3
#      rounds with the select's backend stopped 50 ms of every 100, so that
#      it takes cache resets at a steady rate.
#  10  DDL that the in-use check of a template looks at: RENAME COLUMN of a
#      template there and back, A in a session without the module (no
#      check), B with it; with no other session using the template, and
#      while 50 other sessions have (empty) tables of it.  The difference is
#      the check's cost per DDL; statements other than DDL on templates do
#      not run it.
#  11  a bulk load and a selective join on two session tables: each
#      transaction empties both, loads 100,000 rows into each (90% of the
#      jobs 'done') and counts the 'done' jobs with an item of quantity 1
#      (a semi-join, by nested loop on the items' index when the planner
#      believes a few hundred jobs are 'done').  A a temp table made
#      by hand without ANALYZE, B with ANALYZE of both after the load; A a
#      template with halvet.auto_analyze off, B on (the module analyzes both
#      before the join is planned); A by hand with ANALYZE, B the template
#      with the module's analysis.
#  12  DDL on an ordinary table (two ALTER TABLE ... SET STATISTICS) and a
#      hand temp table's CREATE and DROP: A in a database without the
#      extension, B in one with it (its event triggers), the module loaded
#      on both sides.
#  13  pooled sessions, on a registry with a primary key on tmp_name (the
#      extension's), at 10 and 10,000 templates: a new connection that
#      inserts into one table and reads it, A making it by hand without the
#      module, B on the template, and B at 10 against B at 10,000; a
#      transaction that uses 3 tables followed by DISCARD ALL, likewise; and
#      a new connection's first use, its latency in ms (pgbench -r, without
#      the connection), B/A (below 1: B is faster).
#  14  transaction pooling: each transaction of a cycle sets its firm with
#      SET LOCAL halvet.schema and uses 5 templates (B), against tables
#      made by hand ON COMMIT DROP without the module (A); two firms in
#      turn, and one firm; then the backend's memory growth per cycle.
#
# A row that has a target prints it at its end: what its ratio is to reach.
#
# --quick runs every case once for one second, with 1,000 templates where
# the full run has 10,000: a smoke test of the suite, not a measurement.
# ROUNDS (runs per side, default 5) and CASES (default "1 2 3 4 5 6 7 9 10 11 12 13 14 8")
# override; PG_CONFIG names another server to build against and run.
set -euo pipefail

quick=0
if [ "${1:-}" = --quick ]; then
    quick=1
    shift
fi
secs=${1:-5}
rounds=${ROUNDS:-5}
big=10000
if [ "$quick" = 1 ]; then
    secs=1
    rounds=1
    big=1000
fi
cases=${CASES:-1 2 3 4 5 6 7 9 10 11 12 13 14 8}

top=$(cd "$(dirname "$0")/.." && pwd)
pg_config=$("$top/scripts/provision-pg.sh" release | tail -n 1)
bindir=$("$pg_config" --bindir)

die() { echo "bench: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/halvet-bench.XXXXXX)
chmod 755 "$work"
data="$work/data"
run_as=()
cleanup() {
    [ -f "$data/postmaster.pid" ] &&
        "${run_as[@]}" "$bindir/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
cp -a "$top/halvet" "$top/extension" "$top/Makefile" "$work/"
# Objects built in the tree for another server, or before a change of a
# header, are not to be linked in.
rm -f "$work"/halvet/*.o "$work"/halvet/*.bc "$work"/*.so
# Warnings are errors in the test build; the release headers warn on their own.
make -s -C "$work" PG_CONFIG="$pg_config" >/dev/null 2>&1 || make -C "$work" PG_CONFIG="$pg_config"
make -s -C "$work" PG_CONFIG="$pg_config" install >/dev/null

if [ "$(id -u)" = 0 ]; then
    id halvet >/dev/null 2>&1 || useradd --system --create-home halvet
    chown -R halvet "$work"
    run_as=(runuser -u halvet --)
fi

port=$((56000 + RANDOM % 1000))

"${run_as[@]}" "$bindir/initdb" -D "$data" -A trust -N >/dev/null
cat >>"$data/postgresql.conf" <<CONF
listen_addresses = ''
port = $port
unix_socket_directories = '$work'
fsync = off
synchronous_commit = off
autovacuum = off
max_connections = 100
max_locks_per_transaction = 256
CONF
"${run_as[@]}" "$bindir/pg_ctl" -D "$data" -l "$work/log" -w start >/dev/null

psql_in() {
    local db=$1
    shift
    "${run_as[@]}" "$bindir/psql" -X -q -h "$work" -p "$port" -d "$db" -v ON_ERROR_STOP=1 "$@"
}

# --- databases ---------------------------------------------------------------
# reg: the extension's registry (CREATE EXTENSION) of 10 templates, among
# them a 3-column and a 30-column, 5-index one, an unlogged table of hvadmin
# that is no template, and an ordinary table.  noreg: the same ordinary table, no hvadmin at all.
# tN: a registry of N two-column templates g1 ... gN.  firms: firm schemas
# f10a, f10b with 10 templates each, f1000a, f1000b with 1,000.

common_sql() {
    cat <<'SQL'
CREATE FUNCTION public.get_temp_tablespace() RETURNS text LANGUAGE sql AS $$ SELECT NULL::text $$;
CREATE TABLE public.plain (id int PRIMARY KEY, note text);
INSERT INTO public.plain SELECT g, 'note ' || g FROM generate_series(1, 1000) g;
SQL
}

# templates SCHEMA N [kit]: a registry listing N unlogged tables g1 ... gN;
# with kit, the registry is the one CREATE EXTENSION made.
templates() {
    local schema=$1 n=$2
    [ "${3:-}" = kit ] || cat <<SQL
CREATE SCHEMA IF NOT EXISTS $schema;
CREATE TABLE $schema.halvet_tables (tmp_name text, on_commit text);
SQL
    cat <<SQL
DO \$\$
BEGIN
    FOR i IN 1..$n LOOP
        EXECUTE format('CREATE UNLOGGED TABLE $schema.g%s (id int PRIMARY KEY, v int)', i);
        IF i % 500 = 0 THEN COMMIT; END IF;
    END LOOP;
END
\$\$;
INSERT INTO $schema.halvet_tables SELECT 'g' || g, 'PRESERVE' FROM generate_series(1, $n) g;
SQL
}

wide_columns() {
    local i cols="id int PRIMARY KEY"
    for i in $(seq 2 30); do cols="$cols, c$i int"; done
    echo "$cols"
}

setup() {
    psql_in postgres -c "CREATE DATABASE reg" -c "CREATE DATABASE noreg" -c "CREATE DATABASE firms"
    {
        common_sql
        echo "CREATE EXTENSION halvet;"
        templates hvadmin 8 kit
        cat <<SQL
CREATE UNLOGGED TABLE hvadmin.scratch (id bigint PRIMARY KEY, v int, note text);
CREATE UNLOGGED TABLE hvadmin.wide ($(wide_columns));
CREATE INDEX ON hvadmin.wide (c2);
CREATE INDEX ON hvadmin.wide (c3, c4);
CREATE UNIQUE INDEX ON hvadmin.wide (c5);
CREATE INDEX ON hvadmin.wide (c6) WHERE c7 > 0;
INSERT INTO hvadmin.halvet_tables VALUES ('scratch', 'PRESERVE'), ('wide', 'PRESERVE');
CREATE UNLOGGED TABLE hvadmin.bulk_jobs (id int PRIMARY KEY, status text);
CREATE UNLOGGED TABLE hvadmin.bulk_items (id int, job_id int, qty int);
CREATE INDEX ON hvadmin.bulk_items (job_id);
INSERT INTO hvadmin.halvet_tables VALUES ('bulk_jobs', 'PRESERVE'), ('bulk_items', 'PRESERVE');
CREATE UNLOGGED TABLE hvadmin.notes (id int PRIMARY KEY, note text);
INSERT INTO hvadmin.notes SELECT g, 'note ' || g FROM generate_series(1, 1000) g;
CREATE UNLOGGED TABLE public.unlogged_notes (id int PRIMARY KEY, note text);
INSERT INTO public.unlogged_notes SELECT g, 'note ' || g FROM generate_series(1, 1000) g;
CREATE UNLOGGED TABLE hvadmin.emptied (id bigint PRIMARY KEY, v int);
INSERT INTO hvadmin.halvet_tables VALUES ('emptied', 'DELETE');
SQL
    } | psql_in reg
    common_sql | psql_in noreg
    for n in 10 100 1000 $big; do
        case " $cases " in
            *" 3 "* | *" 4 "* | *" 6 "* | *" 7 "* | *" 8 "* | *" 9 "* | *" 10 "*) ;;
            *) continue ;;
        esac
        [ -n "$(psql_in postgres -Atc "SELECT 1 FROM pg_database WHERE datname = 't$n'")" ] && continue
        psql_in postgres -c "CREATE DATABASE t$n"
        { common_sql; templates hvadmin "$n"; } | psql_in "t$n"
    done
    # kN: N templates in the registry that CREATE EXTENSION makes (its
    # primary key on tmp_name lets a session look a template up by name).
    for n in 10 $big; do
        case " $cases " in
            *" 4 "* | *" 8 "* | *" 13 "*) ;;
            *) continue ;;
        esac
        psql_in postgres -c "CREATE DATABASE k$n"
        { common_sql; echo "CREATE EXTENSION halvet;"; templates hvadmin "$n" kit; } | psql_in "k$n"
    done
    # kfirms: firms pa and pb of 10 templates each, pc and pd of 1,000,
    # their registries made by the extension's halvet_setup_firm: for
    # transaction pooling's SET LOCAL, and case 5's switch on such registries.
    case " $cases " in
        *" 5 "* | *" 8 "* | *" 14 "*)
            psql_in postgres -c "CREATE DATABASE kfirms"
            {
                common_sql
                echo "CREATE EXTENSION halvet;"
                for f in pa:10 pb:10 pc:1000 pd:1000; do
                    echo "DO \$\$ BEGIN PERFORM hvadmin.halvet_setup_firm('${f%:*}'); END \$\$;"
                    templates "${f%:*}" "${f#*:}" kit
                done
            } | psql_in kfirms
            ;;
    esac
    {
        common_sql
        echo "CREATE SCHEMA hvadmin; CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);"
        case " $cases " in
            *" 5 "* | *" 8 "*) templates f10a 10; templates f10b 10; templates f1000a 1000; templates f1000b 1000 ;;
        esac
    } | psql_in firms
    psql_in postgres -c "CHECKPOINT"
}

# --- scripts -----------------------------------------------------------------
scripts="$work/scripts"
mkdir -p "$scripts"

# A name written twice would leave the first case running the other's script.
write() {
    [ -e "$scripts/$1.sql" ] && die "script $1 written twice"
    cat >"$scripts/$1.sql"
}

write select_plain <<'SQL'
\set id random(1, 1000)
SELECT note FROM plain WHERE id = :id;
SQL
write select_notes <<'SQL'
\set id random(1, 1000)
SELECT note FROM hvadmin.notes WHERE id = :id;
SQL
write select1 <<'SQL'
SELECT 1;
SQL

# Case 2: each client fills its table in its first transaction (filled is
# 0 for every client until it sets its own).
for side in hand tmpl; do
    if [ "$side" = hand ]; then
        t=pg_temp.scratch
        make_it="CREATE TEMP TABLE scratch (LIKE hvadmin.scratch INCLUDING ALL) ON COMMIT PRESERVE ROWS;"
    else
        t=hvadmin.scratch
        make_it=""
    fi
    for stmt in select insert update; do
        case $stmt in
            select) body="SELECT v FROM $t WHERE id = :id;" ;;
            insert) body="INSERT INTO $t VALUES (:key, 0, 'a');" ;;
            update) body="UPDATE $t SET v = v + 1 WHERE id = :id;" ;;
        esac
        write "${stmt}_$side" <<SQL
\\if :filled = 0
$make_it
INSERT INTO $t SELECT g, 0, 'row' FROM generate_series(1, 1000) g;
\\set filled 1
\\endif
\\set id random(1, 1000)
\\set key random(1001, 9000000000000000000)
$body
SQL
    done
done

# Case 3: a new connection's first insert.
write first_scratch_hand <<'SQL'
CREATE TEMP TABLE scratch (LIKE hvadmin.scratch INCLUDING ALL) ON COMMIT PRESERVE ROWS;
INSERT INTO scratch VALUES (1, 0, 'a');
SQL
write first_scratch_tmpl <<'SQL'
INSERT INTO hvadmin.scratch VALUES (1, 0, 'a');
SQL
write first_wide_hand <<'SQL'
CREATE TEMP TABLE wide (LIKE hvadmin.wide INCLUDING ALL) ON COMMIT PRESERVE ROWS;
INSERT INTO wide (id) VALUES (1);
SQL
write first_wide_tmpl <<'SQL'
INSERT INTO hvadmin.wide (id) VALUES (1);
SQL

# Case 4: sessions that used two templates, then PK selects on one.
write pk_two <<'SQL'
\if :filled = 0
INSERT INTO hvadmin.g1 SELECT g, 0 FROM generate_series(1, 1000) g;
INSERT INTO hvadmin.g2 VALUES (1, 0);
\set filled 1
\endif
\set id random(1, 1000)
SELECT v FROM hvadmin.g1 WHERE id = :id;
SQL

# Case 5: switch between two firms, using 5 templates of each.
for n in 10 1000; do
    {
        for f in a b; do
            echo "SET halvet.schema = 'f$n$f';"
            for i in 1 2 3 4 5; do echo "SELECT count(*) FROM f$n$f.g$i;"; done
        done
    } | write "switch_$n"
done
# The same on the firms of registries made by halvet_setup_firm.
for firms in "pa pb" "pc pd"; do
    {
        for f in $firms; do
            echo "SET halvet.schema = '$f';"
            for i in 1 2 3 4 5; do echo "SELECT count(*) FROM $f.g$i;"; done
        done
    } | write "switch_${firms// /_}"
done

# Case 5: a transaction pool's transactions, each naming its firm (two
# firms in turn) and using one table: by hand, a temp table made ON COMMIT
# DROP; with the module, SET LOCAL halvet.schema and the firm's template.
{
    for f in a b; do
        echo "BEGIN;"
        echo "CREATE TEMP TABLE g1 (LIKE f10$f.g1 INCLUDING ALL) ON COMMIT DROP;"
        echo "INSERT INTO g1 VALUES (1, 0);"
        echo "SELECT count(*) FROM g1;"
        echo "COMMIT;"
    done
} | write pooled_hand
{
    for f in a b; do
        echo "BEGIN;"
        echo "SET LOCAL halvet.schema = 'f10$f';"
        echo "INSERT INTO f10$f.g1 VALUES (1, 0);"
        echo "SELECT count(*) FROM f10$f.g1;"
        echo "COMMIT;"
    done
} | write pooled_local

# Case 11: a bulk load of two tables, then a join on the 'done' jobs; by
# hand (with or without ANALYZE) and on the templates.
for side in hand hand_analyze tmpl; do
    if [ "$side" = tmpl ]; then
        j=hvadmin.bulk_jobs i=hvadmin.bulk_items make_them="" analyze=""
    else
        j=pg_temp.bulk_jobs i=pg_temp.bulk_items
        make_them="CREATE TEMP TABLE bulk_jobs (LIKE hvadmin.bulk_jobs INCLUDING ALL);
CREATE TEMP TABLE bulk_items (LIKE hvadmin.bulk_items INCLUDING ALL);"
        analyze=""
        [ "$side" = hand_analyze ] && analyze="ANALYZE $j;
ANALYZE $i;"
    fi
    write "bulk_$side" <<SQL
\\if :filled = 0
$make_them
\\set filled 1
\\endif
TRUNCATE $j, $i;
INSERT INTO $j SELECT g, CASE WHEN g % 10 = 0 THEN 'new' ELSE 'done' END FROM generate_series(1, 100000) g;
INSERT INTO $i SELECT g, (g * 7) % 100000 + 1, g % 5 FROM generate_series(1, 100000) g;
$analyze
SELECT count(*) FROM $j y WHERE y.status = 'done' AND EXISTS (SELECT 1 FROM $i x WHERE x.job_id = y.id AND x.qty = 1);
SQL
done

# Case 9: temp-table churn by other clients.
write churn <<'SQL'
CREATE TEMP TABLE churn (id int);
DROP TABLE churn;
SQL

# Case 10: a template's column renamed there and back.
write ddl_rename <<'SQL'
ALTER TABLE hvadmin.g10 RENAME COLUMN v TO w;
ALTER TABLE hvadmin.g10 RENAME COLUMN w TO v;
SQL

# Case 12: DDL on an ordinary table, which the extension's event triggers
# see, and a hand temp table's creation and drop.
write ddl_plain <<'SQL'
ALTER TABLE public.plain ALTER COLUMN note SET STATISTICS 100;
ALTER TABLE public.plain ALTER COLUMN note SET STATISTICS -1;
SQL

# Case 6: first uses of two tables by a new connection.
write first_two_hand <<'SQL'
CREATE TEMP TABLE g1 (LIKE hvadmin.g1 INCLUDING ALL) ON COMMIT PRESERVE ROWS;
CREATE TEMP TABLE g2 (LIKE hvadmin.g2 INCLUDING ALL) ON COMMIT PRESERVE ROWS;
INSERT INTO g1 VALUES (1, 0);
INSERT INTO g2 VALUES (1, 0);
SQL
write first_two_tmpl <<'SQL'
INSERT INTO hvadmin.g1 VALUES (1, 0);
INSERT INTO hvadmin.g2 VALUES (1, 0);
SQL

# Case 13: a pooled session (a new connection that inserts into one table
# and reads it back), by hand or on the template; a new connection's first
# use alone (its latency); and a transaction that uses 3 tables followed by
# DISCARD ALL, as a pool does between clients.
write session_hand <<'SQL'
CREATE TEMP TABLE g1 (LIKE hvadmin.g1 INCLUDING ALL) ON COMMIT PRESERVE ROWS;
INSERT INTO pg_temp.g1 VALUES (1, 0);
SELECT v FROM pg_temp.g1 WHERE id = 1;
SQL
write session_tmpl <<'SQL'
INSERT INTO hvadmin.g1 VALUES (1, 0);
SELECT v FROM hvadmin.g1 WHERE id = 1;
SQL
write first_use_hand <<'SQL'
CREATE TEMP TABLE g1 (LIKE hvadmin.g1 INCLUDING ALL) ON COMMIT PRESERVE ROWS;
INSERT INTO pg_temp.g1 VALUES (1, 0);
SQL
write first_use_tmpl <<'SQL'
INSERT INTO hvadmin.g1 VALUES (1, 0);
SQL
{
    echo "BEGIN;"
    for i in 1 2 3; do echo "CREATE TEMP TABLE g$i (LIKE hvadmin.g$i INCLUDING ALL) ON COMMIT PRESERVE ROWS;"; done
    for i in 1 2 3; do echo "INSERT INTO pg_temp.g$i VALUES (1, 0);"; done
    echo "COMMIT;"
    echo "DISCARD ALL;"
} | write discard_hand
{
    echo "BEGIN;"
    for i in 1 2 3; do echo "INSERT INTO hvadmin.g$i VALUES (1, 0);"; done
    echo "COMMIT;"
    echo "DISCARD ALL;"
} | write discard_tmpl

# Case 14: transaction pooling, each transaction naming its firm with SET
# LOCAL and using 5 of its templates (an insert into each, a read of one),
# against the same transaction on tables made by hand ON COMMIT DROP; two
# transactions a cycle, of the two firms in turn or of one firm.  The
# inserts' keys repeat, so a row that outlived its transaction stops the
# bench with a duplicate key.
for firms in "pa pb" "pa pa"; do
    name=${firms// /_}
    for f in $firms; do
        echo "BEGIN;"
        echo "SET LOCAL halvet.schema = '$f';"
        for i in 1 2 3 4 5; do echo "INSERT INTO $f.g$i VALUES (1, 0);"; done
        echo "SELECT count(*) FROM $f.g1;"
        echo "COMMIT;"
    done | write "setlocal_tmpl_$name"
    for f in $firms; do
        echo "BEGIN;"
        for i in 1 2 3 4 5; do echo "CREATE TEMP TABLE g$i (LIKE $f.g$i INCLUDING ALL) ON COMMIT DROP;"; done
        for i in 1 2 3 4 5; do echo "INSERT INTO pg_temp.g$i VALUES (1, 0);"; done
        echo "SELECT count(*) FROM pg_temp.g1;"
        echo "COMMIT;"
    done | write "setlocal_hand_$name"
done

[ "$(id -u)" = 0 ] && chown -R halvet "$work"

# --- running -----------------------------------------------------------------
load_on="-c session_preload_libraries=halvet"
load_off="-c session_preload_libraries="

# The CPU time (clock ticks) that the server's exited children have used:
# a pgbench run's backends, once they are gone.  The server's own processes
# live on, so the count of its children tells when they are.
postmaster_pid() { head -n 1 "$data/postmaster.pid"; }
children() { wc -w <"/proc/$(postmaster_pid)/task/$(postmaster_pid)/children"; }
quiet_children() {
    local i
    for ((i = 0; i < 500; i++)); do
        [ "$(children)" -le "$server_children" ] && return 0
        sleep 0.01
    done
    die "backends of the last run did not exit"
}
backend_ticks() {
    quiet_children
    awk '{ print $16 + $17 }' "/proc/$(postmaster_pid)/stat"
}

# One pgbench run; prints its tps and the CPU time its backends used per
# transaction (microseconds).  Errors of any client stop the suite.
tps() {
    local db=$1 script=$2 mode=$3 options=$4 clients=$5 connect=$6 out rc=0 t0 t1 n
    # Each run starts without the dead rows and catalogue entries of the last.
    psql_in "$db" -c "VACUUM public.plain, pg_catalog.pg_class, pg_catalog.pg_attribute, pg_catalog.pg_type, pg_catalog.pg_depend, pg_catalog.pg_index, pg_catalog.pg_constraint, pg_catalog.pg_attrdef"
    t0=$(backend_ticks)
    out=$("${run_as[@]}" env PGOPTIONS="$options" \
        "$bindir/pgbench" -n -h "$work" -p "$port" -T "$secs" -M "$mode" \
        -c "$clients" -j "$clients" $connect -D filled=0 -f "$scripts/$script.sql" "$db" 2>&1) || rc=$?
    if [ "$rc" != 0 ] || grep -qE 'aborted|ERROR|FATAL|number of failed transactions: [1-9]' <<<"$out"; then
        echo "bench: pgbench failed (exit $rc) on $db with $script.sql, $mode, PGOPTIONS='$options':" >&2
        echo "$out" >&2
        return 1
    fi
    t1=$(backend_ticks)
    n=$(sed -n -E 's/^number of transactions actually processed: ([0-9]+).*/\1/p' <<<"$out")
    awk -v tps="$(sed -n -E 's/^tps = ([0-9.]+).*/\1/p' <<<"$out")" -v ticks=$((t1 - t0)) \
        -v hz="$(getconf CLK_TCK)" -v n="$n" \
        'BEGIN { printf "%s %.2f\n", tps, (n > 0 ? ticks * 1e6 / hz / n : 0) }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# row CASE NAME PROTOCOL CLIENTS CONNECT  DB-A SCRIPT-A OPTIONS-A  DB-B SCRIPT-B OPTIONS-B [TARGET]
# TARGET, when given, is printed at the end of the row: the figure that the
# row's ratio is to reach.
row() {
    local c=$1 name=$2 mode=$3 clients=$4 connect=$5 a=() b=() ca=() cb=() i x
    for ((i = 0; i < rounds; i++)); do
        x=$(tps "$6" "$7" "$mode" "$8" "$clients" "$connect") || exit 1
        a+=("${x% *}")
        ca+=("${x#* }")
        x=$(tps "$9" "${10}" "$mode" "${11}" "$clients" "$connect") || exit 1
        b+=("${x% *}")
        cb+=("${x#* }")
    done
    awk -v c="$c" -v n="$name" -v m="$mode" -v a="$(median "${a[@]}")" -v b="$(median "${b[@]}")" \
        -v ca="$(median "${ca[@]}")" -v cb="$(median "${cb[@]}")" -v t="${12:-}" \
        'BEGIN { printf "%-4s %-34s %-9s %10.1f %10.1f %7.3f %9.1f %9.1f %7.3f%s\n", c, n, m, a, b, (a > 0 ? b / a : 0), ca, cb, (cb > 0 ? ca / cb : 0), (t != "" ? "   target " t : "") }'
}

# The latency of a new connection's first statements (pgbench -C -r: the
# sum of the script's statements' mean latencies, in ms, without the
# connection itself).
latency() {
    local db=$1 script=$2 options=$3 out rc=0
    out=$("${run_as[@]}" env PGOPTIONS="$options" \
        "$bindir/pgbench" -n -h "$work" -p "$port" -T "$secs" -C -r -f "$scripts/$script.sql" "$db" 2>&1) || rc=$?
    if [ "$rc" != 0 ] || grep -qE 'aborted|ERROR|FATAL|number of failed transactions: [1-9]' <<<"$out"; then
        echo "bench: pgbench failed (exit $rc) on $db with $script.sql, PGOPTIONS='$options':" >&2
        echo "$out" >&2
        return 1
    fi
    awk '/^statement latencies/ { on = 1; next } on && $1 ~ /^[0-9.]+$/ { ms += $1 } END { printf "%.3f\n", ms }' <<<"$out"
}

# latency_row CASE NAME  DB-A SCRIPT-A OPTIONS-A  DB-B SCRIPT-B OPTIONS-B [TARGET]:
# the median latency of each side (ms) and B/A (below 1: B is faster).
latency_row() {
    local a=() b=() i x
    for ((i = 0; i < rounds; i++)); do
        x=$(latency "$3" "$4" "$5") || exit 1
        a+=("$x")
        x=$(latency "$6" "$7" "$8") || exit 1
        b+=("$x")
    done
    awk -v c="$1" -v n="$2" -v a="$(median "${a[@]}")" -v b="$(median "${b[@]}")" -v t="${9:-}" \
        'BEGIN { printf "%-4s %-34s %-9s %10.3f %10.3f %7.3f%s\n", c, n, "simple", a, b, (a > 0 ? b / a : 0), (t != "" ? "   target " t : "") }'
}

header() {
    echo
    echo "case $1: $2"
    printf '%-4s %-34s %-9s %10s %10s %7s %9s %9s %7s\n' case workload protocol "tps A" "tps B" "B/A" "cpu A" "cpu B" "A/B"
}

# The RssAnon of a backend after it ran the statements a generator prints.
rss_after() {
    local db=$1 options=$2
    shift 2
    { echo '\o /dev/null'; "$@"; echo '\o'; echo "SELECT pg_catalog.pg_read_file('/proc/self/status');"; } |
        "${run_as[@]}" env PGOPTIONS="$options" "$bindir/psql" -X -q -At -h "$work" -p "$port" \
            -d "$db" -v ON_ERROR_STOP=1 |
        sed -n -E 's/^RssAnon:[[:space:]]+([0-9]+).*/\1/p' | tail -n 1
}

statements() {
    echo "INSERT INTO hvadmin.g1 VALUES (1, 0) ON CONFLICT DO NOTHING;"
    yes "SELECT v FROM hvadmin.g1 WHERE id = 1;" | head -n "$1"
}
many_templates() {
    local i
    for ((i = 1; i <= $1; i++)); do echo "SELECT count(*) FROM hvadmin.g$i;"; done
}

mem_row() {
    local name=$1 db=$2 a=() b=() i x
    shift 2
    for ((i = 0; i < rounds; i++)); do
        x=$(rss_after "$db" "$load_off" "$@")
        [ -n "$x" ] || die "no RssAnon for '$name' without the module"
        a+=("$x")
        x=$(rss_after "$db" "$load_on" "$@")
        [ -n "$x" ] || die "no RssAnon for '$name' with the module"
        b+=("$x")
    done
    awk -v n="$name" -v a="$(median "${a[@]}")" -v b="$(median "${b[@]}")" \
        'BEGIN { printf "%-4s %-34s %-9s %10.0f %10.0f %7.3f\n", 7, n, "simple", a, b, b / a }'
}

# Case 14's memory: what a backend's RssAnon grows by per run of SCRIPT
# (kB), from FEW runs to MANY, each count in a session of its own.
repeat_script() {
    local i
    for ((i = 0; i < $2; i++)); do cat "$scripts/$1.sql"; done
}
rss_per_run() {
    local db=$1 options=$2 script=$3 few=$4 many=$5 a b
    a=$(rss_after "$db" "$options" repeat_script "$script" "$few")
    b=$(rss_after "$db" "$options" repeat_script "$script" "$many")
    [ -n "$a" ] && [ -n "$b" ] || die "no RssAnon for $script on $db"
    awk -v a="$a" -v b="$b" -v n=$((many - few)) 'BEGIN { printf "%.3f\n", (b - a) / n }'
}

# mem_cycle_row NAME DB  SCRIPT-A OPTIONS-A  SCRIPT-B OPTIONS-B: the median
# growth per run of each side and the difference B - A (kB).
mem_cycle_row() {
    local a=() b=() i x few=100 many=1000
    [ "$quick" = 1 ] && few=10 many=100
    for ((i = 0; i < rounds; i++)); do
        x=$(rss_per_run "$2" "$4" "$3" "$few" "$many") || exit 1
        a+=("$x")
        x=$(rss_per_run "$2" "$6" "$5" "$few" "$many") || exit 1
        b+=("$x")
    done
    awk -v n="$1" -v a="$(median "${a[@]}")" -v b="$(median "${b[@]}")" \
        'BEGIN { printf "%-4s %-34s %-9s %10.3f %10.3f %7.3f\n", 14, n, "simple", a, b, b - a }'
}

# --- churn (case 9) -----------------------------------------------------------
# One slice: case 4's PK select on a template in DB while 4 clients without
# the module create and drop temp tables there.  Measured over $secs
# seconds from the select's second second on, so that the connection and
# the session's first load of the templates (cases 3, 4 and 6) stay out:
# the transactions that ended in that window, by pgbench's log of each, and
# the CPU time that the select's backend used in it (nanoseconds, from the
# kernel's account of the process).  Prints the transactions, the window's
# length in seconds, the CPU time and the churn clients' tps.  With held,
# the select's backend is stopped for 50 ms of every 100 in the window, as
# a busy machine may keep it from running: it falls behind the
# invalidation queue and takes a cache reset at nearly every return.
churn_slice() {
    local db=$1 held=${2:-} bg sel rc=0 pid="" i t0 t1 c0 c1 n app end
    # A name of its own: the last slice's backend may not have left yet;
    # and pgbench's first connection, which only looks at the server, has
    # run none of the script.
    app=halvet_bench_churn_$BASHPID
    psql_in "$db" -c "VACUUM pg_catalog.pg_class, pg_catalog.pg_attribute, pg_catalog.pg_type, pg_catalog.pg_depend"
    rm -f "$work"/churn_select.*
    "${run_as[@]}" env PGOPTIONS="$load_off" \
        "$bindir/pgbench" -n -h "$work" -p "$port" -T $((secs + 5)) -c 4 -j 4 \
        -f "$scripts/churn.sql" "$db" >"$work/churn.out" 2>&1 &
    bg=$!
    sleep 1
    "${run_as[@]}" env PGOPTIONS="$load_on" PGAPPNAME="$app" \
        "$bindir/pgbench" -n -h "$work" -p "$port" -T $((secs + 3)) -c 1 -j 1 \
        -l --log-prefix="$work/churn_select" \
        -D filled=0 -f "$scripts/pk_two.sql" "$db" >"$work/select.out" 2>&1 &
    sel=$!
    for ((i = 0; i < 200; i++)); do
        [ -z "$pid" ] || break
        pid=$(psql_in postgres -Atc "SELECT pid FROM pg_stat_activity WHERE application_name = '$app' AND query LIKE '%hvadmin.g%'")
        [ -n "$pid" ] || sleep 0.01
    done
    [ -n "$pid" ] || die "the select's backend on $db did not start: $(cat "$work/select.out")"
    sleep 1
    t0=$(date +%s.%N)
    c0=$(awk '{ print $1 }' "/proc/$pid/schedstat")
    if [ -n "$held" ]; then
        end=$(($(date +%s%N) + secs * 1000000000))
        while [ "$(date +%s%N)" -lt "$end" ]; do
            kill -STOP "$pid"
            sleep 0.05
            kill -CONT "$pid"
            sleep 0.05
        done
    else
        sleep "$secs"
    fi
    t1=$(date +%s.%N)
    c1=$(awk '{ print $1 }' "/proc/$pid/schedstat" 2>/dev/null) ||
        die "the select's backend on $db ended early: $(cat "$work/select.out")"
    wait "$sel" || rc=$?
    wait "$bg" || die "churn clients failed on $db: $(cat "$work/churn.out")"
    if [ "$rc" != 0 ] || grep -qE 'aborted|ERROR|FATAL' "$work/select.out"; then
        echo "bench: pgbench failed (exit $rc) on $db under churn:" >&2
        cat "$work/select.out" >&2
        return 1
    fi
    n=$(cat "$work"/churn_select.* | awk -v t0="$t0" -v t1="$t1" \
        '{ t = $5 + $6 / 1e6; if (t >= t0 && t <= t1) n++ } END { print n + 0 }')
    echo "$n $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $((c1 - c0)) $(sed -n -E 's/^tps = ([0-9.]+).*/\1/p' "$work/churn.out")"
}

load_average() { awk '{ print $1 ", " $2 ", " $3 }' /proc/loadavg; }

# Each round runs A, B, B, A, each a slice of its own churn: a side's
# figures are those of its two slices together (transactions and CPU time
# over the seconds measured), so that a change of the machine's load within
# the round weighs on both sides alike.  A round
# prints each side's tps and its backend's CPU time per transaction
# (microseconds), as cases 1 to 6 do, and the churn clients' tps: a side
# whose churn ran faster took in more invalidations.  A session that falls
# behind the invalidation queue and stalls shows as a round whose CPU time
# per transaction rises on one side, not only its tps.
# One round: A, B, B, A (see churn_slice; held passed on).  Prints the tps
# ratio and the CPU ratio, then the row.
churn_round() {
    local name=$1 held=${2:-} s db x n t c k
    local -A sn st sc sk
    for s in A B; do sn[$s]=0; st[$s]=0; sc[$s]=0; sk[$s]=0; done
    for s in A B B A; do
        [ "$s" = A ] && db=t10 || db="t$big"
        x=$(churn_slice "$db" "$held") || exit 1
        read -r n t k c <<<"$x"
        sn[$s]=$((sn[$s] + n))
        sk[$s]=$((sk[$s] + k))
        st[$s]=$(awk -v a="${st[$s]}" -v b="$t" 'BEGIN { print a + b }')
        sc[$s]=$(awk -v a="${sc[$s]}" -v b="$c" 'BEGIN { print a + b / 2 }')
    done
    awk -v ta="${st[A]}" -v tb="${st[B]}" -v ka="${sk[A]}" -v kb="${sk[B]}" \
        -v na="${sn[A]}" -v nb="${sn[B]}" -v ca="${sc[A]}" -v cb="${sc[B]}" -v name="$name" '
        BEGIN {
            pa = ta > 0 ? na / ta : 0
            pb = tb > 0 ? nb / tb : 0
            ua = na > 0 ? ka / 1e3 / na : 0
            ub = nb > 0 ? kb / 1e3 / nb : 0
            printf "%.3f %.3f ", (pa > 0 ? pb / pa : 0), (ub > 0 ? ua / ub : 0)
            printf "%-4s %-34s %-9s %10.1f %10.1f %7.3f %9.1f %9.1f %7.3f %9.1f %9.1f\n", 9, name, "simple",
                pa, pb, (pa > 0 ? pb / pa : 0), ua, ub, (ub > 0 ? ua / ub : 0), ca, cb
        }'
}

# ROUNDS rounds of churn_round, each row printed, then the median and the
# lowest of both ratios.
churn_rounds() {
    local label=$1 count=$2 held=${3:-} i x t c ratios=() cpu_ratios=()
    for ((i = 1; i <= count; i++)); do
        x=$(churn_round "$label, round $i" "$held") || exit 1
        read -r t c x <<<"$x"
        ratios+=("$t")
        cpu_ratios+=("$c")
        echo "$x"
    done
    printf '%-4s %-34s %-9s %10s %10s %7.3f %9s %9s %7.3f\n' 9 "$label, median of rounds" simple "" "" \
        "$(median "${ratios[@]}")" "" "" "$(median "${cpu_ratios[@]}")"
    printf '%-4s %-34s %-9s %10s %10s %7.3f %9s %9s %7.3f\n' 9 "$label, lowest round" simple "" "" \
        "$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" "" "" \
        "$(printf '%s\n' "${cpu_ratios[@]}" | sort -g | head -n 1)"
}

# Ten rounds as the machine lets them run, then three with the select held
# back, which bring about the resets that a loaded machine brings now and
# then, at a rate that does not depend on the load.
churn_case() {
    echo
    echo "case 9: temp-table churn by 4 other clients; PK select on a template, A 10 templates, B $big (tps)"
    echo "load average (1, 5, 15 min) at the start: $(load_average)"
    printf '%-4s %-34s %-9s %10s %10s %7s %9s %9s %7s %9s %9s\n' case workload protocol \
        "tps A" "tps B" "B/A" "cpu A" "cpu B" "A/B" "churn A" "churn B"
    churn_rounds churn 10 || exit 1
    churn_rounds "churn, held back" 3 held || exit 1
    echo "load average (1, 5, 15 min) at the end: $(load_average)"
}

# Case 10.  The holders are sessions of this run: each makes its (empty)
# table of the template and then waits idle for its client, as an
# application's idle connection does, holding no lock on the template.
# Each reads its statements from a pipe of its own, whose closing ends it.
ddl_case() {
    local i fd holders=() fds=()
    header 10 "DDL on a template: A without the module (no in-use check), B with it (tps)"
    row 10 "rename column, no other session" simple 1 "" t10 ddl_rename "$load_off" t10 ddl_rename "$load_on"
    for ((i = 0; i < 50; i++)); do
        mkfifo "$work/holder$i"
        "${run_as[@]}" env PGOPTIONS="$load_on" PGAPPNAME=halvet_bench_holder \
            "$bindir/psql" -X -q -h "$work" -p "$port" -d t10 <"$work/holder$i" >/dev/null 2>&1 &
        holders+=($!)
        exec {fd}>"$work/holder$i"
        fds+=("$fd")
        echo "SELECT count(*) FROM hvadmin.g10;" >&"$fd"
    done
    for ((i = 0; i < 500; i++)); do
        [ "$(psql_in t10 -Atc "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'halvet_bench_holder' AND state = 'idle' AND query LIKE 'SELECT count%'")" -ge 50 ] && break
        sleep 0.02
    done
    # Their backends live on through the runs.
    server_children=$((server_children + 50))
    row 10 "rename column, 50 sessions with tables" simple 1 "" t10 ddl_rename "$load_off" t10 ddl_rename "$load_on"
    for fd in "${fds[@]}"; do exec {fd}>&-; done
    wait "${holders[@]}" 2>/dev/null || true
    server_children=$((server_children - 50))
}

# --- instruction counts (case 8) ---------------------------------------------
# The instructions a single-user backend runs for the statements on stdin.
instructions() {
    local db=$1 options=$2
    "${run_as[@]}" valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
        "$bindir/postgres" --single -D "$data" $options "$db" 2>&1 >/dev/null |
        sed -n -E 's/.*I +refs: +([0-9,]+).*/\1/p' | tr -d ,
}

# Per statement: a first line that prepares, then N statements of a pattern
# (KEY stands for 1 ... 1000 in turn, SEQ for 1 ... N); the difference between 1,000 and
# 3,000 of them leaves out the backend's start, the first line and its end.
per_statement() {
    local db=$1 options=$2 first=$3 pattern=$4 a b
    statement_lines() {
        [ -n "$first" ] && echo "$first"
        awk -v n="$1" -v p="$pattern" 'BEGIN { for (i = 0; i < n; i++) { s = p; gsub(/KEY/, i % 1000 + 1, s); gsub(/SEQ/, i + 1001, s); print s } }'
    }
    a=$(statement_lines 1000 | instructions "$db" "$options")
    b=$(statement_lines 3000 | instructions "$db" "$options")
    [ -n "$a" ] && [ -n "$b" ] || die "no instruction count for $db: $pattern"
    echo $(((b - a) / 2000))
}

# instr_row CASE NAME  DB  OPTIONS-A FIRST-A PATTERN-A  OPTIONS-B FIRST-B PATTERN-B [TARGET]
instr_row() {
    local a b
    a=$(per_statement "$3" "$4" "$5" "$6")
    b=$(per_statement "$3" "$7" "$8" "$9")
    instr_line "$1" "$2" simple "$a" "$b" "${10:-}"
}

# instr_line CASE NAME PROTOCOL A B [TARGET]: a row of instruction counts,
# A/B above 1 when B runs fewer.
instr_line() {
    awk -v c="$1" -v n="$2" -v m="$3" -v a="$4" -v b="$5" -v t="${6:-}" \
        'BEGIN { printf "%-4s %-34s %-9s %10d %10d %7.3f%s\n", c, n, m, a, b, (b > 0 ? a / b : 0), (t != "" ? "   target " t : "") }'
}

# The instructions of one run of SCRIPT in a single-user backend on DB: the
# difference between FEW and MANY runs in one backend, over MANY - FEW.
per_cycle() {
    local db=$1 options=$2 script=$3 few=$4 many=$5 a b i
    a=$(for ((i = 0; i < few; i++)); do cat "$scripts/$script.sql"; done | instructions "$db" "$options")
    b=$(for ((i = 0; i < many; i++)); do cat "$scripts/$script.sql"; done | instructions "$db" "$options")
    [ -n "$a" ] && [ -n "$b" ] || die "no instruction count for $script on $db"
    echo $(((b - a) / (many - few)))
}

# A firm switch cycle: the instructions of case 5's script, per run of it,
# in a single-user backend (the difference between 11 and 1 runs, over 10).
# A backend's start and end vary by some 0.5 million instructions from one
# start to the next (what the last one left in the catalogue's pages and
# files), about half of one cycle: ten cycles make that a few per cent.
per_switch_cycle() {
    local n=$1 db=${2:-firms} a b
    a=$(cat "$scripts/switch_$n.sql" | instructions "$db" "-c session_preload_libraries=halvet")
    b=$(for i in $(seq 11); do cat "$scripts/switch_$n.sql"; done |
        instructions "$db" "-c session_preload_libraries=halvet")
    [ -n "$a" ] && [ -n "$b" ] || die "no instruction count for switch_$n"
    echo $(((b - a) / 10))
}

# The instructions of one run of a script in the firms database, in a
# single-user backend: the difference between 12 and 2 runs, over 10.
per_script_run() {
    local name=$1 options=$2 a b
    a=$(for i in 1 2; do cat "$scripts/$name.sql"; done | instructions firms "$options")
    b=$(for i in $(seq 12); do cat "$scripts/$name.sql"; done | instructions firms "$options")
    [ -n "$a" ] && [ -n "$b" ] || die "no instruction count for $name"
    echo $(((b - a) / 10))
}

# The instructions of one new connection's backend, from its fork to its
# exit, for SELECT 1 (or the statements of FILE) in DB with OPTIONS: median
# of ROUNDS connections to a server that runs under valgrind (it follows the
# postmaster's forks, and each backend writes its own summary).
served_connection() {
    local db=$1 options=$2 file=${3:-} vg="$work/vg" i j new counts=() input=(-c "SELECT 1")
    [ -n "$file" ] && input=(-f "$file")
    for ((i = 0; i < rounds; i++)); do
        ls "$vg" >"$work/vg.before"
        "${run_as[@]}" env PGOPTIONS="$options" "$bindir/psql" -X -q -h "$work" -p "$port" \
            -d "$db" -v ON_ERROR_STOP=1 "${input[@]}" >/dev/null || die "psql failed on $db with ${input[*]}"
        new=$(ls "$vg" | grep -vxF -f "$work/vg.before" | head -n 1)
        [ -n "$new" ] || die "no valgrind log for a connection to $db"
        for ((j = 0; j < 600; j++)); do
            grep -q 'I *refs' "$vg/$new" && break
            sleep 0.1
        done
        counts+=("$(sed -n -E 's/.*I +refs: +([0-9,]+).*/\1/p' "$vg/$new" | tr -d ,)")
    done
    median "${counts[@]}"
}

# The served instructions of one run of SCRIPT: the difference between a
# connection that runs it FEW times and one that runs it MANY times, over
# MANY - FEW (the connection's start and end left out).
served_per_script() {
    local db=$1 options=$2 script=$3 few=$4 many=$5 a b i j
    for i in "$few" "$many"; do
        for ((j = 0; j < i; j++)); do cat "$scripts/$script.sql"; done >"$scripts/${script}_x$i.sql"
    done
    [ "$(id -u)" = 0 ] && chown halvet "$scripts"/*
    a=$(served_connection "$db" "$options" "$scripts/${script}_x$few.sql")
    b=$(served_connection "$db" "$options" "$scripts/${script}_x$many.sql")
    echo $(((b - a) / (many - few)))
}

served_case() {
    local vg="$work/vg" a b n i
    mkdir -p "$vg"
    [ "$(id -u)" = 0 ] && chown halvet "$vg"
    "${run_as[@]}" valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
        --log-file="$vg/%p.log" "$bindir/postgres" -D "$data" >"$work/vg-server.log" 2>&1 &
    for ((i = 0; i < 600; i++)); do
        "$bindir/pg_isready" -q -h "$work" -p "$port" && break
        sleep 0.2
    done
    for n in 10 "$big"; do
        # The first connection to a database after the start builds its
        # relation-cache file: a cost of neither side.
        "${run_as[@]}" "$bindir/psql" -X -q -h "$work" -p "$port" -d "t$n" -c "SELECT 1" >/dev/null
        a=$(served_connection "t$n" "$load_off")
        b=$(served_connection "t$n" "$load_on")
        awk -v n="new connection SELECT 1, $n templates" -v a="$a" -v b="$b" \
            'BEGIN { printf "%-4s %-34s %-9s %10d %10d %7.3f\n", 8, n, "served", a, b, (b > 0 ? a / b : 0) }'
    done
    # Case 13's pooled session as a whole backend: A makes its table by
    # hand without the module, B uses the template (a registry with a
    # unique index on tmp_name); then the template's at 10 against $big.
    # And its first use: a connection that makes it, less one that runs
    # SELECT 1, each side with its own (the library's load is B's alone).
    local pooled=() first=()
    for n in 10 "$big"; do
        "${run_as[@]}" "$bindir/psql" -X -q -h "$work" -p "$port" -d "k$n" -c "SELECT 1" >/dev/null
        a=$(served_connection "k$n" "$load_off" "$scripts/session_hand.sql")
        b=$(served_connection "k$n" "$load_on" "$scripts/session_tmpl.sql")
        instr_line 8 "13: pooled session, $n, hand/tmpl" served "$a" "$b" ">= 0.90"
        pooled+=("$b")
        a=$(($(served_connection "k$n" "$load_off" "$scripts/first_use_hand.sql") - $(served_connection "k$n" "$load_off")))
        b=$(($(served_connection "k$n" "$load_on" "$scripts/first_use_tmpl.sql") - $(served_connection "k$n" "$load_on")))
        first+=("13: first use, $n, hand/tmpl" "$a" "$b")
    done
    instr_line 8 "${first[0]}" served "${first[1]}" "${first[2]}" ">= 0.833"
    instr_line 8 "${first[3]}" served "${first[4]}" "${first[5]}" ">= 0.833"
    instr_line 8 "13: pooled session, tmpl 10/$big" served "${pooled[0]}" "${pooled[1]}" ">= 0.95"
    # Case 12's DDL per run of its script (two ALTER TABLEs; a hand temp
    # table's CREATE and DROP), a database without the extension against
    # one with it, the module loaded on both: a single-user backend fires no
    # event trigger, so these are served.
    local few=100 many=500
    [ "$quick" = 1 ] && few=10 many=50
    for n in noreg reg; do
        "${run_as[@]}" "$bindir/psql" -X -q -h "$work" -p "$port" -d "$n" -c "SELECT 1" >/dev/null
    done
    a=$(served_per_script noreg "$load_on" ddl_plain "$few" "$many")
    b=$(served_per_script reg "$load_on" ddl_plain "$few" "$many")
    instr_line 8 "12: two ALTER TABLE, ext off/on" served "$a" "$b" ">= 0.98"
    a=$(served_per_script noreg "$load_on" churn "$few" "$many")
    b=$(served_per_script reg "$load_on" churn "$few" "$many")
    instr_line 8 "12: temp CREATE and DROP, ext off/on" served "$a" "$b"
    "${run_as[@]}" "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null
}

# Case 13 and 14's transactions counted per run of their scripts in a
# single-user backend, A by hand without the module, B on templates: a
# transaction on 3 tables and DISCARD ALL at 10 and $big templates (and the
# template's at 10 against $big), a SET LOCAL cycle (two transactions) of
# two firms in turn and of one firm.
pooling_rows() {
    local on="-c session_preload_libraries=halvet" off="-c session_preload_libraries=" a b n few=10 many=50
    local discard=()
    [ "$quick" = 1 ] && few=2 many=6
    for n in 10 "$big"; do
        a=$(per_cycle "k$n" "$off" discard_hand "$few" "$many")
        b=$(per_cycle "k$n" "$on" discard_tmpl "$few" "$many")
        instr_line 8 "13: 3 tables + DISCARD ALL, $n" simple "$a" "$b"
        discard+=("$b")
    done
    instr_line 8 "13: DISCARD ALL, tmpl 10/$big" simple "${discard[0]}" "${discard[1]}" ">= 0.95"
    a=$(per_cycle kfirms "$off" setlocal_hand_pa_pb "$few" "$many")
    b=$(per_cycle kfirms "$on" setlocal_tmpl_pa_pb "$few" "$many")
    instr_line 8 "14: SET LOCAL cycle, 2 firms" simple "$a" "$b" ">= 1.5"
    a=$(per_cycle kfirms "$off" setlocal_hand_pa_pa "$few" "$many")
    b=$(per_cycle kfirms "$on" setlocal_tmpl_pa_pa "$few" "$many")
    instr_line 8 "14: SET LOCAL cycle, 1 firm" simple "$a" "$b" ">= 1.5"
}

# A session's first use of a template: the whole backend, whose first
# statement reads the registry, at 10 and at $big registered templates; the
# difference per registered template is what the first load costs for each.
first_load_rows() {
    local on="-c session_preload_libraries=halvet" a b
    a=$(echo "SELECT count(*) FROM hvadmin.g1;" | instructions t10 "$on")
    b=$(echo "SELECT count(*) FROM hvadmin.g1;" | instructions "t$big" "$on")
    [ -n "$a" ] && [ -n "$b" ] || die "no instruction count for a first template use"
    awk -v n="first template use, 10 vs $big" -v a="$a" -v b="$b" \
        'BEGIN { printf "%-4s %-34s %-9s %10d %10d %7.3f\n", 8, n, "simple", a, b, (b > 0 ? a / b : 0) }'
    awk -v a="$a" -v b="$b" -v n="$big" \
        'BEGIN { printf "%-4s %-34s %-9s %10s %10d %7s\n", 8, "first load, per template (B-A)/" (n - 10), "simple", "", (b - a) / (n - 10), "" }'
}

instruction_case() {
    local fill="INSERT INTO hvadmin.scratch SELECT g, 0, 'row' FROM generate_series(1, 1000) g;"
    local few="INSERT INTO hvadmin.scratch SELECT g, 0, 'row' FROM generate_series(1, 40) g;"
    local make="CREATE TEMP TABLE scratch (LIKE hvadmin.scratch INCLUDING ALL) ON COMMIT PRESERVE ROWS; INSERT INTO scratch SELECT g, 0, 'row' FROM generate_series(1, 1000) g;"
    local on="-c session_preload_libraries=halvet" off="-c session_preload_libraries="
    echo
    echo "case 8: instructions per statement in a single-user backend; A/B above 1: B runs fewer"
    printf '%-4s %-34s %-9s %10s %10s %7s\n' case workload protocol "instr A" "instr B" "A/B"
    if ! command -v valgrind >/dev/null; then
        echo "8    skipped: valgrind is not installed"
        return
    fi
    "${run_as[@]}" "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null
    instr_row 8 "1: PK select, database with registry" reg "$off" "" "SELECT note FROM plain WHERE id = KEY;" \
        "$on" "" "SELECT note FROM plain WHERE id = KEY;"
    instr_row 8 "1: PK select, database without" noreg "$off" "" "SELECT note FROM plain WHERE id = KEY;" \
        "$on" "" "SELECT note FROM plain WHERE id = KEY;"
    instr_row 8 "1: PK select, non-template in hvadmin" reg "$off" "" "SELECT note FROM hvadmin.notes WHERE id = KEY;" \
        "$on" "" "SELECT note FROM hvadmin.notes WHERE id = KEY;"
    instr_row 8 "1: PK select, unlogged outside hvadmin" reg "$off" "" "SELECT note FROM public.unlogged_notes WHERE id = KEY;" \
        "$on" "" "SELECT note FROM public.unlogged_notes WHERE id = KEY;" ">= 0.99"
    instr_row 8 "2: select, by hand vs template" reg "$off" "$make" "SELECT v FROM pg_temp.scratch WHERE id = KEY;" \
        "$on" "$fill" "SELECT v FROM hvadmin.scratch WHERE id = KEY;" ">= 0.97"
    instr_row 8 "2: insert, by hand vs template" reg "$off" "$make" "INSERT INTO pg_temp.scratch VALUES (SEQ, 0, 'a');" \
        "$on" "$fill" "INSERT INTO hvadmin.scratch VALUES (SEQ, 0, 'a');" ">= 0.96"
    instr_row 8 "2: update, by hand vs template" reg "$off" "$make" "UPDATE pg_temp.scratch SET v = v + 1 WHERE id = KEY;" \
        "$on" "$fill" "UPDATE hvadmin.scratch SET v = v + 1 WHERE id = KEY;" ">= 0.97"
    # The same statements prepared (PREPARE, then EXECUTE each time), as
    # case 2's prepared protocol runs them from the plan cache.
    local p_sel="PREPARE p (int) AS SELECT v FROM" p_ins="PREPARE p (bigint) AS INSERT INTO" p_upd="PREPARE p (int) AS UPDATE"
    instr_row 8 "2: select, PREPARE/EXECUTE" reg "$off" "$make $p_sel pg_temp.scratch WHERE id = \$1;" "EXECUTE p (KEY);" \
        "$on" "$fill $p_sel hvadmin.scratch WHERE id = \$1;" "EXECUTE p (KEY);"
    instr_row 8 "2: insert, PREPARE/EXECUTE" reg "$off" "$make $p_ins pg_temp.scratch VALUES (\$1, 0, 'a');" "EXECUTE p (SEQ);" \
        "$on" "$fill $p_ins hvadmin.scratch VALUES (\$1, 0, 'a');" "EXECUTE p (SEQ);"
    instr_row 8 "2: update, PREPARE/EXECUTE" reg "$off" "$make $p_upd pg_temp.scratch SET v = v + 1 WHERE id = \$1;" "EXECUTE p (KEY);" \
        "$on" "$fill $p_upd hvadmin.scratch SET v = v + 1 WHERE id = \$1;" "EXECUTE p (KEY);"
    # ON COMMIT DELETE ROWS: every statement is a transaction whose commit
    # empties the table.
    local made_dr="CREATE TEMP TABLE emptied (LIKE hvadmin.emptied INCLUDING ALL) ON COMMIT DELETE ROWS;"
    instr_row 8 "2: DELETE ROWS insert, hand vs tmpl" reg "$off" "$made_dr" "INSERT INTO pg_temp.emptied VALUES (SEQ, 0);" \
        "$on" "INSERT INTO hvadmin.emptied VALUES (0, 0);" "INSERT INTO hvadmin.emptied VALUES (SEQ, 0);" ">= 0.97"
    instr_row 8 "2: DELETE ROWS select, hand vs tmpl" reg "$off" "$made_dr" "SELECT v FROM pg_temp.emptied WHERE id = KEY;" \
        "$on" "INSERT INTO hvadmin.emptied VALUES (0, 0);" "SELECT v FROM hvadmin.emptied WHERE id = KEY;" ">= 0.97"
    # The check of a session table's change count, in a session that never
    # crosses the threshold (40 rows), and planning with the statistics of
    # the analysis that the 1,000-row fill brings about.
    instr_row 8 "2: select 40 rows, auto_analyze off/on" reg "$on -c halvet.auto_analyze=off" "$few" \
        "SELECT v FROM hvadmin.scratch WHERE id = KEY;" "$on" "$few" "SELECT v FROM hvadmin.scratch WHERE id = KEY;"
    instr_row 8 "2: select, auto_analyze off vs on" reg "$on -c halvet.auto_analyze=off" "$fill" \
        "SELECT v FROM hvadmin.scratch WHERE id = KEY;" "$on" "$fill" "SELECT v FROM hvadmin.scratch WHERE id = KEY;"
    # Updates cross autovacuum's threshold every 150 or so of them on a
    # 1,000-row table: the module's analysis then runs before the next.
    instr_row 8 "2: update, auto_analyze off vs on" reg "$on -c halvet.auto_analyze=off" "$fill" \
        "UPDATE hvadmin.scratch SET v = v + 1 WHERE id = KEY;" \
        "$on" "$fill" "UPDATE hvadmin.scratch SET v = v + 1 WHERE id = KEY;"
    # The monitoring state is written when a table is made, never per
    # statement: a session that has also read the operators' views (and so
    # attached to their shared memory) runs the same instructions.
    instr_row 8 "monitor: template select, views read" reg "$on" "$fill" "SELECT v FROM hvadmin.scratch WHERE id = KEY;" \
        "$on" "$fill SELECT count(*) FROM hvadmin.halvet_session_tables; SELECT count(*) FROM hvadmin.halvet_counters;" \
        "SELECT v FROM hvadmin.scratch WHERE id = KEY;"
    awk -v a="$(per_switch_cycle 10)" -v b="$(per_switch_cycle 1000)" \
        'BEGIN { printf "%-4s %-34s %-9s %10d %10d %7.3f\n", 8, "5: switch cycle, 10 vs 1,000/firm", "simple", a, b, (b > 0 ? a / b : 0) }'
    instr_line 8 "5: switch cycle, kit 10 vs 1,000" simple "$(per_switch_cycle pa_pb kfirms)" "$(per_switch_cycle pc_pd kfirms)"
    # Two pooled transactions (case 5's scripts), the first two runs warming
    # up: the module's side then makes no table.
    awk -v a="$(per_script_run pooled_hand "$off")" -v b="$(per_script_run pooled_local "$on")" \
        'BEGIN { printf "%-4s %-34s %-9s %10d %10d %7.3f\n", 8, "5: SET LOCAL txns, hand vs module", "simple", a, b, (b > 0 ? a / b : 0) }'
    first_load_rows
    pooling_rows
    served_case
}

setup
# The server's own processes, with no client connected.
server_children=$(children)
sleep 0.5
server_children=$(( $(children) < server_children ? $(children) : server_children ))

echo "halvet benchmark: $("$pg_config" --version), $(nproc) cores, ${secs}s per run, median of $rounds runs per side"
for c in $cases; do
    case $c in
        1)
            header 1 "ordinary tables; A without the module, B with it (tps)"
            for mode in simple prepared; do
                row 1 "PK select, database with registry" $mode 1 "" reg select_plain "$load_off" reg select_plain "$load_on"
                row 1 "PK select, database without" $mode 1 "" noreg select_plain "$load_off" noreg select_plain "$load_on"
                row 1 "PK select, non-template in hvadmin" $mode 1 "" reg select_notes "$load_off" reg select_notes "$load_on"
            done
            ;;
        2)
            header 2 "A a temp table made by hand (no module), B a template (tps)"
            for mode in simple prepared; do
                for stmt in select insert update; do
                    row 2 "$stmt" $mode 1 "" reg "${stmt}_hand" "$load_off" reg "${stmt}_tmpl" "$load_on"
                done
            done
            ;;
        3)
            header 3 "new connections (pgbench -C); first use: A by hand, B on the template (tps)"
            row 3 "first insert, 3 columns" simple 1 -C reg first_scratch_hand "$load_off" reg first_scratch_tmpl "$load_on"
            row 3 "first insert, 30 columns 5 indexes" simple 1 -C reg first_wide_hand "$load_off" reg first_wide_tmpl "$load_on"
            row 3 "SELECT 1, A unloaded, 10 templates" simple 1 -C t10 select1 "$load_off" t10 select1 "$load_on"
            row 3 "SELECT 1, A unloaded, $big templates" simple 1 -C "t$big" select1 "$load_off" "t$big" select1 "$load_on"
            ;;
        4)
            header 4 "registry size; A 10 templates, B more (tps)"
            sizes=$(printf '%s\n' 100 1000 "$big" | sort -nu)
            for n in $sizes; do
                for mode in simple prepared; do
                    row 4 "PK select, $n templates" $mode 1 "" t10 pk_two "$load_on" "t$n" pk_two "$load_on"
                done
            done
            for n in $sizes; do
                row 4 "first load (-C SELECT 1), $n" simple 1 -C t10 select1 "$load_on" "t$n" select1 "$load_on"
            done
            # The same select on the extension's registries (a primary key
            # on tmp_name), which announce their changes.
            for mode in simple prepared; do
                row 4 "PK select, kit 10 vs $big" $mode 1 "" k10 pk_two "$load_on" "k$big" pk_two "$load_on"
            done
            ;;
        5)
            header 5 "firm switch using 5 templates; A 10 templates per firm, B 1,000 (tps)"
            row 5 "switch and 5 first uses, twice" simple 1 "" firms switch_10 "$load_on" firms switch_1000 "$load_on"
            row 5 "the same, kit registries" simple 1 "" kfirms switch_pa_pb "$load_on" kfirms switch_pc_pd "$load_on"
            row 5 "SET LOCAL txns, hand ON COMMIT DROP" simple 1 "" firms pooled_hand "$load_off" firms pooled_local "$load_on"
            ;;
        6)
            header 6 "16 clients connecting and making first uses; A by hand, B on templates (tps)"
            row 6 "two first uses, 10 templates" simple 16 -C t10 first_two_hand "$load_off" t10 first_two_tmpl "$load_on"
            row 6 "two first uses, $big templates" simple 16 -C "t$big" first_two_hand "$load_off" "t$big" first_two_tmpl "$load_on"
            ;;
        7)
            echo
            echo "case 7: backend RssAnon in kB; A without the module, B with it"
            printf '%-4s %-34s %-9s %10s %10s %7s\n' case workload protocol "kB A" "kB B" "B/A"
            mem_row "after 10,000 statements" t1000 statements 10000
            mem_row "after 100,000 statements" t1000 statements 100000
            mem_row "after using 1,000 templates" t1000 many_templates 1000
            ;;
        8) ;;
        11)
            header 11 "bulk load of two tables and a join on them (tps)"
            row 11 "by hand, without vs with ANALYZE" simple 1 "" reg bulk_hand "$load_off" reg bulk_hand_analyze "$load_off"
            row 11 "template, auto_analyze off vs on" simple 1 "" reg bulk_tmpl "$load_on -c halvet.auto_analyze=off" reg bulk_tmpl "$load_on"
            row 11 "by hand ANALYZE vs template auto" simple 1 "" reg bulk_hand_analyze "$load_off" reg bulk_tmpl "$load_on"
            ;;
        13)
            header 13 "pooled sessions: A tables made by hand (no module), B templates of a registry with a key on tmp_name (tps)"
            for n in 10 "$big"; do
                row 13 "pooled session, $n templates" simple 1 -C "k$n" session_hand "$load_off" "k$n" session_tmpl "$load_on" ">= 0.90"
            done
            row 13 "pooled session, tmpl 10 vs $big" simple 1 -C k10 session_tmpl "$load_on" "k$big" session_tmpl "$load_on" ">= 0.95"
            for n in 10 "$big"; do
                row 13 "3 tables + DISCARD ALL, $n" simple 1 "" "k$n" discard_hand "$load_off" "k$n" discard_tmpl "$load_on"
            done
            row 13 "DISCARD ALL, tmpl 10 vs $big" simple 1 "" k10 discard_tmpl "$load_on" "k$big" discard_tmpl "$load_on" ">= 0.95"
            echo "case 13: a new connection's first use, latency in ms (pgbench -C -r, the connection left out); B/A below 1: B is faster"
            printf '%-4s %-34s %-9s %10s %10s %7s\n' case workload protocol "ms A" "ms B" "B/A"
            for n in 10 "$big"; do
                latency_row 13 "first use, $n templates" "k$n" first_use_hand "$load_off" "k$n" first_use_tmpl "$load_on" "<= 1.2"
            done
            ;;
        14)
            header 14 "transaction pooling: A tables made by hand ON COMMIT DROP (no module), B SET LOCAL halvet.schema (tps)"
            row 14 "SET LOCAL cycle, 2 firms in turn" simple 1 "" kfirms setlocal_hand_pa_pb "$load_off" kfirms setlocal_tmpl_pa_pb "$load_on" ">= 1.5"
            row 14 "SET LOCAL cycle, 1 firm" simple 1 "" kfirms setlocal_hand_pa_pa "$load_off" kfirms setlocal_tmpl_pa_pa "$load_on" ">= 1.5"
            echo "case 14: backend RssAnon growth per cycle in kB (from 100 cycles to 1,000; --quick 10 to 100); the last column B - A"
            printf '%-4s %-34s %-9s %10s %10s %7s\n' case workload protocol "kB A" "kB B" "B-A"
            mem_cycle_row "memory per cycle, 2 firms in turn" kfirms setlocal_hand_pa_pb "$load_off" setlocal_tmpl_pa_pb "$load_on"
            ;;
        9) churn_case ;;
        10) ddl_case ;;
        12)
            header 12 "DDL on ordinary tables: A a database without the extension, B with it; the module on both (tps)"
            row 12 "ALTER TABLE, two SET STATISTICS" simple 1 "" noreg ddl_plain "$load_on" reg ddl_plain "$load_on" ">= 0.98"
            row 12 "hand temp table CREATE and DROP" simple 1 "" noreg churn "$load_on" reg churn "$load_on"
            ;;
        *) die "unknown case $c" ;;
    esac
done
# Needs the server stopped, so it comes last.
case " $cases " in *" 8 "*) instruction_case ;; esac
