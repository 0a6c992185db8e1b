#!/usr/bin/env bash
# PostgreSQL's own regression suite (installcheck-parallel) with halvet in
# every session, compared with the same run without it.
#
#   scripts/reliability/core-suite.sh WORKDIR [--fresh-baseline]
#
# Needs PG_CONFIG (a PostgreSQL 18 with halvet installed) and the server's
# source tree: $HALVET_PG_SRC, or the pristine copy that provision-pg.sh keeps
# beside its builds.  The suite's C functions (regress.so) are built once with
# PGXS against that server into a cache outside the checkout.
#
# Two servers run the suite at the same time, on the same database contents
# (the deployment of deploy.sql, with the firm schema set for the database):
# one with session_preload_libraries = 'halvet', one without.  The run fails
# when a test fails only with the module, or when either server's log shows a
# crashed backend, a failed assertion or a PANIC.  Tests that fail the same
# way without the module are reported, not counted against it.
#
# The run without the module depends on the server, the suite and the
# deployment only, so a clean one (no test failed, nothing in its log) is
# kept in the same cache and stands in for later runs against the same
# server: then only the server with the module runs.  Should a test fail
# with the module, the suite runs without it again right away, so that a
# failure of the machine is still told from one of the module.
# --fresh-baseline always runs both.
#
# Prints "core: N passed, N failed" for each server and, last,
# "core-suite: PASS" or "core-suite: FAIL ...".  Run as root, the servers run
# as the user of scripts/lib.sh.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/scripts/lib.sh"
. "$here/servers.sh"

work=${1:?usage: core-suite.sh WORKDIR [--fresh-baseline]}
fresh=0
[ "${2:-}" = --fresh-baseline ] && fresh=1
: "${PG_CONFIG:?PG_CONFIG must name the pg_config of the server to test}"
say() { echo "core-suite: $*"; }
die() { say "FAIL: $*"; exit 1; }

version=$("$PG_CONFIG" --version | sed -E 's/^PostgreSQL ([0-9.]+).*/\1/')
bindir=$("$PG_CONFIG" --bindir)
pgxs=$("$PG_CONFIG" --pgxs)
pg_regress=$(dirname "$pgxs")/../test/regress/pg_regress

if [ "$(id -u)" = 0 ]; then
    cache=${HALVET_CACHE:-/var/cache/halvet}
else
    cache=${HALVET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/halvet}
fi
src=${HALVET_PG_SRC:-$cache/src-$version}
[ -f "$src/src/test/regress/parallel_schedule" ] ||
    die "no PostgreSQL $version source tree at $src (set HALVET_PG_SRC)"
[ -x "$pg_regress" ] || die "no pg_regress at $pg_regress"

# --- the suite, built once per server ----------------------------------------
key=$(printf '%s' "$bindir" | sha1sum | cut -c1-10)
suite=$cache/core-regress-$version-$key
# Concurrent runs against the same server build the suite once: the others
# wait on this lock and then find its stamp.
mkdir -p "$cache" && exec 8>"$suite.lock" || die "cannot create $suite.lock"
flock 8 || die "cannot lock $suite.lock"
if [ ! -f "$suite/.complete" ]; then
    say "building the suite's regress.so into $suite"
    rm -rf "$suite"
    mkdir -p "$suite/lib" "$suite/regress" || die "cannot create $suite"
    cp "$src/src/test/regress/regress.c" "$suite/lib/" &&
        printf '%s\n' 'MODULES = regress' 'PGXS := $(shell $(PG_CONFIG) --pgxs)' 'include $(PGXS)' \
            >"$suite/lib/Makefile" &&
        make -s -C "$suite/lib" PG_CONFIG="$PG_CONFIG" >"$suite/lib/build.log" 2>&1 ||
        { cat "$suite/lib/build.log"; die "building regress.so failed"; }
    (cd "$src/src/test/regress" && tar -cf - sql expected data parallel_schedule resultmap) |
        tar -C "$suite/regress" -xf - || die "cannot copy the suite"
    chmod -R a+rX "$suite"
    touch "$suite/.complete"
fi
exec 8>&-

# --- two servers, the suite on each at once ----------------------------------
mkdir -p "$work" || die "cannot create $work"
[ "$(id -u)" = 0 ] && chown "$halvet_user:" "$work"

run_one() {    # mode (with|without)
    local mode=$1 dir=$work/$1 conf
    conf="max_connections = 100
max_prepared_transactions = 2"
    [ "$mode" = with ] && conf="$conf
session_preload_libraries = 'halvet'"
    server_init "$dir" "$conf" || return 1
    server_start "$dir" || return 1
    # pg_regress would create the database from template0; it is created
    # here the same way, with the deployment in it, and reused.
    server_psql "$dir" postgres -q -v ON_ERROR_STOP=1 <<EOF || return 1
CREATE DATABASE regression TEMPLATE=template0;
ALTER DATABASE regression SET lc_messages TO 'C';
ALTER DATABASE regression SET lc_monetary TO 'C';
ALTER DATABASE regression SET lc_numeric TO 'C';
ALTER DATABASE regression SET lc_time TO 'C';
ALTER DATABASE regression SET bytea_output TO 'hex';
ALTER DATABASE regression SET timezone_abbreviations TO 'Default';
ALTER DATABASE regression SET halvet.schema TO 'rel_firm';
EOF
    server_psql "$dir" regression -q -v ON_ERROR_STOP=1 -f "$here/deploy.sql" || return 1
    as_halvet_user "$dir" "$pg_regress" --use-existing --bindir="$bindir" \
        --host="$dir" --port="$(cat "$dir/port")" \
        --inputdir="$suite/regress" --outputdir="$dir/out" --dlpath="$suite/lib" \
        --schedule="$suite/regress/parallel_schedule" --max-concurrent-tests=20 \
        >"$dir/pg_regress.log" 2>&1
    echo $? >"$dir/status"
    # After the whole suite: in a new session a write on each template goes
    # to the session's own table (with the module) and the templates' own
    # tables are empty.
    server_psql "$dir" regression -Atq -v ON_ERROR_STOP=1 >"$dir/templates" 2>&1 <<'EOF'
INSERT INTO hvadmin.rel_keep VALUES (1, 0, 'x');
INSERT INTO rel_firm.frm_keep VALUES (1, 0, 'x');
SELECT (SELECT count(*) FROM hvadmin.rel_keep) + (SELECT count(*) FROM rel_firm.frm_keep);
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.rel_keep) + (SELECT count(*) FROM rel_firm.frm_keep);
EOF
    server_stop "$dir"
}

failing() { sed -nE 's/^not ok [0-9]+ +[-+] +([^ ]+) .*/\1/p' "$work/$1/pg_regress.log" | sort; }

# The clean run without the module, kept per server binary, deployment and
# this script (which sets both servers up).
baseline_key=$({ "$PG_CONFIG" --version; echo "$bindir"
    sha1sum <"$bindir/postgres"; sha1sum <"$here/deploy.sql"; sha1sum <"${BASH_SOURCE[0]}"; } |
    sha1sum | cut -c1-10)
baseline=$cache/core-baseline-$version-$baseline_key
baseline_files="pg_regress.log templates server.log"

mkdir -p "$work/with" "$work/without"
[ "$(id -u)" = 0 ] && chown "$halvet_user:" "$work/with" "$work/without"
cached=0
if [ "$fresh" = 0 ] && [ -f "$baseline/.complete" ]; then
    cached=1
    say "without the module: the clean run kept in $baseline"
    run_one with
    s2=$?
    [ "$s2" = 0 ] || die "the server with the module could not run the suite (see $work/with)"
    if [ -n "$(failing with)" ]; then
        say "a test failed with the module: running the suite without it too"
        cached=0
        run_one without
        s1=$?
    else
        for f in $baseline_files; do cp "$baseline/$f" "$work/without/$f"; done
        s1=0
    fi
else
    run_one without & p1=$!
    run_one with & p2=$!
    wait $p1; s1=$?
    wait $p2; s2=$?
fi
[ "$s1" = 0 ] || die "the server without the module could not run the suite (see $work/without)"
[ "$s2" = 0 ] || die "the server with the module could not run the suite (see $work/with)"

count() {
    local ok bad
    ok=$(grep -cE '^ok [0-9]+ +[-+] ' "$work/$1/pg_regress.log")
    bad=$(grep -cE '^not ok [0-9]+ +[-+] ' "$work/$1/pg_regress.log")
    say "$1 the module: $ok passed, $bad failed"
}
count without
count with
failing without >"$work/failing.without"
failing with >"$work/failing.with"
only_with=$(comm -13 "$work/failing.without" "$work/failing.with")
only_without=$(comm -23 "$work/failing.without" "$work/failing.with")
both=$(comm -12 "$work/failing.without" "$work/failing.with")
[ -n "$both" ] && say "failing with and without the module (not counted): $(echo $both)"
[ -n "$only_without" ] && say "failing only without the module: $(echo $only_without)"

problems=()
for mode in without with; do
    total=$(grep -cE '^(not )?ok [0-9]+ +[-+] ' "$work/$mode/pg_regress.log")
    [ "$total" -gt 0 ] || problems+=("no test ran $mode the module")
    if ! server_log_clean "$work/$mode"; then
        problems+=("server log $mode the module shows a crash or failed assertion")
        server_log_faults "$work/$mode" | head -n 20
    fi
done
if [ -n "$only_with" ]; then
    problems+=("failing only with the module: $(echo $only_with)")
    for t in $only_with; do
        f=$work/with/out/results/$t.out
        [ -f "$f" ] && diff -u "$suite/regress/expected/$t.out" "$f" | head -n 60
    done
fi
# With the module the session sees its two rows and the templates hold none;
# without it the rows went into the templates themselves.
seen() { echo $(cat "$work/$1/templates"); }
[ "$(seen with)" = "2 0" ] ||
    problems+=("with the module, rows seen / rows in the templates after the suite: $(seen with) (want 2 0)")
[ "$(seen without)" = "2 2" ] ||
    problems+=("without the module, rows seen / rows in the templates: $(seen without) (want 2 2)")

# Keep a clean run without the module for the next runs (made aside and
# moved into place, so that a concurrent run never reads half of one).
if [ "$cached" = 0 ] && [ ! -s "$work/failing.without" ] && [ "$(seen without)" = "2 2" ] &&
    server_log_clean "$work/without" &&
    grep -qE '^ok [0-9]+ +[-+] ' "$work/without/pg_regress.log"; then
    tmp=$(mktemp -d "$baseline.XXXXXX") &&
        (cd "$work/without" && cp $baseline_files "$tmp/") && touch "$tmp/.complete" &&
        chmod -R a+rX "$tmp" && rm -rf "$baseline" && mv -T "$tmp" "$baseline" ||
        { say "could not keep the run without the module in $baseline"; rm -rf "${tmp:-}"; }
fi

if [ ${#problems[@]} -gt 0 ]; then
    say "FAIL: ${problems[*]}"
    exit 1
fi
say "PASS"
