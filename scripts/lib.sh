# Shared by scripts/test.sh and scripts/demo.sh; source it, do not run it.
#
# PostgreSQL refuses to run as root.  When these scripts run as root, the
# servers, the suites and psql run as an unprivileged system user instead,
# "halvet" unless HALVET_USER names another one.

halvet_user=${HALVET_USER:-halvet}

# Create the unprivileged user when running as root and it does not exist.
ensure_halvet_user() {
    [ "$(id -u)" = 0 ] || return 0
    id -u "$halvet_user" >/dev/null 2>&1 && return 0
    echo "creating system user $halvet_user" >&2
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$halvet_user" 2>/dev/null ||
        id -u "$halvet_user" >/dev/null 2>&1    # lost a race: fine
}

# as_halvet_user HOME COMMAND...: run COMMAND as that user when root, else
# as oneself, with HOME set (the system user has none).
as_halvet_user() {
    local home=$1
    shift
    if [ "$(id -u)" = 0 ]; then
        runuser -u "$halvet_user" -- env HOME="$home" "$@"
    else
        env HOME="$home" "$@"
    fi
}

# Check that the user can run the server of pg_config $1.
check_pg_access() {
    local pg_config=$1
    [ "$(id -u)" = 0 ] || return 0
    runuser -u "$halvet_user" -- sh -c \
        'test -x "$1/postgres" && test -x "$1/initdb" && test -r "$2/plpgsql.so" && test -r "$3/postgres.bki"' \
        sh "$("$pg_config" --bindir)" "$("$pg_config" --pkglibdir)" "$("$pg_config" --sharedir)"
}

# copy_tree SRC DST: the working tree as it is (uncommitted changes
# included), without .git, build products and results of earlier runs, so
# that a build in DST starts clean.  DST is given to the user when root.
copy_tree() {
    local src=$1 dst=$2 p excludes
    local skip=(.git tmp_check log
        tests/regress/results tests/regress/tmp_check tests/regress/log 'tests/regress/regression.*'
        tests/isolation/results tests/isolation/output_iso tests/isolation/tmp_check
        tests/isolation/log 'tests/isolation/regression.*' tests/tap/tmp_check)
    excludes=(--exclude='*.o' --exclude='*.so' --exclude='*.bc')
    for p in "${skip[@]}"; do excludes+=(--exclude="./$p"); done
    mkdir -p "$dst" &&
        tar -C "$src" -cf - "${excludes[@]}" . | tar -C "$dst" -xf - || return 1
    if [ "$(id -u)" = 0 ]; then chown -R "$halvet_user:" "$dst"; fi
}
