/*
 * temp_table.cpp
 *		A session's temporary table for a template: found by name in the
 *		session's temporary schema, created with LIKE ... INCLUDING ALL,
 *		dropped, and compared with its template column by column.
 *
 * Nothing here reads or changes the template cache; callers store what these
 * functions return.
 */
#include "temp_table.h"
#include "activity.h"

#include "tablespace.h"

extern "C"
{
#include "access/htup_details.h"
#include "access/relation.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "catalog/namespace.h"
#include "commands/tablecmds.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "parser/parser.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/inval.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/plancache.h"
#include "utils/rel.h"
#include "utils/resowner.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/*
 * What the module knows of the session's temporary tables beyond the
 * catalogue: which are emptied at commit (the server keeps a table's ON
 * COMMIT action in no catalogue), and which the module made, for which
 * template.  Noted at every creation of a temporary table, the module's own
 * and the session's (utility.cpp); a table not noted keeps its rows and was
 * made by hand.
 */
struct TempTableNote
{
	Oid			relid;			/* hash key */
	bool		delete_rows;
	Oid			made_for;		/* template the module made it for, or 0 */
	uint64		rules_stamp;	/* the template's rules it was last given, 0 unknown */
	bool		maybe_gone;		/* invalidated since: dropped, perhaps */
};

/*
 * Tables stamped in this transaction.  The changes a stamp records are
 * rolled back with the (sub)transaction that made them, the stamp is not:
 * an abort marks these stale, so that their rules are compared again.
 */
List	   *stamped_in_xact = NIL;

/* A note of a table emptied at commit was written since the notes began. */
bool		delete_rows_noted = false;

HTAB	   *temp_notes = nullptr;

/* Some plan was made to read nothing of a template without a table. */
bool		plans_read_nothing = false;

/* Notes marked maybe_gone since the last commit. */
int			notes_maybe_gone = 0;

/*
 * Two relations have the same structure when their live columns, in order,
 * agree in name, type and type modifier.
 */
bool
live_columns_match(TupleDesc a, TupleDesc b)
{
	int			i = 0;
	int			j = 0;

	for (;;)
	{
		while (i < a->natts && TupleDescAttr(a, i)->attisdropped)
			i++;
		while (j < b->natts && TupleDescAttr(b, j)->attisdropped)
			j++;
		if (i >= a->natts || j >= b->natts)
			break;

		Form_pg_attribute x = TupleDescAttr(a, i);
		Form_pg_attribute y = TupleDescAttr(b, j);

		if (strcmp(NameStr(x->attname), NameStr(y->attname)) != 0 ||
			x->atttypid != y->atttypid ||
			x->atttypmod != y->atttypmod)
			return false;
		i++;
		j++;
	}
	return i >= a->natts && j >= b->natts;
}

/*
 * Pair the live columns in order: template attno -> temp attno.  nullptr
 * when every column keeps its number.  Allocated in the caller's context.
 */
AttrMap *
build_column_map(TupleDesc tmpl, TupleDesc temp)
{
	AttrMap    *map;
	int			j = 0;
	bool		alike = tmpl->natts == temp->natts;

	for (int i = 0; alike && i < tmpl->natts; i++)
		alike = TupleDescAttr(tmpl, i)->attisdropped == TupleDescAttr(temp, i)->attisdropped;
	if (alike)
		return nullptr;

	map = make_attrmap(tmpl->natts);
	for (int i = 0; i < tmpl->natts; i++)
	{
		if (TupleDescAttr(tmpl, i)->attisdropped)
			continue;
		while (j < temp->natts && TupleDescAttr(temp, j)->attisdropped)
			j++;
		map->attnums[i] = (AttrNumber) (j + 1);
		j++;
	}
	return map;
}

/*
 * The creation text, with whatever clause the tablespace function gave,
 * must be one CREATE TABLE statement and nothing else: SPI_exec would run
 * every statement in the string.
 */
bool
is_single_create(const char *sql)
{
	MemoryContext cxt = CurrentMemoryContext;
	List	   *volatile stmts = NIL;
	volatile bool parsed = true;

	PG_TRY();
	{
		stmts = raw_parser(sql, RAW_PARSE_DEFAULT);
	}
	PG_CATCH();
	{
		MemoryContextSwitchTo(cxt);
		FlushErrorState();
		parsed = false;
	}
	PG_END_TRY();

	return parsed && list_length(stmts) == 1 &&
		IsA(linitial_node(RawStmt, stmts)->stmt, CreateStmt);
}

}								/* namespace */

bool
relation_exists(Oid relid)
{
	return SearchSysCacheExists1(RELOID, ObjectIdGetDatum(relid));
}

bool
relation_class(Oid relid, FormData_pg_class *form)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));

	if (!HeapTupleIsValid(tuple))
		return false;
	*form = *(Form_pg_class) GETSTRUCT(tuple);
	ReleaseSysCache(tuple);
	return true;
}

namespace
{

/*
 * The session's utility statements and rolled-back (sub)transactions: the
 * only ways its own tables' structure changes, since PostgreSQL lets no
 * other session alter them.
 */
uint64		session_ddl = 0;

/* What the module asks of a relation's pg_class row, often. */
struct ClassFacts
{
	char		persistence;
	bool		has_rules;
	Oid			namespace_oid;
};

/* The relation's facts from the catalogue cache; an error when it is gone. */
void
class_facts(Oid relid, ClassFacts *facts)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	Form_pg_class form;

	if (!HeapTupleIsValid(tuple))
		elog(ERROR, "cache lookup failed for relation %u", relid);
	form = (Form_pg_class) GETSTRUCT(tuple);
	facts->persistence = form->relpersistence;
	facts->has_rules = form->relhasrules;
	facts->namespace_oid = form->relnamespace;
	ReleaseSysCache(tuple);
}

}								/* namespace */

/*
 * This and unlogged_relation_namespace are asked at every statement of
 * every relation it names: each reads its one or two fields of the
 * catalogue cache's row, without copying the rest.
 */
char
relation_persistence(Oid relid)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	char		persistence;

	if (!HeapTupleIsValid(tuple))
		elog(ERROR, "cache lookup failed for relation %u", relid);
	persistence = ((Form_pg_class) GETSTRUCT(tuple))->relpersistence;
	ReleaseSysCache(tuple);
	return persistence;
}

bool
relation_has_rules(Oid relid)
{
	ClassFacts	facts;

	class_facts(relid, &facts);
	return facts.has_rules;
}

/* The namespace of an unlogged relation; InvalidOid for any other. */
Oid
unlogged_relation_namespace(Oid relid)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	Form_pg_class form;
	Oid			nsp;

	if (!HeapTupleIsValid(tuple))
		elog(ERROR, "cache lookup failed for relation %u", relid);
	form = (Form_pg_class) GETSTRUCT(tuple);
	nsp = form->relpersistence == RELPERSISTENCE_UNLOGGED ? form->relnamespace : InvalidOid;
	ReleaseSysCache(tuple);
	return nsp;
}

void
note_session_ddl()
{
	session_ddl++;
}

uint64
session_ddl_count()
{
	return session_ddl;
}

/*
 * A temporary table was made: note whether it is emptied at commit and, when
 * the module made it, for which template.  Its OID may be that of an
 * earlier table, long gone, so the note is written anew every time.
 */
/*
 * A relation was invalidated, as a dropped one is: its note, if it has one,
 * is looked at when the transaction commits.  No catalogue access here.
 */
void
note_maybe_dropped(Oid relid)
{
	HASH_SEQ_STATUS status;
	TempTableNote *note;

	if (temp_notes == nullptr)
		return;
	if (relid != InvalidOid)
	{
		note = (TempTableNote *) hash_search(temp_notes, &relid, HASH_FIND, nullptr);
		if (note != nullptr && !note->maybe_gone)
		{
			note->maybe_gone = true;
			notes_maybe_gone++;
		}
		return;
	}
	hash_seq_init(&status, temp_notes);
	while ((note = (TempTableNote *) hash_seq_search(&status)) != nullptr)
	{
		if (!note->maybe_gone)
		{
			note->maybe_gone = true;
			notes_maybe_gone++;
		}
	}
}

/*
 * The transaction commits: the notes of tables it dropped go, so that
 * making and dropping temporary tables leaves no trace (their entries are
 * reused by the notes of tables made later).  A table dropped by a
 * transaction that aborts is still there, and its note stays.
 */
void
forget_dropped_notes()
{
	HASH_SEQ_STATUS status;
	TempTableNote *note;

	if (notes_maybe_gone == 0 || temp_notes == nullptr)
		return;
	hash_seq_init(&status, temp_notes);
	while ((note = (TempTableNote *) hash_seq_search(&status)) != nullptr)
	{
		if (!note->maybe_gone)
			continue;
		note->maybe_gone = false;
		if (!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(note->relid)))
			(void) hash_search(temp_notes, &note->relid, HASH_REMOVE, nullptr);
	}
	notes_maybe_gone = 0;
}

void
note_plan_reads_nothing()
{
	plans_read_nothing = true;
}

void
note_temp_table(Oid relid, bool delete_rows, Oid made_for)
{
	TempTableNote *note;
	bool		found;

	if (temp_notes == nullptr)
	{
		HASHCTL		ctl;

		memset(&ctl, 0, sizeof(ctl));
		ctl.keysize = sizeof(Oid);
		ctl.entrysize = sizeof(TempTableNote);
		ctl.hcxt = TopMemoryContext;
		temp_notes = hash_create("halvet temp table notes", 64, &ctl,
								 HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
	}
	note = (TempTableNote *) hash_search(temp_notes, &relid, HASH_ENTER, &found);
	note->delete_rows = delete_rows;
	note->made_for = made_for;
	if (delete_rows)
		delete_rows_noted = true;
	if (!found)
		note->maybe_gone = false;
	note->rules_stamp = 0;
}

namespace
{

const TempTableNote *
find_note(Oid relid)
{
	if (temp_notes == nullptr)
		return nullptr;
	return (const TempTableNote *) hash_search(temp_notes, &relid, HASH_FIND, nullptr);
}

}								/* namespace */

bool
deletes_rows_at_commit(Oid relid)
{
	const TempTableNote *note = find_note(relid);

	return note != nullptr && note->delete_rows;
}

List *
noted_temp_tables(bool delete_rows_only, bool made_only)
{
	HASH_SEQ_STATUS status;
	TempTableNote *note;
	List	   *relids = NIL;

	if (temp_notes == nullptr)
		return NIL;
	hash_seq_init(&status, temp_notes);
	while ((note = (TempTableNote *) hash_seq_search(&status)) != nullptr)
	{
		if ((!delete_rows_only || note->delete_rows) &&
			(!made_only || note->made_for != InvalidOid))
			relids = lappend_oid(relids, note->relid);
	}
	return relids;
}

bool
has_delete_rows_notes()
{
	return delete_rows_noted && temp_notes != nullptr;
}

/* The template the module made this temporary table for, or 0. */
Oid
made_for_template(Oid relid)
{
	const TempTableNote *note = find_note(relid);

	return note != nullptr ? note->made_for : InvalidOid;
}

/* The stamp of the template's rules the table was last brought in line with. */
uint64
noted_rules_stamp(Oid relid)
{
	const TempTableNote *note = find_note(relid);

	return note != nullptr ? note->rules_stamp : 0;
}

/* A table made by hand has no note yet: it keeps its rows at commit. */
void
note_rules_stamp(Oid relid, uint64 stamp)
{
	TempTableNote *note;

	if (find_note(relid) == nullptr)
		note_temp_table(relid, false, InvalidOid);
	note = (TempTableNote *) hash_search(temp_notes, &relid, HASH_FIND, nullptr);
	note->rules_stamp = stamp;
	if (!list_member_oid(stamped_in_xact, relid))
	{
		MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

		stamped_in_xact = lappend_oid(stamped_in_xact, relid);
		MemoryContextSwitchTo(old);
	}
}

/*
 * An abort, of a subtransaction or the whole: what this transaction
 * stamped is to be compared again.  No catalogue access.
 */
void
rules_stamps_rolled_back()
{
	foreach_oid(relid, stamped_in_xact)
	{
		TempTableNote *note = temp_notes != nullptr ? (TempTableNote *)
			hash_search(temp_notes, &relid, HASH_FIND, nullptr) : nullptr;

		if (note != nullptr && note->rules_stamp != 0)
			note->rules_stamp = rules_stamp_stale;
	}
}

void
rules_stamps_committed()
{
	if (stamped_in_xact == NIL)
		return;
	list_free(stamped_in_xact);
	stamped_in_xact = NIL;
}

/* DISCARD dropped every temporary table: what was noted of them is void. */
void
forget_temp_notes()
{
	if (temp_notes != nullptr)
	{
		hash_destroy(temp_notes);
		temp_notes = nullptr;
		delete_rows_noted = false;
	}
}

/* A temporary table of the session found by its name. */
struct NamedSessionTable
{
	char		name[NAMEDATALEN];	/* hash key */
	Oid			relid;
};

/*
 * The session's temporary tables that the notes know (all the module made,
 * and those the session made while the module was loaded), by name: for a
 * caller about to look for many names, one catalogue look-up per noted
 * table instead of one per name.  nullptr when the notes are more than the
 * names to look for, and the caller should look each one up.  A table the
 * notes do not know is found by name when its template is first used.
 */
HTAB *
noted_session_tables(long names)
{
	HASHCTL		ctl;
	HTAB	   *tables;
	HASH_SEQ_STATUS status;
	TempTableNote *note;
	long		noted = temp_notes != nullptr ? hash_get_num_entries(temp_notes) : 0;

	if (noted > names)
		return nullptr;
	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = NAMEDATALEN;
	ctl.entrysize = sizeof(NamedSessionTable);
	ctl.hcxt = CurrentMemoryContext;
	tables = hash_create("halvet session tables by name", Max(noted, 8), &ctl,
						 HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
	if (temp_notes == nullptr)
		return tables;
	hash_seq_init(&status, temp_notes);
	while ((note = (TempTableNote *) hash_seq_search(&status)) != nullptr)
	{
		FormData_pg_class form;
		NamedSessionTable *named;

		/* Dropped, or no longer the session's own. */
		if (!relation_class(note->relid, &form) || !isTempNamespace(form.relnamespace))
			continue;
		named = (NamedSessionTable *)
			hash_search(tables, NameStr(form.relname), HASH_ENTER, nullptr);
		named->relid = note->relid;
	}
	return tables;
}

/* The table of that name among those noted_session_tables found, or 0. */
Oid
noted_session_table(HTAB *tables, const char *name)
{
	NamedSessionTable *named;

	if (strlen(name) >= NAMEDATALEN)
		return InvalidOid;
	named = (NamedSessionTable *) hash_search(tables, name, HASH_FIND, nullptr);
	return named != nullptr ? named->relid : InvalidOid;
}

/* The owner of a relation, or 0 when there is none. */
Oid
relation_owner(Oid relid)
{
	FormData_pg_class form;

	return relation_class(relid, &form) ? form.relowner : InvalidOid;
}

/* The table of that name in the session's temporary schema, or 0. */
Oid
find_session_table(const char *name)
{
	Oid			tempns = LookupExplicitNamespace("pg_temp", true);

	if (tempns == InvalidOid)
		return InvalidOid;
	return get_relname_relid(name, tempns);
}

namespace
{

/*
 * Run one statement as the owner of a session table: another role of the
 * session may be current, and the table is the session's all the same.
 * An error restores the role with the (sub)transaction's abort.
 */
void
exec_as_owner(const char *sql, Oid relid)
{
	Oid			save_userid;
	int			save_sec_context;

	GetUserIdAndSecContext(&save_userid, &save_sec_context);
	SetUserIdAndSecContext(relation_owner(relid),
						   save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
	SPI_exec(sql, 0);
	SetUserIdAndSecContext(save_userid, save_sec_context);
}

}								/* namespace */

/*
 * Drop the session's table of that name, on the caller's SPI connection.
 * IF EXISTS: a table dropped meanwhile is no error.  CASCADE: another
 * session table's foreign key to it (carried over from the templates) goes
 * with it.
 */
void
drop_session_table(const char *name)
{
	StringInfoData sql;
	Oid			relid = find_session_table(name);

	if (relid == InvalidOid)
		return;
	initStringInfo(&sql);
	appendStringInfo(&sql, "DROP TABLE IF EXISTS pg_temp.%s CASCADE", quote_identifier(name));
	exec_as_owner(sql.data, relid);
	pfree(sql.data);
}

/*
 * Drop these session tables in one statement, on the caller's SPI
 * connection, without CASCADE: keys between them go with them, and
 * anything else that depends on one of them (a view of the user's, a key of
 * a table that stays) keeps them all.  The statement runs in a
 * subtransaction of its own, so that a table that cannot be dropped, or one
 * still in use by a statement running in this session, fails only this
 * attempt; the caller learns it from the result.
 */
bool
drop_session_tables(const Oid *relids, int count)
{
	StringInfoData sql;
	MemoryContext cxt = CurrentMemoryContext;
	ResourceOwner owner = CurrentResourceOwner;
	volatile bool dropped = true;
	int			named = 0;

	initStringInfo(&sql);
	appendStringInfoString(&sql, "DROP TABLE IF EXISTS ");
	for (int i = 0; i < count; i++)
	{
		char	   *name = get_rel_name(relids[i]);

		if (name == nullptr)
			continue;
		appendStringInfo(&sql, "%spg_temp.%s", named++ > 0 ? ", " : "",
						 quote_identifier(name));
	}
	if (named == 0)
	{
		pfree(sql.data);
		return true;
	}

	BeginInternalSubTransaction(nullptr);
	MemoryContextSwitchTo(cxt);
	PG_TRY();
	{
		exec_as_owner(sql.data, relids[0]);
		ReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(cxt);
		CurrentResourceOwner = owner;
	}
	PG_CATCH();
	{
		ErrorData  *edata;

		MemoryContextSwitchTo(cxt);
		edata = CopyErrorData();
		FlushErrorState();
		RollbackAndReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(cxt);
		CurrentResourceOwner = owner;
		elog(DEBUG1, "halvet: session tables not dropped: %s", edata->message);
		FreeErrorData(edata);
		dropped = false;
	}
	PG_END_TRY();
	pfree(sql.data);
	return dropped;
}

namespace
{

/*
 * Drop the foreign keys that other session tables the module made carry to
 * this one: they were carried over from the templates, and the table that
 * holds them gets them back at its next use.  A key of any other table is
 * left, so that it keeps the table.
 */
void
drop_carried_keys_to(Oid relid)
{
	Oid			tempns = LookupExplicitNamespace("pg_temp", true);
	StringInfoData sql;
	Datum		arg = ObjectIdGetDatum(relid);
	Oid			argtype = OIDOID;
	uint64		nkeys;
	Oid		   *tables;
	char	  **names;

	if (SPI_execute_with_args("SELECT conrelid, conname::text FROM pg_catalog.pg_constraint "
							  "WHERE contype = 'f' AND confrelid = $1 AND conrelid <> $1",
							  1, &argtype, &arg, nullptr, true, 0) != SPI_OK_SELECT)
		elog(ERROR, "halvet: cannot read the foreign keys to relation %u", relid);
	nkeys = SPI_processed;
	tables = (Oid *) palloc(sizeof(Oid) * (nkeys + 1));
	names = (char **) palloc(sizeof(char *) * (nkeys + 1));
	for (uint64 i = 0; i < nkeys; i++)
	{
		bool		isnull;

		tables[i] = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[i],
												   SPI_tuptable->tupdesc, 1, &isnull));
		names[i] = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 2);
	}
	initStringInfo(&sql);
	for (uint64 i = 0; i < nkeys; i++)
	{
		FormData_pg_class form;

		if (!relation_class(tables[i], &form) || form.relnamespace != tempns ||
			made_for_template(tables[i]) == InvalidOid)
			continue;
		resetStringInfo(&sql);
		appendStringInfo(&sql, "ALTER TABLE pg_temp.%s DROP CONSTRAINT %s",
						 quote_identifier(NameStr(form.relname)), quote_identifier(names[i]));
		exec_as_owner(sql.data, tables[i]);
	}
	pfree(sql.data);
}

/* The server's list of dependent objects, on one line for a hint. */
char *
dependents_line(const char *detail)
{
	StringInfoData line;

	initStringInfo(&line);
	for (const char *c = detail != nullptr ? detail : ""; *c != '\0'; c++)
	{
		if (*c == '\n')
			appendStringInfoString(&line, "; ");
		else
			appendStringInfoChar(&line, *c);
	}
	return line.data;
}

}								/* namespace */

/*
 * Drop a session table the module made, to be made again from its changed
 * template, on the caller's SPI connection, without CASCADE: the carried
 * keys of other session tables to it go first, and anything else that
 * depends on it (a view of the user's) keeps it, so that no work of the
 * user's is lost.  False then, with *dependents naming what depends on it.
 * The keys come back if the table stays, since the attempt runs in a
 * subtransaction of its own; any other failure is raised as it is.
 */
bool
drop_session_table_alone(Oid relid, char **dependents)
{
	StringInfoData sql;
	MemoryContext cxt = CurrentMemoryContext;
	ResourceOwner owner = CurrentResourceOwner;
	ErrorData  *volatile failed = nullptr;
	char	   *name = get_rel_name(relid);

	*dependents = nullptr;
	if (name == nullptr)
		return true;
	initStringInfo(&sql);
	appendStringInfo(&sql, "DROP TABLE pg_temp.%s", quote_identifier(name));

	BeginInternalSubTransaction(nullptr);
	MemoryContextSwitchTo(cxt);
	PG_TRY();
	{
		drop_carried_keys_to(relid);
		exec_as_owner(sql.data, relid);
		ReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(cxt);
		CurrentResourceOwner = owner;
	}
	PG_CATCH();
	{
		MemoryContextSwitchTo(cxt);
		failed = CopyErrorData();
		FlushErrorState();
		RollbackAndReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(cxt);
		CurrentResourceOwner = owner;
	}
	PG_END_TRY();
	pfree(sql.data);
	if (failed == nullptr)
		return true;
	if (failed->sqlerrcode != ERRCODE_DEPENDENT_OBJECTS_STILL_EXIST)
		ReThrowError(failed);
	*dependents = dependents_line(failed->detail);
	FreeErrorData(failed);
	return false;
}

namespace
{

/*
 * Rename without a command: at the end of a SET, or just before a commit,
 * no snapshot is active for the catalogue update to use.
 */
void
rename_session_table(Oid relid, const char *name)
{
	bool		pushed = false;

	if (!ActiveSnapshotSet())
	{
		PushActiveSnapshot(GetTransactionSnapshot());
		pushed = true;
	}
	RenameRelationInternal(relid, name, true, false);
	CommandCounterIncrement();
	if (pushed)
		PopActiveSnapshot();
}

}								/* namespace */

/*
 * A session table set aside: it keeps its rows and its OID, but leaves its
 * name, so that statements parsed from now on do not find it.  Renaming
 * does not mind a statement of this session that still reads the table.
 */
void
set_table_aside(Oid relid)
{
	char		name[NAMEDATALEN];
	Oid			tempns = get_rel_namespace(relid);

	snprintf(name, sizeof(name), "%s%u", aside_prefix, relid);
	/* A table of the user's under that name: say so, not the rename's error. */
	if (get_relname_relid(name, tempns) != InvalidOid)
		ereport(ERROR,
				(errcode(ERRCODE_DUPLICATE_TABLE),
				 errmsg("halvet: cannot set session table \"%s\" aside: a table named \"%s\" is in the way",
						get_rel_name(relid), name),
				 errdetail("A firm switch keeps the tables of the firm it leaves for a while (SET LOCAL, a function's SET clause), "
						   "and those it cannot drop yet, under names \"%s<table OID>\".",
						   aside_prefix),
				 errhint("Rename or drop pg_temp.%s: names that begin with \"%s\" are the module's.",
						 name, aside_prefix)));
	rename_session_table(relid, name);
}

/* Give a table set aside its name back; false when that name is taken. */
bool
take_table_back(Oid relid, const char *name)
{
	Oid			tempns = LookupExplicitNamespace("pg_temp", true);

	if (tempns == InvalidOid || get_relname_relid(name, tempns) != InvalidOid)
		return false;
	rename_session_table(relid, name);
	return true;
}

namespace
{

/* In TopMemoryContext; see note_leftover. */
List	   *leftovers = NIL;
bool		kept_unsettled = false;

}								/* namespace */

/*
 * A table set aside that no firm will take back: a statement of this
 * session still read it when its firm left, something of the user's
 * depends on it, or the temporary switch that set it aside has ended.
 */
void
note_leftover(Oid relid)
{
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

	if (!list_member_oid(leftovers, relid))
		leftovers = lappend_oid(leftovers, relid);
	MemoryContextSwitchTo(old);
}

/* The leftovers, which the caller now owns; none are left noted. */
List *
take_leftovers()
{
	List	   *taken = leftovers;

	leftovers = NIL;
	return taken;
}

/*
 * Kept tables that an abort left to empty (kept.cpp): the statements that
 * drop leftovers settle them too.
 */
void
note_kept_unsettled(bool unsettled)
{
	kept_unsettled = unsettled;
}

bool
has_leftovers()
{
	return leftovers != NIL || kept_unsettled;
}

void
forget_leftovers()
{
	list_free(leftovers);
	leftovers = NIL;
}

bool
is_set_aside(Oid relid)
{
	char	   *name = get_rel_name(relid);

	return name != nullptr && strncmp(name, aside_prefix, strlen(aside_prefix)) == 0;
}

/*
 * The structure test.  Callers about to link the table also learn how its
 * columns are numbered against the template's (nullptr when alike, else a
 * map in the caller's memory context) and whether this transaction created
 * it.
 */
bool
halvet_same_structure(Oid template_relid, Oid other_relid, AttrMap **attmap,
					  bool *created_in_xact)
{
	Relation	a = relation_open(template_relid, AccessShareLock);
	Relation	b = relation_open(other_relid, AccessShareLock);
	bool		same = live_columns_match(RelationGetDescr(a), RelationGetDescr(b));

	if (attmap != nullptr)
		*attmap = same ? build_column_map(RelationGetDescr(a), RelationGetDescr(b)) : nullptr;
	if (created_in_xact != nullptr)
		*created_in_xact = b->rd_createSubid != InvalidSubTransactionId;
	relation_close(b, AccessShareLock);
	relation_close(a, AccessShareLock);
	return same;
}

namespace
{

/*
 * An error of the statement that makes a session's table, passed on in the
 * module's voice: its prefix and what it was doing, a hint where the error
 * has none, the SQLSTATE kept, and the module's own query text left out.
 * The texts are the caller's, made before the error: the error's memory
 * goes at FlushErrorState.  A cancel passes as it came.
 */
pg_noreturn void
rethrow_in_voice(MemoryContext cxt, const char *doing, const char *hint)
{
	ErrorData  *edata;

	MemoryContextSwitchTo(cxt);
	edata = CopyErrorData();
	if (edata->sqlerrcode == ERRCODE_QUERY_CANCELED)
		PG_RE_THROW();
	FlushErrorState();
	if (strncmp(edata->message, "halvet:", 7) != 0)
		edata->message = psprintf("halvet: %s: %s", doing, edata->message);
	if (edata->hint == nullptr)
		edata->hint = pstrdup(hint);
	edata->internalquery = nullptr;
	edata->internalpos = 0;
	ReThrowError(edata);
}

/* LIKE reads the template's definition, which needs SELECT on it. */
void
check_template_select(Oid template_relid, const char *nspname, const char *relname)
{
	if (pg_class_aclcheck(template_relid, GetUserId(), ACL_SELECT) == ACLCHECK_OK)
		return;
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("halvet: permission denied for template %s",
					quote_qualified_identifier(nspname, relname)),
			 errdetail("This session's table of the template is made at its first use with CREATE TEMPORARY TABLE ... (LIKE %s), which needs SELECT on the template.",
					   quote_qualified_identifier(nspname, relname)),
			 errhint("Grant SELECT on it: GRANT SELECT ON %s TO %s.",
					 quote_qualified_identifier(nspname, relname),
					 quote_identifier(GetUserNameFromId(GetUserId(), false)))));
}

}								/* namespace */

/*
 * Create the session's temp table for a template under the name given and
 * return its OID, or 0 after a WARNING.  It is made without the template's indexes: the caller
 * gives it those the way following gives them, as the template's owner
 * where they evaluate its code, and under the template's names.
 */
Oid
halvet_create_temp(Oid template_relid, const char *table_name, bool on_commit_preserve)
{
	char	   *relname;
	char	   *nspname;
	char	   *tablespace = nullptr;
	StringInfoData sql;
	Oid			temp_relid = InvalidOid;
	volatile int ret = 0;
	MemoryContext cxt = CurrentMemoryContext;
	const char *doing;
	const char *hint;

	relname = get_rel_name(template_relid);
	if (relname == nullptr)
	{
		elog(WARNING, "halvet: template OID %u no longer exists", template_relid);
		return InvalidOid;
	}
	nspname = get_namespace_name(get_rel_namespace(template_relid));
	if (nspname == nullptr)
	{
		elog(WARNING, "halvet: namespace for template %s (OID %u) not found",
			 relname, template_relid);
		return InvalidOid;
	}

	/* SPI_connect raises rather than fail in PostgreSQL 18; kept for the message. */
	ret = SPI_connect();
	if (ret != SPI_OK_CONNECT)
	{
		elog(WARNING, "halvet: SPI_connect failed (ret=%d) creating temp for %s.%s",
			 ret, nspname, relname);
		return InvalidOid;
	}

	check_template_select(template_relid, nspname, relname);
	tablespace = temp_tablespace_clause();

	initStringInfo(&sql);
	appendStringInfo(&sql,
					 "CREATE TEMPORARY TABLE %s (LIKE %s.%s INCLUDING ALL EXCLUDING INDEXES) ON COMMIT %s ROWS",
					 quote_identifier(table_name), quote_identifier(nspname),
					 quote_identifier(relname),
					 on_commit_preserve ? "PRESERVE" : "DELETE");
	if (tablespace != nullptr)
	{
		appendStringInfo(&sql, " %s", tablespace);
		if (!is_single_create(sql.data))
			ereport(ERROR,
					(errcode(ERRCODE_SYNTAX_ERROR),
					 errmsg("halvet: public.get_temp_tablespace() returned a clause that is not valid for CREATE TABLE: \"%s\"",
							tablespace),
					 errdetail("The temporary table for %s.%s was not created; the clause must complete exactly one CREATE TABLE statement.",
							   nspname, relname)));
	}

	doing = psprintf("could not create this session's table of template %s",
					 quote_qualified_identifier(nspname, relname));
	hint = tablespace != nullptr ?
		psprintf("Check the clause public.get_temp_tablespace() returns: \"%s\".", tablespace) :
		"Check that the template's definition can be copied with LIKE ... INCLUDING ALL.";
	PG_TRY();
	{
		ret = SPI_exec(sql.data, 0);
	}
	PG_CATCH();
	{
		rethrow_in_voice(cxt, doing, hint);
	}
	PG_END_TRY();
	if (ret < 0)
	{
		elog(WARNING, "halvet: CREATE TEMP failed for %s.%s (SPI ret=%d)",
			 nspname, relname, ret);
		pfree(sql.data);
		SPI_finish();
		return InvalidOid;
	}
	elog(DEBUG1, "halvet: created temp table '%s' from %s.%s", table_name, nspname, relname);
	count_event(Event::Creation);

	/*
	 * Every role of this session may reach the table; what a role may do
	 * with it is decided by its privileges on the template, at every
	 * execution and at TRUNCATE (privileges.cpp).  No other session can
	 * reach a temporary table, whatever its grants.  TRIGGER and MAINTAIN
	 * stay with the creating role.
	 */
	resetStringInfo(&sql);
	appendStringInfo(&sql,
					 "GRANT SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES ON pg_temp.%s TO PUBLIC",
					 quote_identifier(table_name));
	ret = SPI_exec(sql.data, 0);
	if (ret < 0)
		elog(WARNING, "halvet: cannot grant temp table '%s' to the session's roles (SPI ret=%d)",
			 table_name, ret);

	/* The creation is visible to the catalogue caches once SPI ran it. */
	temp_relid = find_session_table(table_name);
	if (temp_relid == InvalidOid)
		elog(WARNING, "halvet: temp table '%s' created but OID not found", table_name);
	else
		note_temp_table(temp_relid, !on_commit_preserve, template_relid);

	pfree(sql.data);
	SPI_finish();

	/*
	 * A plan of this session made while it had no table for some template
	 * reads nothing in its place: it is planned again, to read the table.
	 * No other session has a plan that this table changes, so nothing is
	 * sent to them.
	 */
	if (temp_relid != InvalidOid && plans_read_nothing)
	{
		plans_read_nothing = false;
		ResetPlanCache();
	}
	return temp_relid;
}

}								/* namespace halvet */
