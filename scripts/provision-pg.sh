#!/usr/bin/env bash
# Find or build a PostgreSQL 18 to build and test halvet against.
#
#   scripts/provision-pg.sh [debug|release]
#
# Prints the path of pg_config on its last line of standard output.
# With PG_CONFIG set, that server is used as it is (it must be version 18)
# and nothing is built.  Otherwise the sources of Debian's postgresql-18
# package are fetched from the mirror in this machine's apt configuration
# and built once into a cache outside the checkout, keyed by version and
# build flags, so that later runs and fresh clones reuse it.  Concurrent
# first runs wait for one build (a lock on the cache directory).
set -euo pipefail

flavour=${1:-debug}
want_major=18

log() { echo "provision-pg: $*" >&2; }
die() { log "$*"; exit 1; }

check_major() {
    local cfg=$1 ver major
    ver=$("$cfg" --version 2>/dev/null) || die "cannot run $cfg"
    major=$(sed -E 's/^PostgreSQL ([0-9]+).*/\1/' <<<"$ver")
    [ "$major" = "$want_major" ] ||
        die "$cfg reports \"$ver\"; halvet needs PostgreSQL $want_major"
}

if [ -n "${PG_CONFIG:-}" ]; then
    check_major "$PG_CONFIG"
    echo "$PG_CONFIG"
    exit 0
fi

case "$flavour" in
    debug)   flags="--enable-cassert --enable-debug --enable-tap-tests" ;;
    release) flags="--enable-tap-tests" ;;
    *) die "unknown flavour '$flavour' (debug or release)" ;;
esac
flags="$flags --without-icu --without-readline"
key=$(printf '%s' "$flags" | sha1sum | cut -c1-10)

if [ "$(id -u)" = 0 ]; then
    cache=${HALVET_CACHE:-/var/cache/halvet}
else
    cache=${HALVET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/halvet}
fi
mkdir -p "$cache"
chmod 755 "$cache" 2>/dev/null || true

# A finished build leaves a stamp; reuse the newest one with these flags.
reuse_finished() {
    local existing
    existing=$(ls -d "$cache"/pg-$want_major.*-"$flavour-$key" 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -n "$existing" ] && [ -f "$existing/.complete" ]; then
        check_major "$existing/bin/pg_config"
        echo "$existing/bin/pg_config"
        exit 0
    fi
}
reuse_finished

# One build at a time per cache: a second first run waits on a lock on the
# cache directory itself (no lock file to leave behind), then finds the
# first run's stamp and reuses its build instead of removing it and
# building into the same place.  The lock goes with the process, however it
# ends.
exec 9<"$cache" || die "cannot open $cache to lock it"
if ! flock -n 9; then
    log "another run is building into $cache; waiting for it"
    flock 9 || die "cannot lock $cache"
fi
reuse_finished

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"
    elif command -v sudo >/dev/null; then sudo "$@"
    else die "need root to run: $*"; fi
}

# Build dependencies, installed only when missing.
need=()
for p in build-essential bison flex libipc-run-perl zlib1g-dev pkg-config; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    log "installing ${need[*]}"
    as_root apt-get update -qq >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >&2
fi

# The Debian mirror this machine already uses (deb822 or one-line format).
mirror_uri() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN{RS=""; FS="\n"}
             { uri=""; suites=""
               for (i=1;i<=NF;i++) {
                 if ($i ~ /^URIs:/)   { uri=$i;    sub(/^URIs:[ \t]*/,"",uri) }
                 if ($i ~ /^Suites:/) { suites=$i }
               }
               split(uri, u, /[ \t]+/)
               if (u[1] ~ /\/debian\/?$/ && suites !~ /security/) { print u[1]; exit }
             }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { if ($i ~ /\/debian\/?$/ && $(i+1) !~ /security/) { print $i; exit } break } }' "$f"
    done
}
mirror=$(mirror_uri | head -n 1)
[ -n "$mirror" ] || die "no Debian mirror found in the apt configuration"

work=$(mktemp -d "$cache/fetch.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror unstable main" >"$work/sources.list"
aptopts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
         -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work" -o Debug::NoLocking=1)
[ "$(id -u)" = 0 ] && chown -R _apt "$work/lists" "$work/src" 2>/dev/null || aptopts+=(-o APT::Sandbox::User="$(id -un)")
log "reading the unstable source index"
apt-get "${aptopts[@]}" update -qq >&2
(cd "$work/src" && apt-get "${aptopts[@]}" source --download-only -qq postgresql-$want_major >&2)
orig=$(ls "$work"/src/postgresql-${want_major}_*.orig.tar.* | head -n 1)
version=$(basename "$orig" | sed -E "s/^postgresql-${want_major}_([^.]+\.[^.]+)\.orig.*/\1/")
prefix="$cache/pg-$version-$flavour-$key"
log "building PostgreSQL $version ($flavour) into $prefix"

tar -xf "$orig" -C "$work"
# Keep a pristine copy of the sources beside the builds, for reading.
if [ ! -d "$cache/src-$version" ]; then
    mkdir -p "$cache/src-$version" && tar -xf "$orig" -C "$cache/src-$version" --strip-components=1
fi
srcdir=$(ls -d "$work"/postgresql-$want_major.*/ | head -n 1)
rm -rf "$prefix"
jobs=$(nproc)

# The build's logs outlive a failed build: the work directory goes at exit,
# so they are kept beside the builds, and the message says where.
keep_logs() {
    local kept="$cache/failed-build-$version-$flavour.$(date +%Y%m%d-%H%M%S)"
    mkdir -p "$kept"
    cp "$work"/configure.log "$work"/make.log "$kept"/ 2>/dev/null || true
    [ -f "$srcdir/config.log" ] && cp "$srcdir/config.log" "$kept"/
    log "the build's logs are kept in $kept"
}

# A step that runs for minutes says every 30 seconds that it is still at
# work: the time so far, and how many files it has compiled.
step() {
    local what=$1 logf=$2 start=$SECONDS pid
    shift 2
    log "$what"
    ( cd "$srcdir" && "$@" ) >>"$logf" 2>&1 &
    pid=$!
    while ! wait_for "$pid" 30; do
        log "  still $what: $((SECONDS - start)) s, $(find "$srcdir" -name '*.o' | wc -l) files compiled"
    done
    wait "$pid"
}
# Wait up to N seconds for the process; false while it still runs.
wait_for() {
    local pid=$1 i
    for ((i = 0; i < $2; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 1
    done
    ! kill -0 "$pid" 2>/dev/null
}

build_start=$SECONDS
if ! step "configuring" "$work/configure.log" ./configure --prefix="$prefix" $flags CFLAGS="-O2 -g"; then
    tail -n 40 "$work/configure.log" >&2; keep_logs; die "configure failed"
fi
if ! step "compiling with $jobs jobs" "$work/make.log" make -s -j"$jobs"; then
    tail -n 40 "$work/make.log" >&2; keep_logs; die "build failed"
fi
if ! step "installing" "$work/make.log" sh -c "make -s install && make -s -C src/test/isolation -j$jobs install && make -s -C src/test/perl install"; then
    tail -n 40 "$work/make.log" >&2; keep_logs; die "install failed"
fi
log "built in $((SECONDS - build_start)) s with $jobs jobs"
chmod -R a+rX "$prefix"
touch "$prefix/.complete"
check_major "$prefix/bin/pg_config"
echo "$prefix/bin/pg_config"
