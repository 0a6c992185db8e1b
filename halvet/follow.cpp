/*
 * follow.cpp
 *		What a template gains or loses after a session made its table
 *		reaches that table at its next use.  Columns are the caller's
 *		business (a table that holds no row is made again; one with rows
 *		keeps them and fails until they are copied out).  Everything else
 *		LIKE ... INCLUDING ALL copies -- indexes, CHECK, primary-key,
 *		unique and exclusion constraints, defaults, NOT NULL -- is changed
 *		in place, so the table keeps its rows and its OID, and plans cached
 *		on it stay usable.  A rule the rows break fails the statement with
 *		the server's error, which names the constraint or the column.
 *
 * Whether anything changed is told by a digest of the template's cached
 * description, kept with the table's note: an invalidation of the template
 * that changed none of it (ANALYZE, GRANT, another session's first use)
 * costs one digest and no SQL.  Triggers and foreign keys have their own
 * carrying over (carried_over.cpp).
 */
#include "follow.h"

#include "temp_table.h"

extern "C"
{
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/dependency.h"
#include "catalog/indexing.h"
#include "catalog/pg_attrdef.h"
#include "catalog/pg_class.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_type.h"
#include "common/hashfn.h"
#include "executor/spi.h"
#include "executor/tuptable.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/plancache.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/snapmgr.h"
}

namespace halvet
{

namespace
{

/*
 * A table's rules as the server prints them, one row each: kind, the name
 * to drop it by, what identifies it across the two tables (printed with
 * column names, so dropped columns and their numbering do not count), and
 * the text to make it with.  Indexes are printed without their own name
 * and table; constraint-backed ones come as their constraint.
 */
constexpr const char *rules_query =
	"SELECT 'c', c.conname::pg_catalog.text,"
	" c.conname::pg_catalog.text OPERATOR(pg_catalog.||) ' ' OPERATOR(pg_catalog.||) pg_catalog.pg_get_constraintdef(c.oid),"
	" pg_catalog.pg_get_constraintdef(c.oid)"
	" FROM pg_catalog.pg_constraint c"
	" WHERE c.conrelid OPERATOR(pg_catalog.=) $1 AND c.contype OPERATOR(pg_catalog.=) 'c'"
	" UNION ALL"
	" SELECT 'k', c.conname::pg_catalog.text, pg_catalog.pg_get_constraintdef(c.oid),"
	" pg_catalog.pg_get_constraintdef(c.oid)"
	" FROM pg_catalog.pg_constraint c"
	" WHERE c.conrelid OPERATOR(pg_catalog.=) $1 AND c.contype OPERATOR(pg_catalog.=) ANY ('{p,u,x}')"
	" UNION ALL"
	" SELECT 'i', ic.relname::pg_catalog.text, d.body, d.body"
	" FROM pg_catalog.pg_index i"
	" JOIN pg_catalog.pg_class ic ON ic.oid OPERATOR(pg_catalog.=) i.indexrelid"
	" JOIN pg_catalog.pg_class t ON t.oid OPERATOR(pg_catalog.=) i.indrelid"
	" JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) t.relnamespace"
	" CROSS JOIN LATERAL (SELECT CASE WHEN i.indisunique THEN 'UNIQUE ' ELSE '' END"
	"  OPERATOR(pg_catalog.||) pg_catalog.substr(pg_catalog.pg_get_indexdef(i.indexrelid),"
	"  pg_catalog.length(pg_catalog.format('CREATE %sINDEX %I ON %I.%I ',"
	"  CASE WHEN i.indisunique THEN 'UNIQUE ' ELSE '' END, ic.relname, n.nspname, t.relname))"
	"  OPERATOR(pg_catalog.+) 1) AS body) d"
	" WHERE i.indrelid OPERATOR(pg_catalog.=) $1 AND NOT EXISTS (SELECT FROM pg_catalog.pg_constraint k"
	"  WHERE k.conindid OPERATOR(pg_catalog.=) i.indexrelid AND k.conrelid OPERATOR(pg_catalog.=) $1)"
	" UNION ALL"
	" SELECT 'd', a.attname::pg_catalog.text,"
	" a.attname::pg_catalog.text OPERATOR(pg_catalog.||) ' ' OPERATOR(pg_catalog.||) pg_catalog.pg_get_expr(d.adbin, d.adrelid),"
	" pg_catalog.pg_get_expr(d.adbin, d.adrelid)"
	" FROM pg_catalog.pg_attrdef d JOIN pg_catalog.pg_attribute a"
	" ON a.attrelid OPERATOR(pg_catalog.=) d.adrelid AND a.attnum OPERATOR(pg_catalog.=) d.adnum"
	" WHERE d.adrelid OPERATOR(pg_catalog.=) $1 AND a.attgenerated OPERATOR(pg_catalog.=) ''"
	" AND a.attidentity OPERATOR(pg_catalog.=) ''"
	" UNION ALL"
	" SELECT 'n', a.attname::pg_catalog.text, a.attname::pg_catalog.text, ''"
	" FROM pg_catalog.pg_attribute a"
	" WHERE a.attrelid OPERATOR(pg_catalog.=) $1 AND a.attnum OPERATOR(pg_catalog.>) 0"
	" AND NOT a.attisdropped AND a.attnotnull AND a.attidentity OPERATOR(pg_catalog.=) ''";

struct Rule
{
	char		kind;
	char	   *name;
	char	   *ident;
	char	   *definition;
};

/* The table's rules, on the caller's SPI connection. */
Rule *
read_rules(Oid relid, int *count)
{
	Oid			argtypes[1] = {OIDOID};
	Datum		args[1] = {ObjectIdGetDatum(relid)};
	Rule	   *rules;

	*count = 0;
	if (SPI_execute_with_args(rules_query, 1, argtypes, args, nullptr, true, 0) != SPI_OK_SELECT)
		elog(ERROR, "halvet: cannot read the rules of relation %u", relid);
	rules = (Rule *) palloc0(Max(SPI_processed, 1) * sizeof(Rule));
	for (uint64 row = 0; row < SPI_processed; row++)
	{
		HeapTuple	tuple = SPI_tuptable->vals[row];
		TupleDesc	desc = SPI_tuptable->tupdesc;
		Rule	   *rule = &rules[(*count)++];

		rule->kind = SPI_getvalue(tuple, desc, 1)[0];
		rule->name = SPI_getvalue(tuple, desc, 2);
		rule->ident = SPI_getvalue(tuple, desc, 3);
		rule->definition = SPI_getvalue(tuple, desc, 4);
	}
	return rules;
}

bool
has_rule(const Rule *rules, int count, const Rule *wanted)
{
	for (int i = 0; i < count; i++)
	{
		if (rules[i].kind == wanted->kind && strcmp(rules[i].ident, wanted->ident) == 0)
			return true;
	}
	return false;
}

/* The statement that takes a rule of the session table away. */
void
drop_statement(StringInfo sql, const char *table, const Rule *rule)
{
	const char *name = quote_identifier(rule->name);

	switch (rule->kind)
	{
		case 'c':
		case 'k':
			appendStringInfo(sql, "ALTER TABLE pg_temp.%s DROP CONSTRAINT %s", table, name);
			break;
		case 'i':
			appendStringInfo(sql, "DROP INDEX pg_temp.%s", name);
			break;
		case 'd':
			appendStringInfo(sql, "ALTER TABLE pg_temp.%s ALTER COLUMN %s DROP DEFAULT", table, name);
			break;
		case 'n':
			appendStringInfo(sql, "ALTER TABLE pg_temp.%s ALTER COLUMN %s DROP NOT NULL", table, name);
			break;
	}
}

/* The statement that gives the session table a rule of the template. */
void
add_statement(StringInfo sql, const char *table, const Rule *rule)
{
	const char *name = quote_identifier(rule->name);

	switch (rule->kind)
	{
		case 'c':
		case 'k':
			appendStringInfo(sql, "ALTER TABLE pg_temp.%s ADD CONSTRAINT %s %s",
							 table, name, rule->definition);
			break;
		case 'i':
			/* Under the template's index name, which errors then show. */
			if (strncmp(rule->definition, "UNIQUE ", 7) == 0)
				appendStringInfo(sql, "CREATE UNIQUE INDEX %s ON pg_temp.%s %s", name, table,
								 rule->definition + 7);
			else
				appendStringInfo(sql, "CREATE INDEX %s ON pg_temp.%s %s", name, table,
								 rule->definition);
			break;
		case 'd':
			appendStringInfo(sql, "ALTER TABLE pg_temp.%s ALTER COLUMN %s SET DEFAULT %s",
							 table, name, rule->definition);
			break;
		case 'n':
			appendStringInfo(sql, "ALTER TABLE pg_temp.%s ALTER COLUMN %s SET NOT NULL",
							 table, name);
			break;
	}
}

struct FollowContext
{
	const char *table;
	const char *template_schema;
	const char *template_name;
};

void
follow_error_context(void *arg)
{
	FollowContext *context = (FollowContext *) arg;

	errcontext("halvet: bringing session table \"%s\" in line with template %s.%s",
			   context->table, context->template_schema, context->template_name);
}

void
run_rule_statement(StringInfo sql)
{
	if (SPI_exec(sql->data, 0) < 0)
		elog(ERROR, "halvet: cannot run \"%s\"", sql->data);
	resetStringInfo(sql);
}

/*
 * Drop what the template no longer has, then add what it has gained; the
 * drops come first so that a rule changed under its name is made anew.
 */
void
apply_rules(Oid template_relid, Oid temp_relid)
{
	int			nwanted;
	int			nhave;
	Rule	   *wanted = read_rules(template_relid, &nwanted);
	Rule	   *have = read_rules(temp_relid, &nhave);
	const char *table = quote_identifier(get_rel_name(temp_relid));
	FollowContext context = {get_rel_name(temp_relid),
		get_namespace_name(get_rel_namespace(template_relid)),
	get_rel_name(template_relid)};
	ErrorContextCallback callback;
	StringInfoData sql;

	callback.callback = follow_error_context;
	callback.arg = &context;
	callback.previous = error_context_stack;
	error_context_stack = &callback;
	initStringInfo(&sql);
	for (int i = 0; i < nhave; i++)
	{
		if (has_rule(wanted, nwanted, &have[i]))
			continue;
		drop_statement(&sql, table, &have[i]);
		run_rule_statement(&sql);
	}
	for (int i = 0; i < nwanted; i++)
	{
		if (has_rule(have, nhave, &wanted[i]))
			continue;
		add_statement(&sql, table, &wanted[i]);
		run_rule_statement(&sql);
	}
	error_context_stack = callback.previous;
}

}								/* namespace */

/*
 * The digest covers, from the template's cached description, each live
 * column's name, NOT NULL, identity, generation and default, each CHECK
 * constraint, and the list of indexes (a constraint's index included).
 */
uint64
template_rules_stamp(Oid template_relid)
{
	Relation	rel = relation_open(template_relid, AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);
	TupleConstr *constr = desc->constr;
	List	   *indexes = RelationGetIndexList(rel);
	StringInfoData text;
	uint64		stamp;

	initStringInfo(&text);
	for (int i = 0; i < desc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i);

		if (att->attisdropped)
			continue;
		appendStringInfo(&text, "%s:%d%c%c%d;", NameStr(att->attname), att->attnotnull,
						 att->attidentity ? att->attidentity : '-',
						 att->attgenerated ? att->attgenerated : '-', att->atthasdef);
	}
	for (int i = 0; constr != nullptr && i < constr->num_defval; i++)
		appendStringInfo(&text, "d%d:%s;", constr->defval[i].adnum, constr->defval[i].adbin);
	for (int i = 0; constr != nullptr && i < constr->num_check; i++)
		appendStringInfo(&text, "c%s:%s:%d%d;", constr->check[i].ccname, constr->check[i].ccbin,
						 constr->check[i].ccvalid, constr->check[i].ccnoinherit);
	foreach_oid(index, indexes)
		appendStringInfo(&text, "i%u;", index);
	relation_close(rel, AccessShareLock);

	/* 0 and rules_stamp_stale have meanings of their own in a table's note. */
	stamp = hash_bytes_extended((const unsigned char *) text.data, text.len, 0);
	pfree(text.data);
	list_free(indexes);
	return stamp > rules_stamp_stale ? stamp : stamp + rules_stamp_stale + 1;
}

void
stamp_session_table(Oid template_relid, Oid temp_relid)
{
	note_rules_stamp(temp_relid, template_rules_stamp(template_relid));
}

/*
 * A table whose note has no stamp was adopted as it was found; it is
 * stamped now, and follows the template's changes from here on.  The
 * statements run as the table's owner (another role of the session may be
 * current), as the module's own work, so that they pass its hooks.
 *
 * When the table's rows break a new rule, the statement fails with the
 * server's error, and so does every later statement through the template.
 * A plan that names the table itself (checked only at executor start) then
 * goes ahead, so that the session can mend its rows: at_executor_start
 * lets it pass once the failure is known, and false is returned: the
 * table is still to be brought in line.  Cached plans through the template
 * are planned again then, and meet the error at their analysis.
 */
bool
follow_template_rules(Oid template_relid, Oid temp_relid, bool at_executor_start)
{
	uint64		stamp = template_rules_stamp(template_relid);
	uint64		noted = noted_rules_stamp(temp_relid);
	int			saved_work;
	Oid			save_userid;
	int			save_sec_context;

	if (noted == stamp)
		return true;
	if (noted == 0)
	{
		note_rules_stamp(temp_relid, stamp);
		return true;
	}
	if (at_executor_start && rules_failed_before(temp_relid, stamp))
		return false;

	GetUserIdAndSecContext(&save_userid, &save_sec_context);
	SetUserIdAndSecContext(relation_owner(temp_relid),
						   save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
	saved_work = begin_work();
	PG_TRY();
	{
		if (SPI_connect() != SPI_OK_CONNECT)
			elog(ERROR, "halvet: SPI_connect failed");
		apply_rules(template_relid, temp_relid);
		SPI_finish();
	}
	PG_CATCH();
	{
		end_work(saved_work);
		note_rules_failed(temp_relid, stamp);
		ResetPlanCache();
		PG_RE_THROW();
	}
	PG_END_TRY();
	end_work(saved_work);
	SetUserIdAndSecContext(save_userid, save_sec_context);
	release_sequence_dependencies(temp_relid);
	note_rules_stamp(temp_relid, stamp);
	elog(DEBUG1, "halvet: session table %u follows the rules of template %u",
		 temp_relid, template_relid);
	return true;
}

/* Does the session's own table hold no row that this transaction sees? */
bool
session_table_empty(Oid temp_relid)
{
	Relation	rel = table_open(temp_relid, AccessShareLock);
	bool		empty = RelationGetNumberOfBlocks(rel) == 0;

	if (!empty)
	{
		Snapshot	snapshot = RegisterSnapshot(GetLatestSnapshot());
		TableScanDesc scan = table_beginscan(rel, snapshot, 0, nullptr);
		TupleTableSlot *slot = table_slot_create(rel, nullptr);

		empty = !table_scan_getnextslot(scan, ForwardScanDirection, slot);
		ExecDropSingleTupleTableSlot(slot);
		table_endscan(scan);
		UnregisterSnapshot(snapshot);
	}
	table_close(rel, AccessShareLock);
	return empty;
}

void
release_sequence_dependencies(Oid temp_relid)
{
	Relation	attrdef = table_open(AttrDefaultRelationId, AccessShareLock);
	Relation	depend = table_open(DependRelationId, RowExclusiveLock);
	ScanKeyData key;
	SysScanDesc scan;
	HeapTuple	tuple;
	bool		changed = false;

	ScanKeyInit(&key, Anum_pg_attrdef_adrelid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(temp_relid));
	scan = systable_beginscan(attrdef, AttrDefaultIndexId, true, nullptr, 1, &key);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		Oid			default_oid = ((Form_pg_attrdef) GETSTRUCT(tuple))->oid;
		ScanKeyData keys[2];
		SysScanDesc deps;
		HeapTuple	dep;

		ScanKeyInit(&keys[0], Anum_pg_depend_classid, BTEqualStrategyNumber, F_OIDEQ,
					ObjectIdGetDatum(AttrDefaultRelationId));
		ScanKeyInit(&keys[1], Anum_pg_depend_objid, BTEqualStrategyNumber, F_OIDEQ,
					ObjectIdGetDatum(default_oid));
		deps = systable_beginscan(depend, DependDependerIndexId, true, nullptr, 2, keys);
		while (HeapTupleIsValid(dep = systable_getnext(deps)))
		{
			Form_pg_depend form = (Form_pg_depend) GETSTRUCT(dep);

			if (form->refclassid != RelationRelationId || form->deptype != DEPENDENCY_NORMAL ||
				get_rel_relkind(form->refobjid) != RELKIND_SEQUENCE ||
				get_rel_persistence(form->refobjid) == RELPERSISTENCE_TEMP)
				continue;
			CatalogTupleDelete(depend, &dep->t_self);
			changed = true;
		}
		systable_endscan(deps);
	}
	systable_endscan(scan);
	table_close(depend, RowExclusiveLock);
	table_close(attrdef, AccessShareLock);
	if (changed)
		CommandCounterIncrement();
}

}								/* namespace halvet */
