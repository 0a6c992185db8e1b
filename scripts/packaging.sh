#!/usr/bin/env bash
# Packaging checks, run by scripts/test.sh after the suites:
#
#   scripts/packaging.sh PG_CONFIG WORKDIR
#
# WORKDIR, outside the tree, receives the copy the package is built from,
# the package, a throwaway server and packaging.log.
# 0. One version number: the control file's default_version is the
#    module's magic-block version, the first release of CHANGELOG.md and of
#    debian/changelog, and, as a semantic version, META.json's; META.json
#    parses and has the keys its format requires.  extension/ holds one
#    full script and upgrade scripts that lead from it to that version.
# 1. The Makefile accepts the version texts of PostgreSQL 18 releases, betas
#    and release candidates and refuses other majors.
# 2. The JIT bitcode switch holds even for a server built with LLVM.
# 3. The Debian package postgresql-18-halvet builds with dpkg-buildpackage
#    and pg_buildext against the server of PG_CONFIG, and the module and the
#    extension load from the package's files.
# 4. The package installs beside that server: its Depends on postgresql-18
#    is satisfied by the release PG_CONFIG reports (and, where the server
#    is an installed package, dpkg --dry-run installs it).
# 5. "make installcheck" passes on a running server that does not load the
#    module for every session, with the package's files: loaded only by the
#    Makefile's PGOPTIONS, and loaded by ALTER DATABASE ... SET
#    session_preload_libraries on the regress database.
#
# Prints one line per check: "ok - NAME", "not ok - NAME" or
# "skipped - NAME: why", and exits non-zero when a check failed.
#
# pg_buildext builds for the servers under /usr/lib/postgresql/VERSION.  To
# build against the server of PG_CONFIG instead, the package is built in a
# private mount namespace (unshare) in which /usr/lib/postgresql holds only
# 18/bin/pg_config, a link to PG_CONFIG; nothing outside that process sees
# it.  That needs root; its build tools (debhelper, dpkg-dev, pg_buildext of
# postgresql-common) are installed from Debian's packages when missing.
set -uo pipefail

pg_config=$1
work=$2
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$top/scripts/lib.sh"

bad=0
ok() { echo "ok - $1"; }
notok() { echo "not ok - $1"; bad=1; }
skipped() { echo "skipped - $1: $2"; }
check() {    # name command...
    local name=$1
    shift
    if "$@"; then ok "$name"; else notok "$name"; fi
}

mkdir -p "$work" || exit 1
log=$work/packaging.log
: >"$log"

# --- one version number, META.json ---------------------------------------------
versions_and_meta() {
    python3 - "$top" >>"$log" 2>&1 <<'EOF'
import json, os, re, sys

top = sys.argv[1]
def read(name):
    with open(os.path.join(top, name), encoding='utf-8') as f:
        return f.read()
def first(pattern, text, what):
    m = re.search(pattern, text, re.M)
    if not m:
        sys.exit('no %s found' % what)
    return m.group(1)

control = first(r"^default_version = '([^']+)'$", read('extension/halvet.control'), 'default_version')
semver = control if control.count('.') == 2 else control + '.0'
found = {
    'halvet/halvet.cpp magic block': first(r'\.version = "([^"]+)"', read('halvet/halvet.cpp'), 'magic block version'),
    'CHANGELOG.md': first(r'^## (\S+)', read('CHANGELOG.md'), 'release in CHANGELOG.md'),
    'debian/changelog': first(r'^halvet \(([^)-]+)-[^)]*\)', read('debian/changelog'), 'debian/changelog version'),
}
bad = ['%s says %s' % (k, v) for k, v in found.items() if v != control]
# One full script, the base, and upgrade scripts that lead from it to the
# default version: CREATE EXTENSION runs the base and then each upgrade, so
# nothing is written twice and a fresh install is an updated one.  Every
# upgrade script starts at a version reached from the base.
scripts = os.listdir(os.path.join(top, 'extension'))
bases = sorted(m.group(1) for m in (re.fullmatch(r'halvet--([^-]+)\.sql', n) for n in scripts) if m)
steps = {}
for m in (re.fullmatch(r'halvet--([^-]+)--([^-]+)\.sql', n) for n in scripts):
    if m:
        steps.setdefault(m.group(1), []).append(m.group(2))
if len(bases) != 1:
    bad.append('extension/ has %d full scripts (%s), not one base' % (len(bases), ', '.join(bases) or 'none'))
reached = set(bases[:1])
todo = list(reached)
while todo:
    for nxt in steps.get(todo.pop(), []):
        if nxt not in reached:
            reached.add(nxt)
            todo.append(nxt)
if bases and control not in reached:
    bad.append('no upgrade scripts lead from halvet--%s.sql to %s' % (bases[0], control))
for start in sorted(set(steps) - reached):
    bad.append('upgrade scripts from %s, which the base does not reach' % start)

meta = json.loads(read('META.json'))
for key in ('name', 'abstract', 'version', 'maintainer', 'license', 'provides', "meta-spec"):
    if key not in meta:
        bad.append('META.json lacks "%s"' % key)
if not re.fullmatch(r'\d+\.\d+\.\d+', str(meta.get('version', ''))):
    bad.append('META.json version %r is no semantic version' % meta.get('version'))
if meta.get('version') != semver:
    bad.append('META.json version %r, control file %s' % (meta.get('version'), control))
if 'version' not in meta.get("meta-spec", {}):
    bad.append('META.json "meta-spec" has no version')
provides = meta.get('provides', {})
if meta.get('name') != 'halvet' or 'halvet' not in provides:
    bad.append('META.json does not name and provide halvet')
for ext, p in provides.items():
    if p.get('version') != semver:
        bad.append('META.json provides %s at %r' % (ext, p.get('version')))
    if 'file' in p and not os.path.exists(os.path.join(top, p['file'])):
        bad.append('META.json provides %s in missing %s' % (ext, p['file']))
print('version %s (%s)%s' % (control, semver, ''.join('; ' + b for b in bad)))
sys.exit(1 if bad else 0)
EOF
}
check "one version number everywhere, one base script upgraded to it, META.json valid" versions_and_meta

# --- version texts -------------------------------------------------------------
# A stand-in pg_config that reports another version text and otherwise
# answers as the real one.
fake_version() {    # text
    local f=$work/pg_config_fake
    cat >"$f" <<EOF
#!/bin/sh
if [ "\$1" = --version ]; then echo "$1"; else exec "$pg_config" "\$@"; fi
EOF
    chmod +x "$f"
    echo "$f"
}
version_texts() {
    local text fake want got
    for text in "PostgreSQL 18.6" "PostgreSQL 18.0" "PostgreSQL 18beta1" "PostgreSQL 18beta3" \
            "PostgreSQL 18rc1" "PostgreSQL 18devel" "PostgreSQL 17.6" "PostgreSQL 19beta1" \
            "PostgreSQL 180.1"; do
        fake=$(fake_version "$text")
        case $text in *" 18."* | *" 18beta"* | *" 18rc"* | *" 18devel") want=accepted ;; *) want=refused ;; esac
        if make -s -C "$top" -n PG_CONFIG="$fake" all >>"$log" 2>&1; then got=accepted; else got=refused; fi
        echo "version text '$text': $got (want $want)" >>"$log"
        [ "$got" = "$want" ] || return 1
    done
}
check "pgxs: PostgreSQL 18 release, beta and rc version texts accepted, other majors refused" version_texts

# --- JIT bitcode ---------------------------------------------------------------
# with_llvm=yes on the command line stands for a server built with LLVM.
no_bitcode() {
    local out
    out=$(make -s -C "$top" -n PG_CONFIG="$pg_config" with_llvm=yes all install 2>&1) || return 1
    echo "$out" >>"$log"
    ! grep -q -e '\.bc\b' -e 'bitcode' <<<"$out"
}
check "pgxs: no JIT bitcode for the C++ sources, even with LLVM" no_bitcode

# --- Debian package ------------------------------------------------------------
deb_name="the Debian package postgresql-18-halvet builds against PG_CONFIG"
load_name="the module and the extension load from the package's files"
depends_name="the package's Depends is satisfied by the server it was built against"
ic_names=("make installcheck with the module loaded by the Makefile's PGOPTIONS only"
    "make installcheck with the module loaded by ALTER DATABASE ... SET session_preload_libraries")
why=
if [ "$(id -u)" != 0 ]; then
    why="needs root (a private mount namespace for pg_buildext)"
elif ! unshare -m true 2>>"$log"; then
    why="unshare -m is not permitted here"
elif ! command -v dpkg-deb >/dev/null; then
    why="not a Debian system (no dpkg-deb)"
fi
if [ -z "$why" ]; then
    need=()
    for p in debhelper dpkg-dev postgresql-common; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || need+=("$p")
    done
    if [ ${#need[@]} -gt 0 ]; then
        echo "installing ${need[*]}" >>"$log"
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${need[@]}"; } >>"$log" 2>&1 ||
            why="cannot install ${need[*]} (see $log)"
    fi
fi
if [ -n "$why" ]; then
    for n in "$deb_name" "$load_name" "$depends_name" "${ic_names[@]}"; do skipped "$n" "$why"; done
    exit $bad
fi

version=$(sed -n "s/^default_version = '\(.*\)'$/\1/p" "$top/extension/halvet.control")
src=$work/halvet-$version
copy_tree "$top" "$src" || { notok "$deb_name"; notok "$load_name"; exit 1; }
chown -R root: "$src"
fake=$work/usr-lib-postgresql
mkdir -p "$fake/18/bin"
ln -sf "$pg_config" "$fake/18/bin/pg_config"
bindir=$("$pg_config" --bindir)

build_deb() {
    [ -d /usr/lib/postgresql ] || mkdir -p /usr/lib/postgresql
    unshare -m sh -c '
        mount --bind "$1" /usr/lib/postgresql &&
        cd "$2" &&
        PG_SUPPORTED_VERSIONS=18 PATH="$3:$PATH" dpkg-buildpackage -us -uc -b -d
    ' sh "$fake" "$src" "$bindir" >>"$log" 2>&1
}
deb=
if build_deb; then
    deb=$(ls "$work"/postgresql-18-halvet_*.deb 2>/dev/null | head -n 1)
fi
if [ -n "$deb" ]; then ok "$deb_name"; else
    notok "$deb_name"
    tail -n 40 "$log"
    for n in "$load_name" "$depends_name" "${ic_names[@]}"; do notok "$n"; done
    exit 1
fi
echo "built $deb" >>"$log"
dpkg-deb -c "$deb" >>"$log"

# Every clause of Depends that names postgresql-18 must hold for the
# release PG_CONFIG reports, and one must be there.
depends_satisfied() {
    local depends release clause found=0 rel ver
    depends=$(dpkg-deb -f "$deb" Depends)
    release=$("$pg_config" --version | sed -n 's/^PostgreSQL \([0-9][0-9.]*\).*/\1/p')
    echo "Depends: $depends; built against $release" >>"$log"
    [ -n "$release" ] || return 1
    IFS=',' read -ra clauses <<<"$depends"
    for clause in "${clauses[@]}"; do
        clause=${clause#"${clause%%[![:space:]]*}"}
        case $clause in postgresql-18 | "postgresql-18 ("*) found=1 ;; *) continue ;; esac
        if [[ $clause =~ \((<<|<=|=|>=|>>)\ ([^\)]+)\) ]]; then
            rel=${BASH_REMATCH[1]}
            ver=${BASH_REMATCH[2]}
            dpkg --compare-versions "$release" "$rel" "$ver" ||
                { echo "$release does not satisfy $clause" >>"$log"; return 1; }
        fi
    done
    [ "$found" = 1 ] || { echo "no dependency on postgresql-18" >>"$log"; return 1; }
    # Where the server is a Debian package, dpkg says it for itself.
    if dpkg-query -W -f='${Status}' postgresql-18 2>/dev/null | grep -q 'ok installed'; then
        dpkg --dry-run -i "$deb" >>"$log" 2>&1 || return 1
    fi
}
check "$depends_name" depends_satisfied

# Unpack it and start a server that finds the library and the extension
# only there.
root=$work/root
dpkg-deb -x "$deb" "$root"
pkglibdir=$("$pg_config" --pkglibdir)
sharedir=$("$pg_config" --sharedir)
chown -R "$halvet_user:" "$work"
chmod a+rx "$work"
sock=$work/sock
mkdir -p "$sock"
chown "$halvet_user:" "$sock"
as_halvet_user "$work" "$bindir/initdb" -D "$work/data" -U postgres --auth=trust \
    --no-sync --no-instructions -E UTF8 >>"$log" 2>&1
cat >>"$work/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$sock'
port = 5499
session_preload_libraries = 'halvet'
dynamic_library_path = '$root$pkglibdir:\$libdir'
extension_control_path = '$root$sharedir'
lc_messages = 'C'
fsync = off
EOF
psql() { as_halvet_user "$work" "$bindir/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$sock" -p 5499 -U postgres -d postgres "$@"; }
loaded() {
    local out
    as_halvet_user "$work" "$bindir/pg_ctl" -D "$work/data" -l "$work/server.log" -w start >>"$log" 2>&1 ||
        { cat "$work/server.log"; return 1; }
    out=$(psql 2>>"$log" <<'EOF'
CREATE EXTENSION halvet;
SELECT hvadmin.halvet_create_template('hvadmin', 'pkg_t', 'id int');
INSERT INTO hvadmin.pkg_t VALUES (1);
SELECT template_name || ':' || state FROM hvadmin.halvet_session_templates();
EOF
    ) || return 1
    echo "$out" >>"$log"
    grep -q '^pkg_t:linked$' <<<"$out"
}
# Which halvet.so a backend mapped: the package's.
check_mapped() {
    local file
    file=$(psql -c "SELECT regexp_replace(line, '^.* ', '')
                      FROM regexp_split_to_table(pg_read_file('/proc/self/maps'), E'\\n') AS line
                     WHERE line ~ 'halvet[.]so$' LIMIT 1" 2>>"$log")
    echo "the backend mapped ${file:-no halvet.so}" >>"$log"
    [ "$file" = "$root$pkglibdir/halvet.so" ]
}
if loaded && check_mapped; then ok "$load_name"; else
    notok "$load_name"
    tail -n 40 "$log"
fi
as_halvet_user "$work" "$bindir/pg_ctl" -D "$work/data" -m fast stop >>"$log" 2>&1

# --- make installcheck on a running server ---------------------------------
# The same server, no longer loading the module into every session, with
# room for the tests of PREPARE TRANSACTION; the regress suite from a copy
# of the tree, as a user of the package runs it.
sed -i -e '/^session_preload_libraries/d' "$work/data/postgresql.conf"
echo "max_prepared_transactions = 5" >>"$work/data/postgresql.conf"
check_tree=$work/check
copy_tree "$top" "$check_tree"
installcheck() {    # extra pg_regress options
    as_halvet_user "$check_tree" make -C "$check_tree" -s installcheck PG_CONFIG="$pg_config" \
        PGHOST="$sock" PGPORT=5499 PGUSER=postgres EXTRA_REGRESS_OPTS="$*" >>"$log" 2>&1 ||
        { cat "$check_tree/tests/regress/regression.diffs" >>"$log" 2>/dev/null; return 1; }
}
by_database() {
    psql -c "DROP DATABASE IF EXISTS contrib_regression" \
         -c "CREATE DATABASE contrib_regression" \
         -c "ALTER DATABASE contrib_regression SET session_preload_libraries = 'halvet'" >>"$log" 2>&1 &&
        installcheck --use-existing
}
if as_halvet_user "$work" "$bindir/pg_ctl" -D "$work/data" -l "$work/server.log" -w start >>"$log" 2>&1; then
    check "${ic_names[0]}" installcheck
    check "${ic_names[1]}" by_database
    as_halvet_user "$work" "$bindir/pg_ctl" -D "$work/data" -m fast stop >>"$log" 2>&1
else
    for n in "${ic_names[@]}"; do notok "$n"; done
fi
exit $bad
