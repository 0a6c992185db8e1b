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
