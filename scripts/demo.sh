#!/usr/bin/env bash
# Show halvet at work on a throwaway PostgreSQL 18 server.
#
#   scripts/demo.sh
#
# Uses $PG_CONFIG when it is set (it must be PostgreSQL 18); otherwise
# scripts/provision-pg.sh finds or builds one (the debug build the tests use).
# Builds and installs the module into that server, creates a data directory
# and a unix socket directory in a temporary directory, starts a server there
# (no TCP) that loads the module into every session, runs scripts/demo.sql
# and then two concurrent sessions that each fill the same template.  The
# server is stopped and the temporary directory removed at the end, however
# the script ends.  As root, the server and psql run as the unprivileged
# system user "halvet" (see scripts/lib.sh).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

say() { printf '\n=== %s\n' "$*"; }

pg_config=$("$top/scripts/provision-pg.sh" debug | tail -n 1)
bindir=$("$pg_config" --bindir)
echo "PostgreSQL: $("$pg_config" --version) at $bindir"
ensure_halvet_user
check_pg_access "$pg_config" || {
    echo "user $halvet_user cannot use the PostgreSQL installation under $bindir" >&2
    exit 1
}

tmp=$(mktemp -d /tmp/halvet-demo.XXXXXX)
if [ "$(id -u)" = 0 ]; then chown "$halvet_user:" "$tmp"; fi
a_pid=
cleanup() {
    local status=$?
    exec 3>&- 2>/dev/null || true
    [ -n "$a_pid" ] && kill "$a_pid" 2>/dev/null && wait "$a_pid" 2>/dev/null
    if [ -f "$tmp/data/postmaster.pid" ]; then
        if [ "$status" != 0 ] && [ -f "$tmp/server.log" ]; then
            echo "--- tail of the server log ---" >&2
            tail -n 40 "$tmp/server.log" >&2
        fi
        as_halvet_user "$tmp" "$bindir/pg_ctl" -D "$tmp/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
    [ "$status" = 0 ] && printf '\n=== server stopped, %s removed\n' "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- build and install -------------------------------------------------------
say "building and installing halvet"
copy_tree "$top" "$tmp/build"
as_halvet_user "$tmp" make -s -C "$tmp/build" -j"$(nproc 2>/dev/null || echo 2)" PG_CONFIG="$pg_config"
make -s --no-print-directory -C "$tmp/build" PG_CONFIG="$pg_config" install || {
    echo "make install failed: the PostgreSQL installation must be writable by $(id -un)" >&2
    exit 1
}
echo "installed into $("$pg_config" --pkglibdir)"

# --- a throwaway server ------------------------------------------------------
sock=$tmp/sock
mkdir -p "$sock"
if [ "$(id -u)" = 0 ]; then chown "$halvet_user:" "$sock"; fi

# A port in 5433..5599 with no server socket in the usual places; the
# server's own socket directory is private to this run anyway.
port=
start=$((RANDOM % 167))
for i in $(seq 0 166); do
    p=$((5433 + (start + i) % 167))
    if [ ! -e "/tmp/.s.PGSQL.$p" ] && [ ! -e "/var/run/postgresql/.s.PGSQL.$p" ]; then
        port=$p
        break
    fi
done
[ -n "$port" ] || { echo "no free port in 5433..5599" >&2; exit 1; }

say "starting a server in $tmp/data (socket $sock, port $port)"
as_halvet_user "$tmp" "$bindir/initdb" -D "$tmp/data" -U postgres --auth=trust \
    --no-sync --no-instructions --no-locale -E UTF8 >"$tmp/initdb.log" 2>&1 ||
    { cat "$tmp/initdb.log" >&2; exit 1; }
cat >>"$tmp/data/postgresql.conf" <<EOF

# scripts/demo.sh
listen_addresses = ''
unix_socket_directories = '$sock'
port = $port
session_preload_libraries = 'halvet'
lc_messages = 'C'
fsync = off
EOF
as_halvet_user "$tmp" "$bindir/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w start >/dev/null

export PGHOST=$sock PGPORT=$port PGUSER=postgres PGDATABASE=postgres
psql() { as_halvet_user "$tmp" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }

# --- the deployment and what a session sees ----------------------------------
say "scripts/demo.sql"
# Read by this shell: psql may run as a user that cannot read the tree.
psql -a <"$top/scripts/demo.sql"

# --- two sessions, one template ----------------------------------------------
# Session A stays connected while session B works: psql reads A's statements
# from a fifo, and each batch ends with a marker line to wait for.
say "two sessions fill the template hvadmin.scratch at the same time"
mkfifo "$tmp/a.in"
: >"$tmp/a.out"
if [ "$(id -u)" = 0 ]; then chown "$halvet_user:" "$tmp/a.in" "$tmp/a.out"; fi
as_halvet_user "$tmp" stdbuf -oL "$bindir/psql" -X -q -a -v ON_ERROR_STOP=1 \
    <"$tmp/a.in" >"$tmp/a.out" 2>&1 &
a_pid=$!
exec 3>"$tmp/a.in"
a_shown=0
session_a() {    # marker: send stdin to session A, show its output up to marker
    local marker=$1 i
    cat >&3
    printf '\\echo %s\n' "$marker" >&3
    for i in $(seq 1 300); do
        grep -qx "$marker" "$tmp/a.out" && break
        kill -0 "$a_pid" 2>/dev/null || { cat "$tmp/a.out"; echo "session A ended" >&2; return 1; }
        sleep 0.1
    done
    grep -qx "$marker" "$tmp/a.out" || { echo "session A did not answer" >&2; return 1; }
    echo "--- session A"
    tail -c +$((a_shown + 1)) "$tmp/a.out" | grep -vx -e "$marker" -e "\\\\echo $marker"
    a_shown=$(wc -c <"$tmp/a.out")
}

session_a a1 <<'EOF'
SELECT pg_backend_pid() AS session_a_pid;
INSERT INTO hvadmin.scratch VALUES (1, 'from session A'), (2, 'from session A');
SELECT * FROM hvadmin.scratch ORDER BY id;
EOF

echo "--- session B, while session A is still connected"
psql -a <<'EOF'
SELECT pg_backend_pid() AS session_b_pid;
SELECT count(*) AS rows_seen_by_b FROM hvadmin.scratch;
INSERT INTO hvadmin.scratch VALUES (10, 'from session B');
SELECT * FROM hvadmin.scratch ORDER BY id;
SELECT template_schema, template_name, (SELECT n.nspname || '.' || c.relname FROM pg_class c
                 JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = temp_table) AS session_table, state, size
  FROM hvadmin.halvet_session_templates() ORDER BY 1, 2;
EOF

session_a a2 <<'EOF'
SELECT * FROM hvadmin.scratch ORDER BY id;
SELECT template_schema, template_name, (SELECT n.nspname || '.' || c.relname FROM pg_class c
                 JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = temp_table) AS session_table, state, size
  FROM hvadmin.halvet_session_templates() ORDER BY 1, 2;
EOF
exec 3>&-
wait "$a_pid" || true
a_pid=

echo "--- a third session looks at the template itself"
psql -a <<'EOF'
SELECT pg_relation_size('hvadmin.scratch') AS template_size_bytes;
SET halvet.enabled = off;
SELECT count(*) AS rows_in_template FROM hvadmin.scratch;
EOF

say "what this showed"
cat <<'EOF'
* CREATE EXTENSION halvet made the deployment: the shared schema hvadmin
  with its registry, and a firm schema firm_a with its own; each template
  is an unlogged table listed in its schema's halvet_tables.
* A session's first statement that may reach a template read the
  registries (the DEBUG1 lines); its first use of each template made its
  session table, a temporary table of the template's name
  (pg_temp_N.scratch).
* firm_a.orders, ON COMMIT DELETE ROWS, lost its rows at the commit;
  hvadmin.scratch, ON COMMIT PRESERVE ROWS, keeps them for the session.
* Sessions A and B wrote the same template at the same time, and each saw
  only its own rows; halvet_session_templates() named each one's table.
* The template's own table stayed empty: 0 bytes, no rows.
EOF
