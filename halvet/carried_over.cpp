/*
 * carried_over.cpp
 *		What a session table carries over from its template besides what
 *		LIKE copies: the template's triggers and foreign keys, made again on
 *		a session table right after its creation, and kept in line with the
 *		template's when it changes.
 *
 * Each is rebuilt from the server's own definition text (pg_get_triggerdef,
 * pg_get_constraintdef), parsed back into a statement whose table is
 * replaced by the session table, so that WHEN clauses, column lists,
 * transition tables, deferral and key actions come over exactly.  The
 * statement trees go to the server directly (CreateTrigger, ProcessUtility),
 * not as SQL text through SPI, so no name in them is looked up again.
 *
 * Nothing here knows the template cache: which session table a key to
 * another template references is found by the caller (reroute.cpp), which
 * walks the keys to make and hands each its target.
 */
#include "carried_over.h"

#include "temp_table.h"

extern "C"
{
#include "access/table.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_trigger.h"
#include "commands/trigger.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parser.h"
#include "tcop/utility.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/*
 * The extension's write guard on a template: its triggers' names (one per
 * statement, one per row that reaches the table) and their function's.
 */
constexpr const char *template_guard_names[] = {"halvet_guard", "halvet_guard_rows"};
constexpr const char *template_guard_function = "halvet_internal_guard_template";

/* A template trigger to be made again: its OID and how it fires. */
struct TriggerToCopy
{
	Oid			oid;
	char		enabled;
	char		name[NAMEDATALEN];
};

/* The one statement of a definition text the server printed. */
Node *
parse_definition(const char *sql)
{
	List	   *stmts = raw_parser(sql, RAW_PARSE_DEFAULT);

	return linitial_node(RawStmt, stmts)->stmt;
}

RangeVar *
session_rangevar(Oid relid)
{
	return makeRangeVar(get_namespace_name(get_rel_namespace(relid)),
						get_rel_name(relid), -1);
}

/*
 * A table's user triggers, sorted by name; of a template, only those not
 * disabled.  The server's own triggers (those of foreign keys) are left
 * out: keys are carried over whole, below.  So is the template's guard.
 */
TriggerToCopy *
user_triggers(Oid relid, bool with_disabled, int *count)
{
	Relation	rel = table_open(relid, AccessShareLock);
	/*
	 * A copy: the guard test below looks up the catalogue, which may rebuild
	 * the relation's cache entry and free the descriptor it holds.
	 */
	TriggerDesc *desc = CopyTriggerDesc(rel->trigdesc);
	TriggerToCopy *result = nullptr;

	*count = 0;
	if (desc != nullptr && desc->numtriggers > 0)
	{
		result = (TriggerToCopy *) palloc(desc->numtriggers * sizeof(TriggerToCopy));
		for (int i = 0; i < desc->numtriggers; i++)
		{
			Trigger    *trigger = &desc->triggers[i];

			if (trigger->tgisinternal ||
				(trigger->tgenabled == TRIGGER_DISABLED && !with_disabled) ||
				is_template_guard(trigger))
				continue;
			result[*count].oid = trigger->tgoid;
			result[*count].enabled = trigger->tgenabled;
			strlcpy(result[*count].name, trigger->tgname, NAMEDATALEN);
			(*count)++;
		}
	}
	if (desc != nullptr)
		FreeTriggerDesc(desc);
	table_close(rel, AccessShareLock);
	return result;
}

/* The trigger's definition with its table left out, for comparison. */
Node *
trigger_shape(Oid trigger_oid)
{
	char	   *sql = text_to_cstring(DatumGetTextPP(
		DirectFunctionCall1(pg_get_triggerdef, ObjectIdGetDatum(trigger_oid))));
	CreateTrigStmt *stmt = castNode(CreateTrigStmt, parse_definition(sql));

	stmt->relation = nullptr;
	return (Node *) stmt;
}

/* Run a statement the server printed, as a utility statement of its own. */
void
run_utility(Node *stmt, const char *sql)
{
	PlannedStmt *pstmt = makeNode(PlannedStmt);

	pstmt->commandType = CMD_UTILITY;
	pstmt->canSetTag = false;
	pstmt->utilityStmt = stmt;
	pstmt->stmt_location = -1;
	pstmt->stmt_len = 0;
	ProcessUtility(pstmt, sql, false, PROCESS_UTILITY_QUERY, nullptr,
				   nullptr, None_Receiver, nullptr);
	CommandCounterIncrement();
}

/*
 * Do the session table's triggers still match the template's, by name,
 * firing state and definition?  Both lists come sorted by name.
 */
bool
triggers_match(Oid temp_relid, TriggerToCopy *wanted, int nwanted)
{
	int			nhave;
	TriggerToCopy *have = user_triggers(temp_relid, true, &nhave);

	if (nhave != nwanted)
		return false;
	for (int i = 0; i < nwanted; i++)
	{
		if (strcmp(have[i].name, wanted[i].name) != 0 ||
			have[i].enabled != wanted[i].enabled ||
			!equal(trigger_shape(have[i].oid), trigger_shape(wanted[i].oid)))
			return false;
	}
	return true;
}

/* The OIDs of a table's foreign-key constraints. */
List *
foreign_keys(Oid relid)
{
	Relation	rel = table_open(relid, AccessShareLock);
	List	   *keys = NIL;

	foreach_node(ForeignKeyCacheInfo, key, RelationGetFKeyList(rel))
		keys = lappend_oid(keys, key->conoid);
	table_close(rel, AccessShareLock);
	return keys;
}

/* "ALTER TABLE t ADD CONSTRAINT name <definition>" for a key. */
char *
key_definition(Oid table, Oid conoid)
{
	StringInfoData sql;

	initStringInfo(&sql);
	appendStringInfo(&sql, "ALTER TABLE %s ADD CONSTRAINT %s %s",
					 quote_identifier(get_rel_name(table)),
					 quote_identifier(get_constraint_name(conoid)),
					 text_to_cstring(DatumGetTextPP(
						 DirectFunctionCall1(pg_get_constraintdef, ObjectIdGetDatum(conoid)))));
	return sql.data;
}

/*
 * A key as definition with the referenced table named by its bare name:
 * a template's key and its session table's copy have the same shape.  A
 * session table the module made for a template is named as that template,
 * since its own name may differ (two shared schemas' templates of one
 * name).
 */
Node *
key_shape(Oid table, Oid conoid)
{
	AlterTableStmt *stmt = castNode(AlterTableStmt,
									parse_definition(key_definition(table, conoid)));
	Oid			referenced = key_referenced(conoid);
	Oid			made_for = referenced != InvalidOid ? made_for_template(referenced) : InvalidOid;
	char	   *template_name = made_for != InvalidOid ? get_rel_name(made_for) : nullptr;

	stmt->relation = nullptr;
	foreach_node(AlterTableCmd, cmd, stmt->cmds)
	{
		if (cmd->def != nullptr && IsA(cmd->def, Constraint))
		{
			RangeVar   *pktable = ((Constraint *) cmd->def)->pktable;

			pktable->schemaname = nullptr;
			pktable->catalogname = nullptr;
			if (template_name != nullptr)
				pktable->relname = template_name;
		}
	}
	return (Node *) stmt;
}

pg_noreturn void
key_not_carried(Oid template_relid, const char *conname, Oid referenced, const char *why)
{
	ereport(ERROR,
			(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
			 errmsg("halvet: foreign key \"%s\" of template \"%s\" cannot be carried to its session table",
					conname, get_rel_name(template_relid)),
			 errdetail("%s", why),
			 errhint("Make \"%s\" a template of the shared or the current firm's schema with the same ON COMMIT action, or drop the foreign key.",
					 get_rel_name(referenced))));
}

/* Is there a key of that shape among the table's keys? */
bool
has_key_shaped(Oid relid, const List *keys, const Node *shape)
{
	foreach_oid(conoid, keys)
	{
		if (equal(key_shape(relid, conoid), shape))
			return true;
	}
	return false;
}

}								/* namespace */

/*
 * The extension's guard on a template refuses every write that reaches the
 * template's own table.  It belongs to that table alone: on a session table
 * it would refuse the very writes the session table is there for.
 */
bool
is_template_guard(const Trigger *trigger)
{
	return names_template_guard(trigger->tgname) && is_guard_function(trigger->tgfoid);
}

bool
names_template_guard(const char *tgname)
{
	for (const char *name : template_guard_names)
		if (strcmp(tgname, name) == 0)
			return true;
	return false;
}

bool
is_guard_function(Oid funcid)
{
	char	   *func = get_func_name(funcid);
	bool		guard = func != nullptr && strcmp(func, template_guard_function) == 0;

	if (func != nullptr)
		pfree(func);
	return guard;
}

/*
 * Does a session table, found or left from another firm, carry exactly the
 * template's foreign keys?  Keys are compared by name and definition, the
 * referenced tables by name (a template and its session table share it).
 */
bool
keys_match(Oid template_relid, Oid temp_relid)
{
	List	   *akeys = foreign_keys(template_relid);
	List	   *bkeys = foreign_keys(temp_relid);
	List	   *ashapes = NIL;
	List	   *bshapes = NIL;

	if (list_length(akeys) != list_length(bkeys))
		return false;
	foreach_oid(conoid, akeys)
		ashapes = lappend(ashapes, key_shape(template_relid, conoid));
	foreach_oid(conoid, bkeys)
		bshapes = lappend(bshapes, key_shape(temp_relid, conoid));

	/* Each key of the template has its like; names are part of the shape. */
	foreach_node(AlterTableStmt, x, ashapes)
	{
		bool		found = false;

		foreach_node(AlterTableStmt, y, bshapes)
		{
			if (equal(x, y))
				found = true;
		}
		if (!found)
			return false;
	}
	return true;
}

/*
 * Make the template's enabled triggers on the session table, with the same
 * names, events, WHEN clauses, column lists and transition tables; one set
 * to fire always or only on replicas keeps that setting.
 */
void
copy_template_triggers(Oid template_relid, Oid temp_relid)
{
	int			count;
	TriggerToCopy *triggers = user_triggers(template_relid, false, &count);

	for (int i = 0; i < count; i++)
	{
		char	   *sql = text_to_cstring(DatumGetTextPP(
			DirectFunctionCall1(pg_get_triggerdef, ObjectIdGetDatum(triggers[i].oid))));
		CreateTrigStmt *stmt = castNode(CreateTrigStmt, parse_definition(sql));

		stmt->relation = session_rangevar(temp_relid);
		stmt->replace = false;
		(void) CreateTrigger(stmt, sql, temp_relid, InvalidOid, InvalidOid,
							 InvalidOid, InvalidOid, InvalidOid, nullptr, false, false);
		CommandCounterIncrement();
		if (triggers[i].enabled != TRIGGER_FIRES_ON_ORIGIN)
		{
			Relation	temprel = table_open(temp_relid, ShareRowExclusiveLock);

			EnableDisableTrigger(temprel, triggers[i].name, InvalidOid,
								 triggers[i].enabled, false, false,
								 ShareRowExclusiveLock);
			table_close(temprel, NoLock);
			CommandCounterIncrement();
		}
	}
}

/*
 * Make one of the template's foreign keys on the session table, referencing
 * target, the session table the caller found for the referenced relation
 * (0 when it has none); target_preserve is that table's ON COMMIT action.
 * A temporary table can reference nothing but temporary tables, so a key
 * without target is refused, as is one from a table that keeps its rows at
 * commit to one emptied at commit (the server would refuse to empty the
 * referenced table).
 */
void
make_key(Oid template_relid, Oid temp_relid, Oid conoid, bool preserve,
		 Oid target, bool target_preserve)
{
	HeapTuple	tuple = SearchSysCache1(CONSTROID, ObjectIdGetDatum(conoid));
	char		conname[NAMEDATALEN];
	Oid			referenced;
	char	   *sql;
	AlterTableStmt *stmt;

	if (!HeapTupleIsValid(tuple))
		return;
	strlcpy(conname, NameStr(((Form_pg_constraint) GETSTRUCT(tuple))->conname), NAMEDATALEN);
	referenced = ((Form_pg_constraint) GETSTRUCT(tuple))->confrelid;
	ReleaseSysCache(tuple);

	if (target == InvalidOid)
		key_not_carried(template_relid, conname, referenced,
						"It references a table that is not a template of this session, and a temporary table can reference only temporary tables.");
	if (preserve && !target_preserve)
		key_not_carried(template_relid, conname, referenced,
						"The referenced template's session table is emptied at every commit, but this one keeps its rows.");

	sql = key_definition(temp_relid, conoid);
	stmt = castNode(AlterTableStmt, parse_definition(sql));
	stmt->relation = session_rangevar(temp_relid);
	foreach_node(AlterTableCmd, cmd, stmt->cmds)
	{
		if (cmd->def != nullptr && IsA(cmd->def, Constraint))
			((Constraint *) cmd->def)->pktable = session_rangevar(target);
	}
	run_utility((Node *) stmt, sql);
}

/* The relation a foreign key references; 0 when the key is gone. */
Oid
key_referenced(Oid conoid)
{
	HeapTuple	tuple = SearchSysCache1(CONSTROID, ObjectIdGetDatum(conoid));
	Oid			referenced;

	if (!HeapTupleIsValid(tuple))
		return InvalidOid;
	referenced = ((Form_pg_constraint) GETSTRUCT(tuple))->confrelid;
	ReleaseSysCache(tuple);
	return referenced;
}

/* The template's foreign keys, all to be made on a session table just made. */
List *
template_keys(Oid template_relid)
{
	return foreign_keys(template_relid);
}

/*
 * Bring the session table's foreign keys part way in line with the
 * template's: keys the template no longer has are dropped, and the keys it
 * has gained are returned, for the caller to make with make_key (they check
 * the session's rows).  The caller runs this as the table's owner, since
 * another role of the session may be current.
 */
List *
drop_stale_keys(Oid template_relid, Oid temp_relid)
{
	List	   *wanted = foreign_keys(template_relid);
	List	   *have = foreign_keys(temp_relid);
	List	   *lacking = NIL;

	foreach_oid(conoid, have)
	{
		StringInfoData sql;

		if (has_key_shaped(template_relid, wanted, key_shape(temp_relid, conoid)))
			continue;
		initStringInfo(&sql);
		appendStringInfo(&sql, "ALTER TABLE %s.%s DROP CONSTRAINT %s",
						 quote_identifier(get_namespace_name(get_rel_namespace(temp_relid))),
						 quote_identifier(get_rel_name(temp_relid)),
						 quote_identifier(get_constraint_name(conoid)));
		run_utility(parse_definition(sql.data), sql.data);
	}
	have = foreign_keys(temp_relid);
	foreach_oid(conoid, wanted)
	{
		if (!has_key_shaped(temp_relid, have, key_shape(template_relid, conoid)))
			lacking = lappend_oid(lacking, conoid);
	}
	return lacking;
}

/*
 * The template changed: bring the session table's triggers in line with
 * the template's, when they differ, by making them all anew.  Run as the
 * table's owner, since another role of the session may be current.
 */
void
sync_template_triggers(Oid template_relid, Oid temp_relid)
{
	int			nwanted;
	TriggerToCopy *wanted = user_triggers(template_relid, false, &nwanted);
	int			nhave;
	TriggerToCopy *have;
	Oid			save_userid;
	int			save_sec_context;

	if (triggers_match(temp_relid, wanted, nwanted))
		return;

	GetUserIdAndSecContext(&save_userid, &save_sec_context);
	SetUserIdAndSecContext(relation_owner(temp_relid),
						   save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
	have = user_triggers(temp_relid, true, &nhave);
	for (int i = 0; i < nhave; i++)
	{
		StringInfoData sql;

		initStringInfo(&sql);
		appendStringInfo(&sql, "DROP TRIGGER %s ON %s.%s",
						 quote_identifier(have[i].name),
						 quote_identifier(get_namespace_name(get_rel_namespace(temp_relid))),
						 quote_identifier(get_rel_name(temp_relid)));
		run_utility(parse_definition(sql.data), sql.data);
	}
	copy_template_triggers(template_relid, temp_relid);
	SetUserIdAndSecContext(save_userid, save_sec_context);
}

}								/* namespace halvet */
