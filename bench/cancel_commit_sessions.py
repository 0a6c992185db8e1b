#!/usr/bin/env python3
"""Many sessions whose COMMITs are cancelled while PostgreSQL empties their
ON COMMIT DELETE ROWS tables, with and without the module.

SESSIONS sessions each keep one connection for SECONDS seconds, in a loop:
fill TABLES tables that are emptied at commit (each with a primary key),
COMMIT with a cancel sent a random time (by default 0 to 3 ms) after it
starts.  A COMMIT that left a table broken shows at the next round's
inserts (SQLSTATE XX001); the session counts it once, rebuilds that
table's indexes (REINDEX, the workaround without the module) and goes on.

  A  temporary tables made by hand (ON COMMIT DELETE ROWS), module not loaded
  B  templates registered with ON COMMIT DELETE, used through the module

Prints, per side, the COMMITs, those cancelled, and those that left a table
broken.  A measurement, not a test: the counts move with the machine.

  bench/cancel_commit_sessions.py "host=... port=... dbname=..." [SESSIONS] [SECONDS] [TABLES] [MIN_MS MAX_MS]

The database needs the extension halvet; the script makes (and leaves)
templates hvadmin.cc_1 ... hvadmin.cc_TABLES, as bench/cancel_commit.py.
"""
import random
import sys
import threading
import time

import psycopg2

dsn = sys.argv[1]
sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 20
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
tables = int(sys.argv[4]) if len(sys.argv) > 4 else 5
window = (float(sys.argv[5]) / 1000, float(sys.argv[6]) / 1000) if len(sys.argv) > 6 else (0, 0.003)


def setup():
    conn = psycopg2.connect(dsn, options='-c session_preload_libraries=')
    conn.autocommit = True
    cur = conn.cursor()
    for i in range(1, tables + 1):
        cur.execute("SELECT to_regclass(%s)", ('hvadmin.cc_%d' % i,))
        if cur.fetchone()[0] is None:
            cur.execute("SELECT hvadmin.halvet_create_template('hvadmin', %s, "
                        "'id int PRIMARY KEY, v text', 'DELETE')", ('cc_%d' % i,))
    conn.close()


def session(side, totals, lock):
    if side == 'A':
        conn = psycopg2.connect(dsn, options='-c session_preload_libraries=')
        names = ['pg_temp.cc_%d' % i for i in range(1, tables + 1)]
        cur = conn.cursor()
        for i in range(1, tables + 1):
            cur.execute("CREATE TEMP TABLE cc_%d (id int PRIMARY KEY, v text) "
                        "ON COMMIT DELETE ROWS" % i)
        conn.commit()
    else:
        conn = psycopg2.connect(dsn, options='-c session_preload_libraries=halvet')
        names = ['hvadmin.cc_%d' % i for i in range(1, tables + 1)]
        cur = conn.cursor()
    commits = cancelled = broken = 0
    end = time.time() + seconds
    while time.time() < end:
        damaged = []
        try:
            for name in names:
                cur.execute("SAVEPOINT s")
                try:
                    cur.execute("INSERT INTO %s SELECT g, 'x' FROM generate_series(1, 20) g" % name)
                except psycopg2.Error as e:
                    if e.pgcode != 'XX001':
                        raise
                    damaged.append(name)
                cur.execute("ROLLBACK TO SAVEPOINT s" if damaged and damaged[-1] == name
                            else "RELEASE SAVEPOINT s")
        except psycopg2.Error as e:
            # A cancel sent for the last COMMIT may arrive after it ended,
            # and end the next transaction instead.
            if e.pgcode not in ('57014', '25P02'):
                raise
            conn.rollback()
            continue
        if damaged:
            broken += 1
            conn.rollback()
            conn.autocommit = True
            for name in damaged:
                cur.execute("REINDEX TABLE %s" % name.replace('hvadmin.', 'pg_temp.'))
            conn.autocommit = False
            continue
        timer = threading.Timer(random.uniform(*window), conn.cancel)
        timer.start()
        try:
            conn.commit()
        except psycopg2.Error as e:
            if e.pgcode != '57014':
                raise
            cancelled += 1
            conn.rollback()
        timer.join()
        commits += 1
    conn.close()
    with lock:
        totals[0] += commits
        totals[1] += cancelled
        totals[2] += broken


setup()
for side in ('A', 'B'):
    totals = [0, 0, 0]
    lock = threading.Lock()
    threads = [threading.Thread(target=session, args=(side, totals, lock)) for _ in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%s  %d sessions x %.0f s, %d tables: %d COMMITs, %d cancelled, %d left a table broken"
          % (side, sessions, seconds, tables, totals[0], totals[1], totals[2]))
