#!/usr/bin/env bash
# The module's pg_regress and isolation tests on servers that run with
# debug_discard_caches = 1: every cache entry is thrown away at every
# opportunity, which finds code that keeps a pointer or a fact past an
# invalidation.  The expected output is the suites' own.
#
#   scripts/reliability/discard-caches.sh WORKDIR [--all] [--with-known] [--jobs N]
#
# Every test runs on a throwaway server of its own (so that tests run side by
# side), N at a time (default: the number of processors).  Such a server is
# tens of times slower than a normal one, so by default a fixed subset runs:
# the tests listed in tests/reliability/discard-caches.subset.  --all runs
# every test of both suites.  Either way the tests of
# tests/reliability/discard-caches.known, which fail there today for the
# reasons given in that file, are left out (--with-known runs them too).  Needs PG_CONFIG with halvet installed; run as root, the
# servers run as the user of scripts/lib.sh.
#
# Prints one "ok"/"not ok" line per test, as pg_regress does, then
# "discard-caches: N passed, N failed".
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/scripts/lib.sh"

work=${1:?usage: discard-caches.sh WORKDIR [--all] [--jobs N]}
shift
all=0
with_known=0
jobs=$(nproc 2>/dev/null || echo 2)
while [ $# -gt 0 ]; do
    case $1 in
        --all) all=1 ;;
        --with-known) with_known=1 ;;
        --jobs) jobs=$2; shift ;;
        *) echo "discard-caches: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
: "${PG_CONFIG:?PG_CONFIG must name the pg_config of the server to test}"
bindir=$("$PG_CONFIG" --bindir)
pgxsdir=$(dirname "$("$PG_CONFIG" --pgxs)")/..

mkdir -p "$work" || exit 1
cat "$top/tests/halvet.conf" - >"$work/discard.conf" <<'EOF'

# Every cache entry rebuilt at every opportunity.
debug_discard_caches = 1
EOF
[ "$(id -u)" = 0 ] && chown -R "$halvet_user:" "$work"

# The tests to run, as "suite name".
list=$work/tests
if [ "$all" = 1 ]; then
    # Longest first, so that the runs side by side end together; a test's
    # expected output is a fair measure of how long it runs.
    {
        for f in "$top"/tests/regress/sql/*.sql; do
            n=$(basename "$f" .sql)
            echo "$(stat -c %s "$top/tests/regress/expected/$n.out" 2>/dev/null || echo 0) regress $n"
        done
        for f in "$top"/tests/isolation/specs/*; do
            n=${f##*/}; n=${n%.*}
            echo "$(stat -c %s "$top/tests/isolation/expected/$n.out" 2>/dev/null || echo 0) isolation $n"
        done
    } | sort -k1,1nr | cut -d' ' -f2- >"$list"
else
    grep -vE '^[[:space:]]*(#|$)' "$top/tests/reliability/discard-caches.subset" >"$list"
fi
# A test known to fail here is left out of the subset too.
known=$top/tests/reliability/discard-caches.known
if [ "$with_known" = 0 ] && [ -f "$known" ]; then
    grep -vE '^[[:space:]]*(#|$)' "$known" | grep -xF -f - "$list" >"$work/known"
    grep -vxF -f "$work/known" "$list" >"$list.run"
    mv "$list.run" "$list"
    sed 's/^/discard-caches: left out (known to fail, see discard-caches.known): /' "$work/known"
fi

# run_test SUITE NAME: one test on a server of its own; prints its TAP line.
run_test() {
    local suite=$1 name=$2 out=$work/$1-$2 driver opts
    rm -rf "$out"
    mkdir -p "$out"
    case $suite in
        regress)
            driver=$pgxsdir/test/regress/pg_regress
            # \ir includes are relative to the test file: copy the folder.
            cp -r "$top/tests/regress/." "$out/in"
            opts=(--inputdir="$out/in") ;;
        isolation)
            driver=$pgxsdir/test/isolation/pg_isolation_regress
            cp -r "$top/tests/isolation/." "$out/in"
            opts=(--inputdir="$out/in") ;;
        *) echo "not ok - $suite/$name (unknown suite)"; return ;;
    esac
    [ "$(id -u)" = 0 ] && chown -R "$halvet_user:" "$out"
    local started=$SECONDS
    as_halvet_user "$out" "$driver" "${opts[@]}" --outputdir="$out" --bindir="$bindir" \
        --temp-instance="$out/tmp_check" --temp-config="$work/discard.conf" \
        --port=$((20000 + RANDOM % 20000)) "$name" >"$out/driver.log" 2>&1
    local status=$? secs=$((SECONDS - started)) crashed=0
    # A crash or failed assertion fails the test even if its output matched.
    grep -qE 'TRAP: |PANIC: |terminated by signal|Segmentation fault' "$out"/log/postmaster*.log 2>/dev/null &&
        crashed=1
    if [ "$status" = 0 ] && [ "$crashed" = 0 ] && grep -qE '^ok [0-9]+ ' "$out/driver.log"; then
        echo "ok - $suite/$name (${secs}s)"
        rm -rf "$out/tmp_check"
    else
        echo "not ok - $suite/$name (${secs}s; see $out)"
    fi
}
export -f run_test as_halvet_user
export work top bindir pgxsdir halvet_user

results=$work/results
tr '\n' '\0' <"$list" | xargs -0 -P "$jobs" -I{} bash -c 'run_test {}' >"$results"
sort -k3 "$results"
ok=$(grep -c '^ok ' "$results")
bad=$(grep -c '^not ok ' "$results")
for f in $(sed -nE 's/^not ok - .*see ([^)]+)\)$/\1/p' "$results"); do
    [ -f "$f/regression.diffs" ] && head -n 80 "$f/regression.diffs"
done
echo "discard-caches: $ok passed, $bad failed"
[ "$bad" = 0 ] && [ "$ok" -gt 0 ]
