#!/usr/bin/env python3
"""PostgreSQL's empty-index fault after a cancel during COMMIT, with and
without the module.

A session fills TABLES tables that are emptied at commit (each with a
unique index) and commits; another thread cancels the COMMIT a random time
(by default 7 to 21 ms) after it starts.  The session then inserts into every table again: a
table whose index the interrupted COMMIT left without pages fails with
XX001 ("could not read blocks ...").  Each trial uses a new connection.

  A  temporary tables made by hand (ON COMMIT DELETE ROWS), module not loaded
  B  templates registered with ON COMMIT DELETE, used through the module

Prints, per side, the trials whose COMMIT was cancelled and those that left
a broken table, and the ratio of broken trials A/B (above 1: B breaks less
often).  A measurement, not a test: the counts move with the machine.

  bench/cancel_commit.py "host=... port=... dbname=..." [TRIALS] [TABLES] [MIN_MS MAX_MS]

The window (default 7 to 21 ms) should fall inside a COMMIT's work on the
server measured: an assert-enabled build commits far more slowly.

The database needs the extension halvet; the script makes (and leaves)
templates hvadmin.cc_1 ... hvadmin.cc_TABLES.
"""
import random
import sys
import threading
import time

import psycopg2

dsn = sys.argv[1]
trials = int(sys.argv[2]) if len(sys.argv) > 2 else 30
tables = int(sys.argv[3]) if len(sys.argv) > 3 else 60
window = (float(sys.argv[4]) / 1000, float(sys.argv[5]) / 1000) if len(sys.argv) > 5 else (0.007, 0.021)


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


def trial(side):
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
    # The tables made (by hand, or by the module at first use) and filled.
    for name in names:
        cur.execute("INSERT INTO %s SELECT g, 'x' FROM generate_series(1, 20) g" % name)
    delay = random.uniform(*window)
    timer = threading.Timer(delay, conn.cancel)
    cancelled = False
    timer.start()
    try:
        conn.commit()
    except psycopg2.Error as e:
        cancelled = e.pgcode == '57014'
        conn.rollback()
    timer.join()
    broken = 0
    conn.autocommit = True
    for name in names:
        try:
            cur.execute("INSERT INTO %s VALUES (1, 'y')" % name)
        except psycopg2.Error as e:
            if e.pgcode == 'XX001':
                broken += 1
    conn.close()
    return cancelled, broken


setup()
result = {}
for side in ('A', 'B'):
    cancelled = broken_trials = 0
    for _ in range(trials):
        c, b = trial(side)
        cancelled += c
        broken_trials += b > 0
    result[side] = (cancelled, broken_trials)
    print("%s  %d trials: COMMIT cancelled in %d, a table left broken in %d"
          % (side, trials, cancelled, broken_trials))
a, b = result['A'][1], result['B'][1]
print("broken trials A/B: %s" % ("%.2f" % (a / b) if b else ("inf" if a else "both 0")))
