#!/usr/bin/env bash
# Build halvet and run its tests against PostgreSQL 18.
#
#   scripts/test.sh [--full] [--suites LIST] [--discard-caches subset|all|off]
#                   [--stress-seconds N] [--stress-sessions N] [--long]
#                   [--serial] [--help]
#
#   (none)          the default run, what .ci/run calls: every part below,
#                   with the cache-discard subset and a 30-second stress run
#                   (docs/testing.md gives its time on two cores)
#   --full          everything: every test under cache discard, the stress
#                   run for 300 seconds, the following-under-DDL stress run
#                   (120 seconds), the core suite's comparison run
#                   anew, the TAP files kept for it (HALVET_FULL=1: the
#                   cancelled-COMMIT run); run it before a release and after any change to
#                   invalidation, caching or the hooks
#   --suites LIST   run only the parts named, comma-separated, from: regress,
#                   isolation, tap, packaging, faults, discard, core, stress
#                   (for a quick loop: --suites regress,isolation).  The
#                   module is built and installed whatever the list.
#   --discard-caches subset|all|off
#                   which tests the cache-discard part runs (default subset;
#                   --full makes it all)
#   --stress-seconds N, --stress-sessions N
#                   the stress run's length (default 30) and sessions (30)
#   --long          the stress run for 300 seconds
#   --serial        one part at a time (by default the cache-discard run
#                   goes beside the other parts)
#
# Uses $PG_CONFIG when it is set (it must be PostgreSQL 18); otherwise
# scripts/provision-pg.sh finds or builds a debug (assert-enabled) server.
# The module is built with warnings as errors and installed into that
# server, then the parts run, each even if an earlier one failed, each on
# throwaway servers of its own; discard runs beside the others, which run
# in this order:
#   regress         the pg_regress suite, tests/regress;
#   isolation       the isolation suite, tests/isolation;
#   tap             the TAP files of tests/tap/t;
#   packaging       scripts/packaging.sh: the Makefile's version and JIT
#                   handling, and (as root) the Debian package built against
#                   the same server and loaded from its files;
#   faults          the TAP files of tests/faults/t: backends killed, the
#                   server stopped with -m immediate, a failing tablespace
#                   function;
#   discard         the pg_regress and isolation tests again on servers with
#                   debug_discard_caches = 1, side by side: by default those
#                   of tests/reliability/discard-caches.subset, with --full
#                   every test but those of discard-caches.known;
#   core            PostgreSQL's own installcheck-parallel with the module in
#                   every session, compared with a run without it (kept from
#                   an earlier clean run against the same server);
#   stress          dozens of sessions in random checked steps; with
#                   --full also writers against index, constraint and
#                   trigger DDL on their templates (stress-follow.sh).
# The reliability scripts are in scripts/reliability/.  The servers of the
# suites and of the cache-discard run start from one initdb, copied
# (INITDB_TEMPLATE, which pg_regress and the TAP framework honour).
#
# The suites run in a scratch copy of the tree under /tmp.  The server refuses
# to run as root, so as root they run as the unprivileged system user
# "halvet" (created when missing; HALVET_USER names another).  The
# scratch copy is removed after a clean run and kept after a failed one.
#
# Each part prints how long it took, and the end a line of all the times.
# The last line of output is "N passed, N failed", counting pg_regress and
# isolation tests, TAP test files (of both TAP folders), packaging checks,
# cache-discard tests, and the core-suite comparison and the stress run as
# one each.  The exit status is non-zero on any failure.
set -uo pipefail

usage() { sed -n '2,/^set -uo pipefail/{/^set /d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"
jobs=$(nproc 2>/dev/null || echo 2)

stress_seconds=
stress_sessions=30
discard=
full=0
serial=0
all_parts="regress isolation tap packaging faults discard core stress"
parts=$all_parts
while [ $# -gt 0 ]; do
    case $1 in
        --stress-seconds) stress_seconds=${2:?}; shift ;;
        --stress-sessions) stress_sessions=${2:?}; shift ;;
        --discard-caches) discard=${2:?}; shift ;;
        --long) stress_seconds=300 ;;
        --full) full=1 ;;
        --serial) serial=1 ;;
        --suites) parts=$(tr ',' ' ' <<<"${2:?}"); shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
# What --full covers, unless an option said otherwise.
if [ "$full" = 1 ]; then
    : "${discard:=all}" "${stress_seconds:=300}"
    # TAP files that run only with --full (tests/tap/t/061_cancelled_commit.pl).
    export HALVET_FULL=1
else
    : "${discard:=subset}" "${stress_seconds:=30}"
fi
case $discard in all|subset|off) ;; *) echo "test.sh: --discard-caches all, subset or off" >&2; exit 2 ;; esac
for p in $parts; do
    case " $all_parts " in
        *" $p "*) ;;
        *) echo "test.sh: unknown suite '$p' in --suites (known: ${all_parts// /,})" >&2; exit 2 ;;
    esac
done
[ -n "$parts" ] || { echo "test.sh: --suites names no suite" >&2; exit 2; }
# wanted PART: whether this run includes the part.
wanted() { case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

passed=0
failed=0
failures=()

say() { echo "test.sh: $*"; }
summary() { echo "$passed passed, $failed failed"; }
# A step that fails before any test could run counts as one failure.
abort() {
    say "$*"
    failed=$((failed + 1))
    summary
    exit 1
}

# --- PostgreSQL --------------------------------------------------------------
started=$SECONDS
pg_config=$("$top/scripts/provision-pg.sh" debug | tail -n 1) || abort "provisioning PostgreSQL 18 failed"
[ -x "$pg_config" ] || abort "provisioning printed no usable pg_config (got '$pg_config')"
bindir=$("$pg_config" --bindir)
pkglibdir=$("$pg_config" --pkglibdir)
say "PostgreSQL: $("$pg_config" --version) at $bindir"

# --- who runs the suites -----------------------------------------------------
ensure_halvet_user || abort "cannot create user $halvet_user"
check_pg_access "$pg_config" ||
    abort "user $halvet_user cannot use the PostgreSQL installation under $bindir; make it world-readable (chmod -R a+rX on it and its parents)"

# --- scratch copy ------------------------------------------------------------
scratch=$(mktemp -d /tmp/halvet-test.XXXXXX) || abort "cannot create a scratch directory"
keep_scratch=0
cleanup() { [ "$keep_scratch" = 1 ] || rm -rf "$scratch" "$scratch.src" "$scratch.packaging"; }
trap cleanup EXIT
copy_tree "$top" "$scratch" || abort "cannot copy the tree to $scratch"
# The packaging checks and the cache-discard run copy the tree and the
# tests from a copy of their own, in which nothing is built or run: the
# suites write results and live data directories into $scratch, beside
# which the cache-discard run goes on.
src=$scratch.src
copy_tree "$top" "$src" || abort "cannot copy the tree to $src"
cd "$scratch" || abort "cannot enter $scratch"

mk() { as_halvet_user "$scratch" make --no-print-directory PG_CONFIG="$pg_config" HALVET_WERROR=1 HALVET_TEMP_INSTANCE=1 "$@"; }

# --- build and install -------------------------------------------------------
say "building in $scratch (warnings are errors)"
mk -s -j"$jobs" all || { keep_scratch=1; abort "build failed"; }
# Installing writes into the server's tree: done as the invoking user.
make --no-print-directory -s PG_CONFIG="$pg_config" HALVET_WERROR=1 install ||
    { keep_scratch=1; abort "make install failed"; }
say "installed into $pkglibdir"

# One initdb for the whole run: pg_regress and the TAP framework copy
# INITDB_TEMPLATE instead of running initdb for each server, as the
# server's own "make check" does (same options as there).
template=$scratch/initdb-template
as_halvet_user "$scratch" "$bindir/initdb" --auth trust --no-sync --no-instructions \
    --lc-messages=C --no-clean -D "$template" >"$scratch/initdb-template.log" 2>&1 ||
    { keep_scratch=1; cat "$scratch/initdb-template.log"; abort "initdb failed"; }
export INITDB_TEMPLATE=$template

# --- suites ------------------------------------------------------------------
show_tail() {    # file [lines]
    [ -s "$1" ] || return 0
    echo "----- tail of ${1#"$scratch"/} -----"
    tail -n "${2:-80}" "$1"
    echo "----- end of ${1#"$scratch"/} -----"
}

# Count pg_regress's TAP-style result lines: "ok 1 - name", "not ok 2 - name".
count_regress() {    # suite log status
    local suite=$1 log=$2 status=$3 ok bad
    ok=$(grep -cE '^ok [0-9]+ +[-+] ' "$log")
    bad=$(grep -cE '^not ok [0-9]+ +[-+] ' "$log")
    if [ "$status" != 0 ] && [ "$bad" = 0 ]; then
        bad=1    # the driver itself failed (server did not start, ...)
    fi
    passed=$((passed + ok))
    failed=$((failed + bad))
    say "$suite: $ok passed, $bad failed"
    [ "$status" = 0 ] && [ "$bad" = 0 ]
}

run_regress() {
    local log=$scratch/regress.log status
    say "pg_regress suite"
    mk installcheck ISOLATION= TAP_TESTS= 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    count_regress regress "$log" "$status" && return 0
    failures+=(regress)
    show_tail "$scratch/tests/regress/regression.diffs" 200
    show_tail "$scratch/tests/regress/log/postmaster.log" 60
}

run_isolation() {
    local log=$scratch/isolation.log status
    say "isolation suite"
    mk installcheck REGRESS= TAP_TESTS= 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    count_regress isolation "$log" "$status" && return 0
    failures+=(isolation)
    show_tail "$scratch/tests/isolation/regression.diffs" 200
    show_tail "$scratch/tests/isolation/log/postmaster.log" 60
}

# prove prints one line per failing file in its "Test Summary Report" and
# "Files=N, Tests=M" at the end; skipped files count as neither.
run_prove() {    # suite glob
    local suite=$1 glob=$2 log=$scratch/$1.log status files bad skipped ok f n
    say "$suite suite"
    mk installcheck REGRESS= ISOLATION= PROVE_TESTS="$glob" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    files=$(sed -nE 's/^Files=([0-9]+),.*/\1/p' "$log" | tail -n 1)
    bad=$(grep -cE '^[^ ]+\.pl +\(Wstat: ' "$log")
    skipped=$(grep -cE '^[^ ]+\.pl \.+ skipped' "$log")
    if [ -z "$files" ]; then
        ok=0
        [ "$bad" = 0 ] && bad=1    # prove did not get to its summary
    else
        ok=$((files - bad - skipped))
    fi
    if [ "$status" != 0 ] && [ "$bad" = 0 ]; then
        bad=1
    fi
    passed=$((passed + ok))
    failed=$((failed + bad))
    if [ "$skipped" -gt 0 ]; then
        say "$suite: $ok passed, $bad failed, $skipped skipped"
    else
        say "$suite: $ok passed, $bad failed"
    fi
    [ "$status" = 0 ] && [ "$bad" = 0 ] && return 0
    failures+=("$suite")
    # The logs of the failing files, or all logs when prove did not say.
    local names logs=()
    names=$(sed -nE 's#^([^ ]+/)?([^ /]+)\.pl +\(Wstat: .*#\2#p' "$log")
    if [ -n "$names" ]; then
        for n in $names; do
            logs+=("$scratch/tmp_check/log/regress_log_$n" "$scratch/tmp_check/log/${n}"_*.log)
        done
    else
        logs=("$scratch"/tmp_check/log/*)
    fi
    for f in "${logs[@]}"; do
        [ -f "$f" ] || continue
        case $f in */regress_log_*) show_tail "$f" 80 ;; *) show_tail "$f" 40 ;; esac
    done
    # The next prove run starts with a fresh tmp_check: keep these logs.
    [ -d "$scratch/tmp_check" ] && mv "$scratch/tmp_check" "$scratch/tmp_check.$suite"
    return 0
}

# scripts/packaging.sh: one line per check, "ok - ", "not ok - " or
# "skipped - " (not counted).
run_packaging() {
    local log=$scratch/packaging.log ok bad skipped
    say "packaging checks"
    bash "$src/scripts/packaging.sh" "$pg_config" "$scratch.packaging" 2>&1 | tee "$log"
    ok=$(grep -c '^ok - ' "$log")
    bad=$(grep -c '^not ok - ' "$log")
    skipped=$(grep -c '^skipped - ' "$log")
    [ "$ok" = 0 ] && [ "$bad" = 0 ] && [ "$skipped" = 0 ] && bad=1
    passed=$((passed + ok))
    failed=$((failed + bad))
    say "packaging: $ok passed, $bad failed, $skipped skipped"
    [ "$bad" = 0 ] || failures+=(packaging)
}

run_tap() { run_prove tap 'tests/tap/t/*.pl'; }
run_faults() { run_prove faults 'tests/faults/t/*.pl'; }

# The reliability runs, as the invoking user (they start their servers as
# the unprivileged one themselves).
reliability() {    # script args...
    local script=$1
    shift
    PG_CONFIG="$pg_config" bash "${tree:-$scratch}/scripts/reliability/$script" "$@"
}

run_discard() {
    local log=$scratch/discard.log status ok bad args=()
    [ "$discard" = all ] && args+=(--all)
    say "cache-discard run ($discard, $jobs at a time)"
    tree=$src reliability discard-caches.sh "$scratch/reliability/discard" "${args[@]}" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    ok=$(grep -cE '^ok - ' "$log")
    bad=$(grep -cE '^not ok - ' "$log")
    [ "$status" != 0 ] && [ "$bad" = 0 ] && bad=1
    passed=$((passed + ok))
    failed=$((failed + bad))
    say "cache discard: $ok passed, $bad failed"
    [ "$status" = 0 ] || failures+=(cache-discard)
}

# A run that counts as one test: its script's status decides.
run_one() {    # name script args...
    local name=$1
    shift
    say "$name"
    if reliability "$@" 2>&1 | tee "$scratch/$name.log"; then    # pipefail: the script's status
        passed=$((passed + 1))
        say "$name: passed"
    else
        failed=$((failed + 1))
        failures+=("$name")
        say "$name: FAILED"
    fi
}

# timed PART COMMAND...: run a part and say how long it took.
timed() {
    local part=$1 t=$SECONDS
    shift
    "$@"
    times+=("$part $((SECONDS - t))s")
    say "$part took $((SECONDS - t))s"
}
times=()

have() { compgen -G "$1" >/dev/null; }

# The parts in two lanes that run side by side, each part on servers of its
# own: the cache-discard run, the longest part, in the background with its
# output shown when it is done, every other part in this shell.  Most parts
# keep a processor busy only part of the time (one session at a time,
# waits, a compiler).  --serial runs one part at a time.
lane_main() {
    if wanted regress; then
        if have 'tests/regress/sql/*.sql'; then timed regress run_regress; else say "pg_regress: no tests, skipped"; fi
    fi
    if wanted isolation; then
        if have 'tests/isolation/specs/*'; then timed isolation run_isolation; else say "isolation: no tests, skipped"; fi
    fi
    if wanted tap; then
        if have 'tests/tap/t/*.pl'; then timed tap run_tap; else say "tap: no tests, skipped"; fi
    fi
    wanted packaging && timed packaging run_packaging
    if wanted faults; then
        if have 'tests/faults/t/*.pl'; then timed faults run_faults; else say "faults: no tests, skipped"; fi
    fi
    local core_args=()
    [ "$full" = 1 ] && core_args+=(--fresh-baseline)
    wanted core && timed core-suite run_one core-suite core-suite.sh "$scratch/reliability/core" "${core_args[@]}"
    wanted stress && timed stress run_one stress stress.sh "$scratch/reliability/stress" \
        --seconds "$stress_seconds" --sessions "$stress_sessions"
    if wanted stress && [ "$full" = 1 ]; then
        timed stress-follow run_one stress-follow stress-follow.sh "$scratch/reliability/stress-follow"
    fi
    return 0
}
lane_beside() {
    if wanted discard; then
        if [ "$discard" != off ]; then timed cache-discard run_discard; else say "cache discard: off"; fi
    fi
    return 0
}

say "parts: $parts"
if [ "$serial" = 1 ]; then
    lane_main
    lane_beside
else
    # The background lane counts from zero and leaves its counts, failures
    # and times in a file; it must not run this shell's clean-up at its end.
    # The cache-discard run takes its tests from $src, where nothing runs.
    beside_log=$scratch/beside.log
    beside_state=$scratch/beside.state
    (
        trap - EXIT
        passed=0 failed=0 failures=() times=()
        lane_beside
        { echo "$passed $failed"; echo "${failures[*]}"; echo "${times[*]}"; } >"$beside_state"
    ) >"$beside_log" 2>&1 &
    beside=$!
    wanted discard && say "the cache-discard run goes beside the other parts; its output follows theirs"
    lane_main
    wait "$beside"
    cat "$beside_log"
    if [ -s "$beside_state" ]; then
        { read -r b_passed b_failed; read -r b_failures; read -r b_times; } <"$beside_state"
        passed=$((passed + b_passed))
        failed=$((failed + b_failed))
        [ -n "$b_failures" ] && failures+=($b_failures)
        [ -n "$b_times" ] && times+=("$b_times")
    else
        failed=$((failed + 1))
        failures+=(cache-discard)
        say "the cache-discard run left no counts"
    fi
fi

say "times: ${times[*]}"
say "done in $((SECONDS - started))s"
if [ ${#failures[@]} -gt 0 ] || [ "$failed" -gt 0 ]; then
    keep_scratch=1
    say "FAILED: ${failures[*]:-?}; results kept in $scratch"
    summary
    exit 1
fi
if [ "$passed" = 0 ]; then
    say "no test ran"
fi
summary
