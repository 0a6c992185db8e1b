/*
 * The stress client: many sessions at once on templates of tests/stress/
 * schema.sql, for a fixed time, each in a loop of random steps whose
 * results it checks against what it knows it wrote, while one more session
 * alters, drops and re-creates templates and edits registries.
 *
 *   stress CONNINFO SESSIONS SECONDS [SEED]
 *
 * Each session keeps the ids of the rows it should see in each of its
 * tables and compares every read with them; every row also carries the
 * session's number, so that a row of another session is seen at once.  A
 * server error is a failure unless the step expects it (the structure
 * conflict after an ALTER of a template, a template dropped a moment ago, a
 * cancel by statement_timeout, a lock timeout).  After a failure the session
 * starts afresh (DISCARD ALL), so that one fault is not counted many times.
 *
 * Prints the figures of the run and, last, "stress: PASS" or
 * "stress: FAIL"; exits non-zero on any failure.
 */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "libpq-fe.h"

#define MAX_FAILURE_REPORTS 30

/* Ids a session should see in one of its tables, in increasing order. */
typedef struct IdSet
{
	int		   *ids;
	int			n;
	int			cap;
} IdSet;

typedef struct Session
{
	int			no;				/* 1.., the rows' owner */
	PGconn	   *conn;
	unsigned int seed;
	int			firm;			/* 1 or 2: the firm set and loaded */
	int			next_id;
	bool		prepared;		/* named statements exist on this connection */
	IdSet		keep;			/* hvadmin.s_keep (PRESERVE ROWS) */
	IdSet		fkeep;			/* f<firm>.f_keep, the same table in both firms */
	IdSet		fdiff;			/* f<firm>.f_diff, dropped at every switch */
	long		steps;
	long		checks;
	long		expected_errors;
	long		cancels;
	long		conflicts;
	long		failures;
} Session;

static const char *conninfo;
static volatile bool stop_now = false;
static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
static int	failure_reports = 0;
static long ddl_steps = 0;
static long ddl_failures = 0;
static long ddl_lock_timeouts = 0;

static void
set_clear(IdSet *s)
{
	s->n = 0;
}

static void
set_add(IdSet *s, int id)
{
	if (s->n == s->cap)
	{
		s->cap = s->cap ? s->cap * 2 : 64;
		s->ids = realloc(s->ids, sizeof(int) * s->cap);
		if (s->ids == NULL)
		{
			perror("realloc");
			exit(2);
		}
	}
	s->ids[s->n++] = id;
}

/* Keep only the odd ids (the step deletes the even ones). */
static void
set_keep_odd(IdSet *s)
{
	int			j = 0;

	for (int i = 0; i < s->n; i++)
		if (s->ids[i] % 2 != 0)
			s->ids[j++] = s->ids[i];
	s->n = j;
}

static int
rnd(Session *s, int n)
{
	return rand_r(&s->seed) % n;
}

static void
failure(Session *s, const char *step, const char *fmt,...)
{
	va_list		ap;

	s->failures++;
	pthread_mutex_lock(&report_lock);
	if (failure_reports++ < MAX_FAILURE_REPORTS)
	{
		fprintf(stdout, "stress: FAILED session %d, step %ld (%s): ", s->no, s->steps, step);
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
	const char *st = PQresultErrorField(res, PG_DIAG_SQLSTATE);

	return st ? st : "";
}

static const char *
errtext(const PGresult *res, PGconn *conn)
{
	const char *m = res ? PQresultErrorMessage(res) : NULL;

	return (m && *m) ? m : PQerrorMessage(conn);
}

static bool
result_ok(const PGresult *res)
{
	ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;

	return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

/* Run a statement that must succeed. */
static bool
must(Session *s, const char *step, const char *sql)
{
	PGresult   *res = PQexec(s->conn, sql);
	bool		ok = result_ok(res);

	if (!ok)
		failure(s, step, "%s: %s", sql, errtext(res, s->conn));
	PQclear(res);
	return ok;
}

/*
 * Run a statement that may fail with one of the given SQLSTATEs (a string
 * of 5-character codes separated by spaces).  Returns 1 on success, 0 on an
 * expected error, -1 on a failure (reported).
 */
static int
may_fail(Session *s, const char *step, const char *sql, const char *allowed)
{
	PGresult   *res = PQexec(s->conn, sql);
	int			r;

	if (result_ok(res))
		r = 1;
	else if (*sqlstate(res) && strstr(allowed, sqlstate(res)) != NULL)
	{
		s->expected_errors++;
		if (strcmp(sqlstate(res), "57014") == 0)
			s->cancels++;
		if (strcmp(sqlstate(res), "42P07") == 0)
			s->conflicts++;
		r = 0;
	}
	else
	{
		failure(s, step, "%s: [%s] %s", sql, sqlstate(res), errtext(res, s->conn));
		r = -1;
	}
	PQclear(res);
	return r;
}

/* Compare "SELECT id, owner ... ORDER BY id" with the ids the session knows. */
static bool
check_rows(Session *s, const char *step, PGresult *res, const char *what, const IdSet *want)
{
	bool		ok = true;

	s->checks++;
	if (!result_ok(res) || PQresultStatus(res) != PGRES_TUPLES_OK)
	{
		failure(s, step, "reading %s: %s", what, errtext(res, s->conn));
		return false;
	}
	if (PQntuples(res) != want->n)
		ok = false;
	for (int i = 0; ok && i < want->n; i++)
	{
		if (atoi(PQgetvalue(res, i, 0)) != want->ids[i] ||
			atoi(PQgetvalue(res, i, 1)) != s->no)
			ok = false;
	}
	if (!ok)
	{
		char		got[256] = "";
		int			len = 0;

		for (int i = 0; i < PQntuples(res) && len < 200; i++)
			len += snprintf(got + len, sizeof(got) - len, "%s(%s) ",
							PQgetvalue(res, i, 0), PQgetvalue(res, i, 1));
		failure(s, step, "%s: %d rows seen, %d expected; seen id(owner): %s", what,
				PQntuples(res), want->n, got);
	}
	return ok;
}

static bool
check_table(Session *s, const char *step, const char *table, const IdSet *want)
{
	char		sql[256];
	PGresult   *res;
	bool		ok;

	snprintf(sql, sizeof(sql), "SELECT id, owner FROM %s ORDER BY id", table);
	res = PQexec(s->conn, sql);
	ok = check_rows(s, step, res, table, want);
	PQclear(res);
	return ok;
}

static bool
check_firm_tables(Session *s, const char *step)
{
	char		t[64];

	snprintf(t, sizeof(t), "f%d.f_keep", s->firm);
	if (!check_table(s, step, t, &s->fkeep))
		return false;
	snprintf(t, sizeof(t), "f%d.f_diff", s->firm);
	return check_table(s, step, t, &s->fdiff);
}

static bool
check_setting(Session *s, const char *step)
{
	PGresult   *res = PQexec(s->conn, "SELECT current_setting('halvet.schema')");
	char		want[8];
	bool		ok;

	snprintf(want, sizeof(want), "f%d", s->firm);
	s->checks++;
	ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 &&
		strcmp(PQgetvalue(res, 0, 0), want) == 0;
	if (!ok)
		failure(s, step, "halvet.schema is not %s: %s", want,
				PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 ?
				PQgetvalue(res, 0, 0) : errtext(res, s->conn));
	PQclear(res);
	return ok;
}

static bool
prepare_statements(Session *s)
{
	PGresult   *res;
	bool		ok;

	res = PQprepare(s->conn, "ins_keep",
					"INSERT INTO hvadmin.s_keep VALUES ($1::int, $2::int, 'p')", 2, NULL);
	ok = result_ok(res);
	PQclear(res);
	if (ok)
	{
		res = PQprepare(s->conn, "sel_keep",
						"SELECT id, owner FROM hvadmin.s_keep ORDER BY id", 0, NULL);
		ok = result_ok(res);
		PQclear(res);
	}
	if (!ok)
		failure(s, "prepare", "%s", PQerrorMessage(s->conn));
	s->prepared = ok;
	return ok;
}

/*
 * Sessions of odd numbers keep no table of a firm visited for a while (a
 * function's SET clause): each visit makes the other firm's table anew, as
 * the cancelled call needs.  The others keep it, emptied, between visits.
 */
static bool
keeps_tables(const Session *s)
{
	return s->no % 2 == 0;
}

static const char *
keeping_setting(const Session *s)
{
	return keeps_tables(s) ? "RESET halvet.kept_firms" : "SET halvet.kept_firms = 0";
}

/* Start afresh: no temp tables, no named statements, the firm set again. */
static bool
reset_session(Session *s, const char *step)
{
	char		sql[64];

	set_clear(&s->keep);
	set_clear(&s->fkeep);
	set_clear(&s->fdiff);
	s->prepared = false;
	if (!must(s, step, "DISCARD ALL") || !must(s, step, keeping_setting(s)))
		return false;
	snprintf(sql, sizeof(sql), "SET halvet.schema = 'f%d'", s->firm);
	return must(s, step, sql);
}

static void
quiet_notice(void *arg, const char *msg)
{
	(void) arg;
	(void) msg;
}

static bool
connect_session(Session *s)
{
	for (int tries = 0; tries < 600 && !stop_now; tries++)
	{
		if (s->conn)
			PQfinish(s->conn);
		s->conn = PQconnectdb(conninfo);
		if (PQstatus(s->conn) == CONNECTION_OK)
		{
			char		sql[64];
			PGresult   *res;

			PQsetNoticeProcessor(s->conn, quiet_notice, NULL);
			res = PQexec(s->conn, keeping_setting(s));
			PQclear(res);
			snprintf(sql, sizeof(sql), "SET halvet.schema = 'f%d'", s->firm);
			res = PQexec(s->conn, sql);
			PQclear(res);
			set_clear(&s->keep);
			set_clear(&s->fkeep);
			set_clear(&s->fdiff);
			s->prepared = false;
			return true;
		}
		usleep(100 * 1000);
	}
	return false;
}

/* --- the steps ------------------------------------------------------------ */

static bool
step_insert_keep(Session *s)
{
	int			id = s->next_id++;
	char		sql[160];

	if (rnd(s, 2) == 0)
	{
		char		idtext[16],
					owner[16];
		const char *params[2] = {idtext, owner};
		PGresult   *res;
		bool		ok;

		if (!s->prepared && !prepare_statements(s))
			return false;
		snprintf(idtext, sizeof(idtext), "%d", id);
		snprintf(owner, sizeof(owner), "%d", s->no);
		res = PQexecPrepared(s->conn, "ins_keep", 2, params, NULL, NULL, 0);
		ok = result_ok(res);
		if (!ok)
			failure(s, "insert (prepared)", "%s", errtext(res, s->conn));
		PQclear(res);
		if (!ok)
			return false;
	}
	else
	{
		snprintf(sql, sizeof(sql), "INSERT INTO hvadmin.s_keep VALUES (%d, %d, 'a')", id, s->no);
		if (!must(s, "insert", sql))
			return false;
	}
	set_add(&s->keep, id);
	return true;
}

static bool
step_check_keep(Session *s)
{
	if (rnd(s, 2) == 0)
	{
		PGresult   *res;
		bool		ok;

		if (!s->prepared && !prepare_statements(s))
			return false;
		res = PQexecPrepared(s->conn, "sel_keep", 0, NULL, NULL, NULL, 0);
		ok = check_rows(s, "read (prepared)", res, "hvadmin.s_keep", &s->keep);
		PQclear(res);
		return ok;
	}
	return check_table(s, "read", "hvadmin.s_keep", &s->keep);
}

/* A transaction writing both ON COMMIT kinds; DELETE ROWS empties at commit. */
static bool
step_transaction(Session *s)
{
	IdSet		xact = {0};
	int			n = 1 + rnd(s, 3);
	char		sql[160];
	bool		ok = must(s, "transaction", "BEGIN");
	int			first_keep = s->keep.n;

	for (int i = 0; ok && i < n; i++)
	{
		int			id = s->next_id++;

		snprintf(sql, sizeof(sql), "INSERT INTO hvadmin.s_xact VALUES (%d, %d, 'x')", id, s->no);
		ok = must(s, "transaction", sql);
		set_add(&xact, id);
		if (ok && rnd(s, 2) == 0)
		{
			id = s->next_id++;
			snprintf(sql, sizeof(sql), "INSERT INTO hvadmin.s_keep VALUES (%d, %d, 'x')", id, s->no);
			ok = must(s, "transaction", sql);
			set_add(&s->keep, id);
		}
	}
	ok = ok && check_table(s, "transaction", "hvadmin.s_xact", &xact) &&
		check_table(s, "transaction", "hvadmin.s_keep", &s->keep) &&
		must(s, "transaction", "COMMIT");
	free(xact.ids);
	if (!ok)
	{
		s->keep.n = first_keep;
		return false;
	}
	xact.n = 0;
	xact.ids = NULL;
	return check_table(s, "transaction", "hvadmin.s_xact", &xact);
}

/* Writes rolled back, whole or to a savepoint, leave no row. */
static bool
step_rollbacks(Session *s)
{
	int			a = s->next_id++,
				b = s->next_id++,
				c = s->next_id++;
	char		sql[200];
	bool		ok;

	snprintf(sql, sizeof(sql),
			 "BEGIN; INSERT INTO hvadmin.s_keep VALUES (%d, %d, 'a'); SAVEPOINT sp;"
			 " INSERT INTO hvadmin.s_keep VALUES (%d, %d, 'b');"
			 " INSERT INTO f%d.f_keep VALUES (%d, %d, 'b')",
			 a, s->no, b, s->no, s->firm, c, s->no);
	ok = must(s, "savepoint", sql);
	ok = ok && must(s, "savepoint", "ROLLBACK TO SAVEPOINT sp");
	if (ok)
		set_add(&s->keep, a);
	ok = ok && check_table(s, "savepoint", "hvadmin.s_keep", &s->keep) &&
		check_firm_tables(s, "savepoint");
	if (ok && rnd(s, 2) == 0)
	{
		ok = must(s, "savepoint", "COMMIT");
	}
	else if (ok)
	{
		ok = must(s, "savepoint", "ROLLBACK");
		s->keep.n--;
	}
	if (!ok)
		return false;
	return check_table(s, "savepoint", "hvadmin.s_keep", &s->keep);
}

static bool
step_firm_write(Session *s)
{
	int			a = s->next_id++,
				b = s->next_id++;
	char		sql[200];

	snprintf(sql, sizeof(sql), "INSERT INTO f%d.f_keep VALUES (%d, %d, 'k')", s->firm, a, s->no);
	if (!must(s, "firm write", sql))
		return false;
	set_add(&s->fkeep, a);
	snprintf(sql, sizeof(sql), "INSERT INTO f%d.f_diff (id, owner) VALUES (%d, %d)", s->firm, b, s->no);
	if (!must(s, "firm write", sql))
		return false;
	set_add(&s->fdiff, b);
	return check_firm_tables(s, "firm write");
}

/*
 * Switch firms: f_keep is alike in both and is adopted with its rows,
 * f_diff differs and is dropped; the shared table is kept.
 */
static bool
step_switch(Session *s)
{
	char		sql[64];

	s->firm = 3 - s->firm;
	snprintf(sql, sizeof(sql), "SET halvet.schema = 'f%d'", s->firm);
	if (!must(s, "switch", sql))
		return false;
	set_clear(&s->fdiff);
	return check_firm_tables(s, "switch") && check_setting(s, "switch") &&
		check_table(s, "switch", "hvadmin.s_keep", &s->keep);
}

/* Call the other firm's function; it must count the rows of this visit. */
static bool
call_other_firm(Session *s, const char *step, long want)
{
	char		sql[128];
	PGresult   *res;
	bool		ok;

	snprintf(sql, sizeof(sql), "SELECT public.stress_in_f%d(%d, %d)",
			 3 - s->firm, s->next_id++, s->no);
	res = PQexec(s->conn, sql);
	s->checks++;
	ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 &&
		atol(PQgetvalue(res, 0, 0)) == want;
	if (!ok)
		failure(s, step, "%s: %s rows counted, %ld expected", sql,
				PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 ?
				PQgetvalue(res, 0, 0) : errtext(res, s->conn), want);
	PQclear(res);
	return ok;
}

/*
 * The other firm for the time of a function's call, twice in a
 * transaction, with the firm set or the setting empty (which keeps the
 * loaded firm): the calls find the other firm's table as the visit left it,
 * and each return gives this firm back with its rows, in the transaction
 * and after it.
 */
static bool
step_function_firm(Session *s)
{
	char		sql[64];
	bool		empty = rnd(s, 2) == 0;
	bool		ok;

	if (empty && !must(s, "function's firm", "SET halvet.schema = ''"))
		return false;
	ok = must(s, "function's firm", "BEGIN") &&
		call_other_firm(s, "function's firm", 1) &&
		check_firm_tables(s, "function's firm") &&
		call_other_firm(s, "function's firm", 2) &&
		check_firm_tables(s, "function's firm") &&
		must(s, "function's firm", "COMMIT") &&
		check_firm_tables(s, "function's firm");
	snprintf(sql, sizeof(sql), "SET halvet.schema = 'f%d'", s->firm);
	return ok && (!empty || must(s, "function's firm", sql)) &&
		check_firm_tables(s, "function's firm") && check_setting(s, "function's firm");
}

/*
 * The same call cancelled while it makes the other firm's table (the
 * tablespace function is slow), in a savepoint: rolled back to it, the
 * session is on its firm with its rows, and a call then finds a fresh
 * table of the other firm.  A session that keeps the other firm's table
 * between visits makes it only once: it makes the call as above.
 */
static bool
step_function_firm_cancelled(Session *s)
{
	char		sql[128];
	int			r;

	if (keeps_tables(s))
		return step_function_firm(s);
	if (!must(s, "cancelled function's firm",
			  "BEGIN; SAVEPOINT fn; SET LOCAL stress.slow = on; SET LOCAL statement_timeout = 100"))
		return false;
	snprintf(sql, sizeof(sql), "SELECT public.stress_in_f%d(%d, %d)",
			 3 - s->firm, s->next_id++, s->no);
	r = may_fail(s, "cancelled function's firm", sql, "57014");
	if (r < 0)
		return false;
	if (r == 1)
	{
		failure(s, "cancelled function's firm", "not cancelled: %s", sql);
		return false;
	}
	return must(s, "cancelled function's firm", "ROLLBACK TO SAVEPOINT fn") &&
		check_firm_tables(s, "cancelled function's firm") &&
		call_other_firm(s, "cancelled function's firm", 1) &&
		check_firm_tables(s, "cancelled function's firm") &&
		must(s, "cancelled function's firm", "COMMIT") &&
		check_firm_tables(s, "cancelled function's firm") &&
		check_setting(s, "cancelled function's firm");
}

/* A switch made in a savepoint that rolls back is undone with it. */
static bool
step_switch_rolled_back(Session *s)
{
	char		sql[200];
	bool		ok;

	snprintf(sql, sizeof(sql),
			 "BEGIN; SAVEPOINT sw; SET halvet.schema = 'f%d'; SELECT count(*) FROM f%d.f_diff",
			 3 - s->firm, 3 - s->firm);
	ok = must(s, "rolled-back switch", sql) &&
		must(s, "rolled-back switch", "ROLLBACK TO SAVEPOINT sw") &&
		check_setting(s, "rolled-back switch") &&
		check_firm_tables(s, "rolled-back switch") &&
		must(s, "rolled-back switch", "COMMIT");
	return ok && check_firm_tables(s, "rolled-back switch");
}

static bool
step_discard(Session *s)
{
	IdSet		none = {0};

	if (!reset_session(s, "discard all"))
		return false;
	return check_table(s, "discard all", "hvadmin.s_keep", &none) &&
		check_firm_tables(s, "discard all");
}

/*
 * A first use cancelled while its table is being made (the tablespace
 * function is slow): nothing is left, and the next use makes the table.
 */
static bool
step_cancel_first_use(Session *s)
{
	char		sql[160];
	int			r;
	IdSet		none = {0};

	if (!reset_session(s, "cancelled first use") ||
		!must(s, "cancelled first use", "SET stress.slow = on; SET statement_timeout = 100"))
		return false;
	snprintf(sql, sizeof(sql), "INSERT INTO hvadmin.s_keep VALUES (%d, %d, 'c')",
			 s->next_id++, s->no);
	r = may_fail(s, "cancelled first use", sql, "57014");
	if (!must(s, "cancelled first use", "RESET statement_timeout; RESET stress.slow"))
		return false;
	if (r < 0)
		return false;
	if (r == 1)
	{
		failure(s, "cancelled first use", "not cancelled: %s", sql);
		return false;
	}
	return check_table(s, "cancelled first use", "hvadmin.s_keep", &none) &&
		step_insert_keep(s) && step_check_keep(s);
}

/*
 * A switch whose first statement is cancelled while it makes the new
 * firm's f_diff: the switch is made again by the next statement.
 */
static bool
step_cancel_switch(Session *s)
{
	char		sql[200];
	int			r;

	s->firm = 3 - s->firm;
	snprintf(sql, sizeof(sql), "SET halvet.schema = 'f%d'; SET stress.slow = on; SET statement_timeout = 100",
			 s->firm);
	if (!must(s, "cancelled switch", sql))
		return false;
	snprintf(sql, sizeof(sql), "INSERT INTO f%d.f_diff (id, owner) VALUES (%d, %d)",
			 s->firm, s->next_id++, s->no);
	r = may_fail(s, "cancelled switch", sql, "57014");
	if (!must(s, "cancelled switch", "RESET statement_timeout; RESET stress.slow"))
		return false;
	if (r < 0)
		return false;
	if (r == 1)
	{
		failure(s, "cancelled switch", "not cancelled: %s", sql);
		return false;
	}
	set_clear(&s->fdiff);
	return check_firm_tables(s, "cancelled switch") && check_setting(s, "cancelled switch") &&
		check_table(s, "cancelled switch", "hvadmin.s_keep", &s->keep);
}

static bool
step_delete_update(Session *s)
{
	PGresult   *res;
	bool		ok;
	char		want[16];

	if (!must(s, "delete", "DELETE FROM hvadmin.s_keep WHERE id % 2 = 0"))
		return false;
	set_keep_odd(&s->keep);
	res = PQexec(s->conn, "UPDATE hvadmin.s_keep SET val = 'u'");
	snprintf(want, sizeof(want), "%d", s->keep.n);
	s->checks++;
	ok = PQresultStatus(res) == PGRES_COMMAND_OK && strcmp(PQcmdTuples(res), want) == 0;
	if (!ok)
		failure(s, "update", "UPDATE of all own rows: %s rows, %s expected: %s",
				PQcmdTuples(res), want, errtext(res, s->conn));
	PQclear(res);
	return ok && check_table(s, "delete", "hvadmin.s_keep", &s->keep);
}

/*
 * A template the DDL session alters or drops and re-creates: within one
 * transaction the session sees exactly the row it wrote.  The structure
 * conflict after an ALTER makes the session drop its table; a template
 * missing for a moment is expected.
 */
static bool
step_churn(Session *s, const char *table)
{
	char		sql[300];
	int			r;
	PGresult   *res;
	bool		ok;
	char		tname[64];
	const char *dot = strchr(table, '.');

	snprintf(sql, sizeof(sql), "BEGIN; INSERT INTO %s (id, owner) VALUES (%d, %d)",
			 table, s->next_id++, s->no);
	r = may_fail(s, table, sql, "42P07 42P01 55P03");
	if (r <= 0)
	{
		if (!must(s, table, "ROLLBACK"))
			return false;
		if (r == 0)
		{
			snprintf(tname, sizeof(tname), "%s", dot ? dot + 1 : table);
			snprintf(sql, sizeof(sql), "DROP TABLE IF EXISTS pg_temp.%s", tname);
			return must(s, table, sql);
		}
		return false;
	}
	snprintf(sql, sizeof(sql), "SELECT count(*), min(owner), max(owner) FROM %s", table);
	res = PQexec(s->conn, sql);

	/*
	 * A write gives back its lock on the template, so the template may have
	 * been altered or dropped since the INSERT: the read then fails as the
	 * INSERT would have.
	 */
	if (!result_ok(res) &&
		(strcmp(sqlstate(res), "42P07") == 0 || strcmp(sqlstate(res), "42P01") == 0))
	{
		s->expected_errors++;
		if (strcmp(sqlstate(res), "42P07") == 0)
			s->conflicts++;
		PQclear(res);
		if (!must(s, table, "ROLLBACK"))
			return false;
		snprintf(tname, sizeof(tname), "%s", dot ? dot + 1 : table);
		snprintf(sql, sizeof(sql), "DROP TABLE IF EXISTS pg_temp.%s", tname);
		return must(s, table, sql);
	}
	s->checks++;
	ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 &&
		atoi(PQgetvalue(res, 0, 0)) == 1 && atoi(PQgetvalue(res, 0, 1)) == s->no &&
		atoi(PQgetvalue(res, 0, 2)) == s->no;
	if (!ok)
		failure(s, table, "own row not seen alone: %s",
				PQresultStatus(res) == PGRES_TUPLES_OK ?
				PQgetvalue(res, 0, 0) : errtext(res, s->conn));
	PQclear(res);
	return must(s, table, "COMMIT") && ok;
}

static void *
run_session(void *arg)
{
	Session    *s = arg;
	char		firm_churn[32];

	if (!connect_session(s))
	{
		failure(s, "connect", "%s", PQerrorMessage(s->conn));
		return NULL;
	}
	while (!stop_now)
	{
		int			k = rnd(s, 100);
		bool		ok;

		s->steps++;
		snprintf(firm_churn, sizeof(firm_churn), "f%d.f_churn", s->firm);
		if (s->keep.n > 300 || s->fkeep.n > 300)
		{
			ok = must(s, "trim", "DELETE FROM hvadmin.s_keep") &&
				must(s, "trim", s->firm == 1 ? "DELETE FROM f1.f_keep" : "DELETE FROM f2.f_keep");
			if (ok)
			{
				set_clear(&s->keep);
				set_clear(&s->fkeep);
			}
		}
		else if (k < 18)
			ok = step_insert_keep(s);
		else if (k < 30)
			ok = step_check_keep(s);
		else if (k < 40)
			ok = step_transaction(s);
		else if (k < 48)
			ok = step_rollbacks(s);
		else if (k < 60)
			ok = step_firm_write(s);
		else if (k < 63)
			ok = step_switch(s);
		else if (k < 65)
			ok = step_function_firm(s);
		else if (k < 66)
			ok = step_function_firm_cancelled(s);
		else if (k < 70)
			ok = step_switch_rolled_back(s);
		else if (k < 73)
			ok = step_discard(s);
		else if (k < 76)
			ok = step_cancel_first_use(s);
		else if (k < 79)
			ok = step_cancel_switch(s);
		else if (k < 84)
			ok = step_delete_update(s);
		else if (k < 90)
			ok = step_churn(s, "hvadmin.s_churn");
		else if (k < 95)
			ok = step_churn(s, "hvadmin.s_new");
		else
			ok = step_churn(s, firm_churn);

		if (ok)
			continue;
		/* Start afresh after a failure; reconnect if the server went away. */
		if (PQstatus(s->conn) != CONNECTION_OK)
		{
			if (!connect_session(s))
			{
				failure(s, "reconnect", "%s", PQerrorMessage(s->conn));
				break;
			}
			continue;
		}
		PQclear(PQexec(s->conn, "ROLLBACK"));
		PQclear(PQexec(s->conn, "RESET statement_timeout"));
		PQclear(PQexec(s->conn, "RESET stress.slow"));
		if (!reset_session(s, "start afresh"))
			break;
	}
	PQfinish(s->conn);
	return NULL;
}

/* --- the DDL session ------------------------------------------------------ */

static const char *const ddl_cycle[] = {
	"ALTER TABLE hvadmin.s_churn ADD COLUMN x int",
	"BEGIN; CREATE UNLOGGED TABLE hvadmin.s_new (id int, owner int NOT NULL);"
	" INSERT INTO hvadmin.halvet_tables VALUES ('s_new', 'DELETE'); COMMIT",
	"ALTER TABLE f1.f_churn ADD COLUMN x int",
	"ALTER TABLE hvadmin.s_churn DROP COLUMN x",
	"UPDATE hvadmin.halvet_tables SET on_commit = 'DELETE' WHERE tmp_name = 's_churn'",
	"ALTER TABLE f2.f_churn ADD COLUMN x int",
	"BEGIN; DELETE FROM hvadmin.halvet_tables WHERE tmp_name = 's_new';"
	" DROP TABLE hvadmin.s_new; COMMIT",
	"ALTER TABLE f1.f_churn DROP COLUMN x",
	"ALTER TABLE f2.f_churn DROP COLUMN x",
	"UPDATE f1.halvet_tables SET on_commit = 'DELETE' WHERE tmp_name = 'f_churn'",
};

static void *
run_ddl(void *arg)
{
	PGconn	   *conn = PQconnectdb(conninfo);
	int			i = 0;

	(void) arg;
	if (PQstatus(conn) != CONNECTION_OK)
	{
		fprintf(stdout, "stress: FAILED DDL session cannot connect: %s", PQerrorMessage(conn));
		ddl_failures++;
		return NULL;
	}
	PQsetNoticeProcessor(conn, quiet_notice, NULL);
	/*
	 * Its ALTERs go ahead while sessions hold rows (the check still looks at
	 * them), so that those sessions meet the structure conflict.
	 */
	PQclear(PQexec(conn, "SET halvet.enabled = off; SET halvet.force_template_ddl = on;"
				   " SET lock_timeout = '2s'"));
	while (!stop_now)
	{
		const char *sql = ddl_cycle[i % (sizeof(ddl_cycle) / sizeof(ddl_cycle[0]))];
		PGresult   *res = PQexec(conn, sql);

		ddl_steps++;
		if (!result_ok(res))
		{
			const char *st = sqlstate(res);

			if (strcmp(st, "55P03") == 0 || strcmp(st, "40P01") == 0)
			{
				/* Try the same step again. */
				ddl_lock_timeouts++;
				PQclear(res);
				PQclear(PQexec(conn, "ROLLBACK"));
				continue;
			}
			ddl_failures++;
			pthread_mutex_lock(&report_lock);
			if (failure_reports++ < MAX_FAILURE_REPORTS)
				fprintf(stdout, "stress: FAILED DDL step %s: [%s] %s", sql, st,
						errtext(res, conn));
			pthread_mutex_unlock(&report_lock);
			PQclear(PQexec(conn, "ROLLBACK"));
		}
		PQclear(res);
		i++;
		usleep(20 * 1000);
	}
	/* Leave the templates as they were made. */
	for (int tries = 0; tries < 100 && i % (sizeof(ddl_cycle) / sizeof(ddl_cycle[0])) != 0; tries++)
	{
		PGresult   *res = PQexec(conn, ddl_cycle[i % (sizeof(ddl_cycle) / sizeof(ddl_cycle[0]))]);

		if (result_ok(res))
			i++;
		else
			PQclear(PQexec(conn, "ROLLBACK"));
		PQclear(res);
	}
	PQfinish(conn);
	return NULL;
}

int
main(int argc, char **argv)
{
	int			nsessions;
	int			seconds;
	unsigned int seed;
	Session    *sessions;
	pthread_t  *threads;
	pthread_t	ddl;
	long		steps = 0,
				checks = 0,
				expected = 0,
				cancels = 0,
				conflicts = 0,
				failures = 0;

	if (argc < 4)
	{
		fprintf(stderr, "usage: %s CONNINFO SESSIONS SECONDS [SEED]\n", argv[0]);
		return 2;
	}
	conninfo = argv[1];
	nsessions = atoi(argv[2]);
	seconds = atoi(argv[3]);
	seed = argc > 4 ? (unsigned int) strtoul(argv[4], NULL, 10) : (unsigned int) time(NULL);
	printf("stress: %d sessions and a DDL session for %d s, seed %u\n", nsessions, seconds, seed);
	fflush(stdout);

	sessions = calloc(nsessions, sizeof(Session));
	threads = calloc(nsessions, sizeof(pthread_t));
	for (int i = 0; i < nsessions; i++)
	{
		sessions[i].no = i + 1;
		sessions[i].seed = seed + 7919u * (i + 1);
		sessions[i].firm = 1 + i % 2;
		sessions[i].next_id = 1;
		pthread_create(&threads[i], NULL, run_session, &sessions[i]);
	}
	pthread_create(&ddl, NULL, run_ddl, NULL);
	sleep(seconds);
	stop_now = true;
	for (int i = 0; i < nsessions; i++)
	{
		Session    *s = &sessions[i];

		pthread_join(threads[i], NULL);
		steps += s->steps;
		checks += s->checks;
		expected += s->expected_errors;
		cancels += s->cancels;
		conflicts += s->conflicts;
		failures += s->failures;
	}
	pthread_join(ddl, NULL);
	printf("stress: %d sessions: %ld steps, %ld checks, %ld expected errors"
		   " (%ld cancels by statement_timeout, %ld structure conflicts), %ld failures\n",
		   nsessions, steps, checks, expected, cancels, conflicts, failures);
	printf("stress: DDL session: %ld steps, %ld lock timeouts, %ld failures\n",
		   ddl_steps, ddl_lock_timeouts, ddl_failures);
	if (failures > 0 || ddl_failures > 0 || steps == 0)
	{
		printf("stress: FAIL\n");
		return 1;
	}
	printf("stress: PASS\n");
	return 0;
}
