/*
 * The following stress client: writer sessions fill and read their tables
 * of the templates of tests/stress/follow_schema.sql, in READ COMMITTED and
 * REPEATABLE READ transactions, while DDL sessions, as the templates'
 * owner, add and drop the templates' indexes (plain, unique, on an
 * expression of the owner's), CHECK constraints calling the owner's
 * function, primary keys, NOT NULL, defaults and triggers, in transactions
 * that hold their lock a moment and commit or roll back.  A writer's
 * statement then waits for the lock and its table follows what was
 * committed meanwhile.
 *
 *   follow_ddl CONNINFO WRITERS SECONDS [SEED]
 *
 * Every writer knows how many rows each of its tables holds and checks
 * every read; no rule the DDL makes is broken by a writer's row, so a
 * writer's statement may only fail with a deadlock, which changes nothing.
 * Prints the figures of the run and, last, "follow-ddl: PASS" or
 * "follow-ddl: FAIL"; exits non-zero on any failure.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "libpq-fe.h"

#define NTEMPLATES 3
#define NDDL 2
#define MAX_FAILURE_REPORTS 30

static const char *const templates[NTEMPLATES] = {"fd_a", "fd_b", "fd_c"};

/* fd_c deletes its rows at commit. */
static const bool keeps_rows[NTEMPLATES] = {true, true, false};

typedef struct Writer
{
	int			no;
	PGconn	   *conn;
	unsigned int seed;
	int			next_id;
	long		rows[NTEMPLATES];
	long		steps;
	long		checks;
	long		deadlocks;
	long		failures;
} Writer;

typedef struct Ddl
{
	int			no;
	PGconn	   *conn;
	unsigned int seed;
	long		commits;
	long		rollbacks;
	long		refused;
	long		failures;
} Ddl;

static const char *conninfo;
static volatile bool stop_now = false;
static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
static int	failure_reports = 0;

static void
report(const char *who, int no, const char *fmt,...)
{
	va_list		ap;

	pthread_mutex_lock(&report_lock);
	if (failure_reports++ < MAX_FAILURE_REPORTS)
	{
		fprintf(stdout, "follow-ddl: FAILED %s %d: ", who, no);
		va_start(ap, fmt);
		vfprintf(stdout, fmt, ap);
		va_end(ap);
		fputc('\n', stdout);
		fflush(stdout);
	}
	pthread_mutex_unlock(&report_lock);
}

static const char *
sqlstate(const PGresult *res)
{
	const char *st = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : NULL;

	return st ? st : "";
}

static bool
result_ok(const PGresult *res)
{
	ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;

	return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

static int
rnd(unsigned int *seed, int n)
{
	return rand_r(seed) % n;
}

/* The NOTICEs of IF EXISTS and IF NOT EXISTS say nothing the run needs. */
static void
quiet(void *arg, const char *message)
{
	(void) arg;
	(void) message;
}

static PGconn *
connect_or_die(void)
{
	PGconn	   *conn = PQconnectdb(conninfo);

	if (PQstatus(conn) != CONNECTION_OK)
	{
		fprintf(stderr, "follow-ddl: cannot connect: %s", PQerrorMessage(conn));
		exit(2);
	}
	PQsetNoticeProcessor(conn, quiet, NULL);
	return conn;
}

/*
 * Run one statement of a writer.  Returns 1 on success, 0 on a deadlock
 * (the statement changed nothing), -1 on a failure (reported).
 */
static int
writer_exec(Writer *w, const char *sql, PGresult **out)
{
	PGresult   *res = PQexec(w->conn, sql);

	if (result_ok(res))
	{
		if (out != NULL)
			*out = res;
		else
			PQclear(res);
		return 1;
	}
	if (strcmp(sqlstate(res), "40P01") == 0)
	{
		w->deadlocks++;
		PQclear(res);
		return 0;
	}
	w->failures++;
	report("writer", w->no, "%s: [%s] %s", sql, sqlstate(res),
		   res ? PQresultErrorMessage(res) : PQerrorMessage(w->conn));
	PQclear(res);
	return -1;
}

/* The table's count must be what the writer knows, with no other's row. */
static int
writer_check(Writer *w, int t, long want)
{
	char		sql[256];
	PGresult   *res = NULL;
	int			r;

	snprintf(sql, sizeof(sql),
			 "SELECT count(*), count(*) FILTER (WHERE owner <> %d) FROM hvadmin.%s",
			 w->no, templates[t]);
	r = writer_exec(w, sql, &res);
	if (r != 1)
		return r;
	w->checks++;
	if (atol(PQgetvalue(res, 0, 0)) != want || atol(PQgetvalue(res, 0, 1)) != 0)
	{
		w->failures++;
		report("writer", w->no, "hvadmin.%s holds %s rows (%s of another session), %ld expected",
			   templates[t], PQgetvalue(res, 0, 0), PQgetvalue(res, 0, 1), want);
		r = -1;
	}
	PQclear(res);
	return r;
}

static void
writer_insert(Writer *w, int t, int n)
{
	char		sql[256];

	snprintf(sql, sizeof(sql),
			 "INSERT INTO hvadmin.%s (id, owner, v) SELECT g, %d, g FROM generate_series(%d, %d) g",
			 templates[t], w->no, w->next_id, w->next_id + n - 1);
	if (writer_exec(w, sql, NULL) == 1)
	{
		w->next_id += n;
		if (keeps_rows[t])
			w->rows[t] += n;
	}
}

/*
 * A REPEATABLE READ transaction whose snapshot is taken on another
 * template before it reaches this one, which a DDL session may change in
 * between.
 */
static void
writer_repeatable(Writer *w, int t)
{
	char		sql[256];
	int			other = (t + 1) % NTEMPLATES;
	long		before = keeps_rows[t] ? w->rows[t] : 0;

	if (writer_exec(w, "BEGIN ISOLATION LEVEL REPEATABLE READ", NULL) != 1)
		return;
	if (writer_check(w, other, keeps_rows[other] ? w->rows[other] : 0) == 1 &&
		writer_check(w, t, before) == 1)
	{
		snprintf(sql, sizeof(sql), "INSERT INTO hvadmin.%s (id, owner, v) VALUES (%d, %d, %d)",
				 templates[t], w->next_id, w->no, w->next_id);
		if (writer_exec(w, sql, NULL) == 1 && writer_check(w, t, before + 1) == 1)
		{
			PGresult   *res = PQexec(w->conn, "COMMIT");

			if (result_ok(res) && strcmp(PQcmdStatus(res), "COMMIT") == 0)
			{
				w->next_id++;
				if (keeps_rows[t])
					w->rows[t]++;
			}
			PQclear(res);
			return;
		}
	}
	PQclear(PQexec(w->conn, "ROLLBACK"));
}

static void *
writer_main(void *arg)
{
	Writer	   *w = (Writer *) arg;

	w->conn = connect_or_die();
	w->next_id = 1;
	while (!stop_now && PQstatus(w->conn) == CONNECTION_OK)
	{
		int			t = rnd(&w->seed, NTEMPLATES);
		char		sql[128];

		w->steps++;
		switch (rnd(&w->seed, 10))
		{
			case 0:
			case 1:
			case 2:
				writer_insert(w, t, 1 + rnd(&w->seed, 5));
				break;
			case 3:
			case 4:
			case 5:
				writer_check(w, t, keeps_rows[t] ? w->rows[t] : 0);
				break;
			case 6:
			case 7:
				writer_repeatable(w, t);
				break;
			case 8:
				snprintf(sql, sizeof(sql), "DELETE FROM hvadmin.%s",
						 templates[t]);
				if (writer_exec(w, sql, NULL) == 1)
					w->rows[t] = 0;
				break;
			default:
				/* A fresh session now and then: a first use again. */
				PQfinish(w->conn);
				w->conn = connect_or_die();
				memset(w->rows, 0, sizeof(w->rows));
				break;
		}
	}
	if (PQstatus(w->conn) != CONNECTION_OK)
	{
		w->failures++;
		report("writer", w->no, "connection lost: %s", PQerrorMessage(w->conn));
	}
	PQfinish(w->conn);
	return NULL;
}

/*
 * One DDL step on a template, as its owner, in a transaction that holds
 * its lock for a moment and then commits or rolls back.  A rule that is
 * already there, or already gone, is refused by the server: no failure.
 */
static void
ddl_step(Ddl *d)
{
	/* Each DDL session has templates of its own: the race is with writers. */
	int			first = d->no - 1;
	int			count = (NTEMPLATES - first + NDDL - 1) / NDDL;
	const char *t = templates[first + NDDL * rnd(&d->seed, count)];
	char		sql[512];
	PGresult   *res;
	bool		add = rnd(&d->seed, 2) == 0;

	switch (rnd(&d->seed, 8))
	{
		case 0:
			if (add)
				snprintf(sql, sizeof(sql), "CREATE UNIQUE INDEX IF NOT EXISTS %s_uid ON hvadmin.%s (id)", t, t);
			else
				snprintf(sql, sizeof(sql), "DROP INDEX IF EXISTS hvadmin.%s_uid", t);
			break;
		case 1:
			if (add)
				snprintf(sql, sizeof(sql), "CREATE INDEX IF NOT EXISTS %s_fv ON hvadmin.%s (fd_ev.f(v)) WHERE fd_ev.f(id) > 0", t, t);
			else
				snprintf(sql, sizeof(sql), "DROP INDEX IF EXISTS hvadmin.%s_fv", t);
			break;
		case 2:
			if (add)
				snprintf(sql, sizeof(sql), "ALTER TABLE hvadmin.%s ADD CONSTRAINT %s_pos CHECK (fd_ev.pos(v))", t, t);
			else
				snprintf(sql, sizeof(sql), "ALTER TABLE hvadmin.%s DROP CONSTRAINT IF EXISTS %s_pos", t, t);
			break;
		case 3:
			snprintf(sql, sizeof(sql), "ALTER TABLE hvadmin.%s ALTER COLUMN owner %s NOT NULL",
					 t, add ? "SET" : "DROP");
			break;
		case 4:
			if (add)
				snprintf(sql, sizeof(sql), "ALTER TABLE hvadmin.%s ALTER COLUMN v SET DEFAULT 1", t);
			else
				snprintf(sql, sizeof(sql), "ALTER TABLE hvadmin.%s ALTER COLUMN v DROP DEFAULT", t);
			break;
		case 5:
			if (add)
				snprintf(sql, sizeof(sql), "CREATE OR REPLACE TRIGGER %s_touch BEFORE INSERT ON hvadmin.%s FOR EACH ROW EXECUTE FUNCTION fd_ev.touch()", t, t);
			else
				snprintf(sql, sizeof(sql), "DROP TRIGGER IF EXISTS %s_touch ON hvadmin.%s", t, t);
			break;
		case 6:
			if (add)
				snprintf(sql, sizeof(sql), "ALTER TABLE hvadmin.%s ADD CONSTRAINT %s_pk PRIMARY KEY (id)", t, t);
			else
				snprintf(sql, sizeof(sql), "ALTER TABLE hvadmin.%s DROP CONSTRAINT IF EXISTS %s_pk", t, t);
			break;
		default:
			/* The index every template starts with, dropped under readers. */
			if (add)
				snprintf(sql, sizeof(sql), "CREATE INDEX IF NOT EXISTS %s_v ON hvadmin.%s (v)", t, t);
			else
				snprintf(sql, sizeof(sql), "DROP INDEX IF EXISTS hvadmin.%s_v", t);
			break;
	}

	PQclear(PQexec(d->conn, "BEGIN"));
	res = PQexec(d->conn, sql);
	if (!result_ok(res))
	{
		const char *st = sqlstate(res);

		/* Already there or already gone; a deadlock with a writer. */
		if (strcmp(st, "42710") == 0 || strcmp(st, "42P07") == 0 || strcmp(st, "42P16") == 0 ||
			strcmp(st, "42704") == 0 || strcmp(st, "40P01") == 0)
			d->refused++;
		else
		{
			d->failures++;
			report("ddl", d->no, "%s: [%s] %s", sql, st,
				   res ? PQresultErrorMessage(res) : PQerrorMessage(d->conn));
		}
		PQclear(res);
		PQclear(PQexec(d->conn, "ROLLBACK"));
		return;
	}
	PQclear(res);
	snprintf(sql, sizeof(sql), "SELECT pg_sleep(%g)", rnd(&d->seed, 20) / 100.0);
	PQclear(PQexec(d->conn, sql));
	if (rnd(&d->seed, 5) == 0)
	{
		PQclear(PQexec(d->conn, "ROLLBACK"));
		d->rollbacks++;
	}
	else
	{
		res = PQexec(d->conn, "COMMIT");
		if (result_ok(res))
			d->commits++;
		else
		{
			d->failures++;
			report("ddl", d->no, "COMMIT: %s", PQresultErrorMessage(res));
		}
		PQclear(res);
	}
}

static void *
ddl_main(void *arg)
{
	Ddl		   *d = (Ddl *) arg;

	d->conn = connect_or_die();
	PQclear(PQexec(d->conn, "SET ROLE stress_owner"));
	while (!stop_now && PQstatus(d->conn) == CONNECTION_OK)
		ddl_step(d);
	if (PQstatus(d->conn) != CONNECTION_OK)
	{
		d->failures++;
		report("ddl", d->no, "connection lost: %s", PQerrorMessage(d->conn));
	}
	PQfinish(d->conn);
	return NULL;
}

int
main(int argc, char **argv)
{
	int			nwriters;
	int			seconds;
	unsigned int seed;
	Writer	   *writers;
	Ddl			ddls[NDDL];
	pthread_t  *threads;
	long		steps = 0,
				checks = 0,
				deadlocks = 0,
				failures = 0,
				commits = 0,
				rollbacks = 0,
				refused = 0;

	if (argc < 4)
	{
		fprintf(stderr, "usage: follow_ddl CONNINFO WRITERS SECONDS [SEED]\n");
		return 2;
	}
	conninfo = argv[1];
	nwriters = atoi(argv[2]);
	seconds = atoi(argv[3]);
	seed = argc > 4 ? (unsigned int) strtoul(argv[4], NULL, 10) : (unsigned int) time(NULL);
	printf("follow-ddl: %d writers, %d DDL sessions, %d s, seed %u\n", nwriters, NDDL, seconds, seed);
	fflush(stdout);

	writers = calloc(nwriters, sizeof(Writer));
	threads = calloc(nwriters + NDDL, sizeof(pthread_t));
	memset(ddls, 0, sizeof(ddls));
	for (int i = 0; i < nwriters; i++)
	{
		writers[i].no = i + 1;
		writers[i].seed = seed + i * 7919;
		pthread_create(&threads[i], NULL, writer_main, &writers[i]);
	}
	for (int i = 0; i < NDDL; i++)
	{
		ddls[i].no = i + 1;
		ddls[i].seed = seed + 104729 + i;
		pthread_create(&threads[nwriters + i], NULL, ddl_main, &ddls[i]);
	}
	sleep(seconds);
	stop_now = true;
	for (int i = 0; i < nwriters + NDDL; i++)
		pthread_join(threads[i], NULL);

	for (int i = 0; i < nwriters; i++)
	{
		steps += writers[i].steps;
		checks += writers[i].checks;
		deadlocks += writers[i].deadlocks;
		failures += writers[i].failures;
	}
	for (int i = 0; i < NDDL; i++)
	{
		commits += ddls[i].commits;
		rollbacks += ddls[i].rollbacks;
		refused += ddls[i].refused;
		failures += ddls[i].failures;
	}
	printf("follow-ddl: writer steps %ld, checked reads %ld, deadlocks %ld\n", steps, checks, deadlocks);
	printf("follow-ddl: DDL committed %ld, rolled back %ld, refused %ld\n", commits, rollbacks, refused);
	printf("follow-ddl: failures %ld\n", failures);
	printf("follow-ddl: %s\n", failures == 0 ? "PASS" : "FAIL");
	return failures == 0 ? 0 : 1;
}
