# Throwaway servers for the reliability runs; source it (after lib.sh), do
# not run it.  Each server lives in one directory: the data directory in
# DIR/data, its unix socket in DIR itself (no TCP), its log in DIR/server.log,
# its port in DIR/port.  PG_CONFIG names the installation.

srv_bin() { echo "$("$PG_CONFIG" --bindir)/$1"; }

# server_init DIR [CONFIG-LINES]
server_init() {
    local dir=$1 conf=${2:-}
    mkdir -p "$dir" || return 1
    [ "$(id -u)" = 0 ] && chown "$halvet_user:" "$dir"
    as_halvet_user "$dir" "$(srv_bin initdb)" -D "$dir/data" -A trust -N --no-instructions \
        --no-locale -E UTF8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log"; return 1; }
    echo $((20000 + RANDOM % 20000)) >"$dir/port"
    as_halvet_user "$dir" sh -c 'cat >>"$1/data/postgresql.conf"' sh "$dir" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
port = $(cat "$dir/port")
fsync = off
lc_messages = 'C'
log_min_messages = warning
log_line_prefix = '%m [%p] '
$conf
EOF
}

server_start() {    # DIR
    as_halvet_user "$1" "$(srv_bin pg_ctl)" -D "$1/data" -l "$1/server.log" -w -t 120 start \
        >"$1/pg_ctl.log" 2>&1 || { cat "$1/pg_ctl.log"; tail -n 30 "$1/server.log"; return 1; }
}

server_stop() {    # DIR [MODE]
    as_halvet_user "$1" "$(srv_bin pg_ctl)" -D "$1/data" -m "${2:-fast}" -w -t 120 stop \
        >>"$1/pg_ctl.log" 2>&1
}

server_psql() {    # DIR DB PSQL-ARGS...
    local dir=$1 db=$2
    shift 2
    as_halvet_user "$dir" "$(srv_bin psql)" -X -h "$dir" -p "$(cat "$dir/port")" -d "$db" "$@"
}

# The lines of a server log that show a backend crash, a failed assertion or
# a PANIC.
server_log_faults() {    # DIR
    grep -E 'TRAP: |PANIC: |terminated by signal|was terminated by|server process .* exited with exit code [^0]|Segmentation fault' \
        "$1/server.log"
}

server_log_clean() {    # DIR
    ! server_log_faults "$1" >/dev/null
}

# The stress runs' common steps.  They report through the caller's say and
# die, and stress_end reads the caller's array problems.

# stress_client SOURCE OUTPUT: build a libpq client of tests/stress.
stress_client() {
    "${CC:-cc}" -O2 -g -Wall -Wextra -Werror -o "$2" "$1" \
        -I"$("$PG_CONFIG" --includedir)" -L"$("$PG_CONFIG" --libdir)" \
        -Wl,-rpath,"$("$PG_CONFIG" --libdir)" -lpq -lpthread ||
        die "cannot build the stress client"
}

# stress_server DIR CLIENTS SCHEMA-FILE: a server with halvet in every
# session, room for the clients, and the deployment of the file.
stress_server() {
    server_init "$1" "session_preload_libraries = 'halvet'
max_connections = $(($2 + 20))
shared_buffers = 64MB" || die "initdb failed"
    server_start "$1" || die "the server did not start"
    server_psql "$1" postgres -q -v ON_ERROR_STOP=1 -f "$3" ||
        { server_stop "$1" immediate; die "cannot create the deployment"; }
}

# stress_conninfo DIR: how the clients reach the server, as its own user.
stress_conninfo() {
    local user=$halvet_user
    [ "$(id -u)" = 0 ] || user=$(id -un)
    echo "host=$1 port=$(cat "$1/port") dbname=postgres user=$user"
}

# stress_template_rows DIR SCHEMA...: the unlogged tables of the schemas
# (the templates) that hold rows of their own, read with the module off;
# prints the tables checked on standard error.
stress_template_rows() {
    local dir=$1 list left t
    shift
    list=$(printf "'%s'," "$@")
    left=$(server_psql "$dir" postgres -Atq -c "SET halvet.enabled = off" -c "
        SELECT string_agg(format('%s', c.oid::regclass), ' ') FROM pg_class c
         WHERE c.relpersistence = 'u' AND c.relkind = 'r'
           AND c.relnamespace::regnamespace::text IN (${list%,})" 2>&1)
    say "templates checked: $left" >&2
    server_psql "$dir" postgres -Atq 2>&1 <<EOS
SET halvet.enabled = off;
SELECT string_agg(t, ' ') FROM (
$(for t in $left; do echo "SELECT '$t' AS t WHERE EXISTS (SELECT FROM $t) UNION ALL"; done)
SELECT NULL WHERE false) s;
EOS
}

# stress_end DIR: stop the server, look at its log, and give the verdict.
stress_end() {
    server_stop "$1" || problems+=("the server did not stop cleanly")
    if ! server_log_clean "$1"; then
        problems+=("the server log shows a crash or a failed assertion")
        server_log_faults "$1" | head -n 20
    fi
    if [ ${#problems[@]} -gt 0 ]; then
        say "FAIL: ${problems[*]}"
        exit 1
    fi
    say "PASS"
}
