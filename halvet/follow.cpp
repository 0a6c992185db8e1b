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
#include "access/attmap.h"
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/dependency.h"
#include "catalog/index.h"
#include "catalog/indexing.h"
#include "catalog/pg_attrdef.h"
#include "catalog/pg_class.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_index.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "commands/event_trigger.h"
#include "commands/tablecmds.h"
#include "common/hashfn.h"
#include "executor/spi.h"
#include "executor/tuptable.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_utilcmd.h"
#include "rewrite/rewriteManip.h"
#include "storage/bufmgr.h"
#include "storage/lmgr.h"
#include "tcop/utility.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/plancache.h"
#include "utils/rel.h"
#include "utils/regproc.h"
#include "utils/relcache.h"
#include "utils/ruleutils.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/*
 * A rule of a table, besides its columns, triggers and foreign keys: a
 * CHECK constraint ('c'), a primary-key, unique or exclusion constraint
 * ('k'), another index ('i'), a default ('d') or a NOT NULL ('n').  Rules
 * are read from the relation's cache entry and the catalogue caches, which
 * the lock on the relation has just brought up to date: a statement that
 * waited for a template's lock takes over what was committed meanwhile, as
 * its executor enforces it, whatever its snapshot.  What identifies a rule
 * across the two tables is a text printed with column names, so that
 * dropped columns and their numbering do not count; an index is printed
 * without its own name and table.
 */
struct Rule
{
	char		kind;
	char	   *name;			/* to drop it by, and to make it under */
	char	   *ident;
	Oid			index;			/* 'k', 'i': the index */
	char	   *expr;			/* 'c': the stored expression; 'd': its text */
	bool		valid;			/* 'c': validated, enforced, NO INHERIT */
	bool		enforced;
	bool		no_inherit;
	bool		runs_code;		/* making it evaluates expressions over rows */
};

struct RuleList
{
	Rule	   *rules;
	int			count;
	int			size;
};

/* The kinds in the order they are made: NOT NULL before a key on it. */
constexpr char add_order[] = {'n', 'd', 'k', 'i', 'c'};

Rule *
new_rule(RuleList *list, char kind, const char *name)
{
	Rule	   *rule;

	if (list->count == list->size)
	{
		list->size *= 2;
		list->rules = (Rule *) repalloc(list->rules, list->size * sizeof(Rule));
	}
	rule = &list->rules[list->count++];
	memset(rule, 0, sizeof(Rule));
	rule->kind = kind;
	rule->name = pstrdup(name);
	return rule;
}

/* The index's definition after "CREATE [UNIQUE] INDEX name ON table ". */
char *
index_body(Relation heap, Relation index)
{
	char	   *def = TextDatumGetCString(DirectFunctionCall1(pg_get_indexdef,
															  ObjectIdGetDatum(RelationGetRelid(index))));
	char	   *prefix = psprintf("CREATE %sINDEX %s ON %s ",
								  index->rd_index->indisunique ? "UNIQUE " : "",
								  quote_identifier(RelationGetRelationName(index)),
								  quote_qualified_identifier(get_namespace_name_or_temp(RelationGetNamespace(heap)),
															 RelationGetRelationName(heap)));
	size_t		length = strlen(prefix);

	if (strncmp(def, prefix, length) != 0)
		elog(ERROR, "halvet: unexpected definition of index %u: %s", RelationGetRelid(index), def);
	return def + length;
}

/* An exclusion constraint's operators, which the index's text leaves out. */
void
append_exclusion_operators(StringInfo text, HeapTuple constraint)
{
	bool		isnull;
	Datum		ops = SysCacheGetAttr(CONSTROID, constraint, Anum_pg_constraint_conexclop, &isnull);
	Datum	   *elems;
	int			nelems;

	if (isnull)
		return;
	deconstruct_array_builtin(DatumGetArrayTypeP(ops), OIDOID, &elems, nullptr, &nelems);
	for (int i = 0; i < nelems; i++)
		appendStringInfo(text, " WITH %s", format_operator(DatumGetObjectId(elems[i])));
}

/* An index: a key when a constraint stands on it, else an index of its own. */
void
read_index(RuleList *list, Relation heap, Oid index_oid)
{
	Relation	index = index_open(index_oid, AccessShareLock);
	Oid			constraint_oid = get_index_constraint(index_oid);
	HeapTuple	constraint = OidIsValid(constraint_oid) ?
		SearchSysCache1(CONSTROID, ObjectIdGetDatum(constraint_oid)) : nullptr;
	StringInfoData ident;
	Rule	   *rule;

	initStringInfo(&ident);
	if (constraint != nullptr && HeapTupleIsValid(constraint))
	{
		Form_pg_constraint form = (Form_pg_constraint) GETSTRUCT(constraint);

		rule = new_rule(list, 'k', NameStr(form->conname));
		appendStringInfo(&ident, "%c%s%s%s %s", form->contype,
						 form->condeferrable ? " DEFERRABLE" : "",
						 form->condeferred ? " INITIALLY DEFERRED" : "",
						 form->conperiod ? " WITHOUT OVERLAPS" : "",
						 index_body(heap, index));
		append_exclusion_operators(&ident, constraint);
		ReleaseSysCache(constraint);
	}
	else
	{
		rule = new_rule(list, 'i', RelationGetRelationName(index));
		appendStringInfo(&ident, "%s%s", index->rd_index->indisunique ? "UNIQUE " : "",
						 index_body(heap, index));
	}
	rule->ident = ident.data;
	rule->index = index_oid;
	rule->runs_code = !heap_attisnull(index->rd_indextuple, Anum_pg_index_indexprs, nullptr) ||
		!heap_attisnull(index->rd_indextuple, Anum_pg_index_indpred, nullptr);
	index_close(index, NoLock);
}

/* The table's rules, as the relation cache has them now. */
void
read_rules(Oid relid, RuleList *list)
{
	Relation	rel = relation_open(relid, AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);
	TupleConstr *constr = desc->constr;
	List	   *context = deparse_context_for(RelationGetRelationName(rel), relid);
	List	   *indexes = RelationGetIndexList(rel);

	list->size = 8;
	list->count = 0;
	list->rules = (Rule *) palloc(list->size * sizeof(Rule));
	for (int i = 0; constr != nullptr && i < constr->num_check; i++)
	{
		const ConstrCheck *check = &constr->check[i];
		Rule	   *rule = new_rule(list, 'c', check->ccname);
		char	   *text = deparse_expression((Node *) stringToNode(check->ccbin), context,
											  false, false);

		rule->expr = pstrdup(check->ccbin);
		rule->valid = check->ccvalid;
		rule->enforced = check->ccenforced;
		rule->no_inherit = check->ccnoinherit;
		rule->runs_code = check->ccvalid && check->ccenforced;
		rule->ident = psprintf("%s CHECK (%s)%s%s%s", check->ccname, text,
							   check->ccnoinherit ? " NO INHERIT" : "",
							   check->ccenforced ? "" : " NOT ENFORCED",
							   check->ccvalid ? "" : " NOT VALID");
	}
	for (int i = 0; constr != nullptr && i < constr->num_defval; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, constr->defval[i].adnum - 1);
		Rule	   *rule;

		if (att->attisdropped || att->attgenerated || att->attidentity)
			continue;
		rule = new_rule(list, 'd', NameStr(att->attname));
		rule->expr = deparse_expression((Node *) stringToNode(constr->defval[i].adbin),
										context, false, false);
		rule->ident = psprintf("%s %s", NameStr(att->attname), rule->expr);
	}
	for (int i = 0; i < desc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i);
		Rule	   *rule;

		if (att->attisdropped || !att->attnotnull || att->attidentity)
			continue;
		rule = new_rule(list, 'n', NameStr(att->attname));
		rule->ident = rule->name;
	}

	/* Last: locking an index may rebuild the relation's cache entry. */
	foreach_oid(index_oid, indexes)
		read_index(list, rel, index_oid);
	list_free(indexes);
	relation_close(rel, NoLock);
}

bool
has_rule(const RuleList *list, const Rule *wanted)
{
	for (int i = 0; i < list->count; i++)
	{
		if (list->rules[i].kind == wanted->kind && strcmp(list->rules[i].ident, wanted->ident) == 0)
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

/*
 * The statement that gives the session table a default or a NOT NULL of
 * the template; neither evaluates anything over the rows.
 */
void
add_statement(StringInfo sql, const char *table, const Rule *rule)
{
	const char *name = quote_identifier(rule->name);

	if (rule->kind == 'd')
		appendStringInfo(sql, "ALTER TABLE pg_temp.%s ALTER COLUMN %s SET DEFAULT %s",
						 table, name, rule->expr);
	else
		appendStringInfo(sql, "ALTER TABLE pg_temp.%s ALTER COLUMN %s SET NOT NULL",
						 table, name);
}

/* The template's attribute numbers mapped to the session table's. */
AttrMap *
template_to_table_map(Oid template_relid, Oid temp_relid)
{
	Relation	template_rel = relation_open(template_relid, NoLock);
	Relation	temp = relation_open(temp_relid, NoLock);
	AttrMap    *map = build_attrmap_by_name(RelationGetDescr(temp),
											RelationGetDescr(template_rel), false);

	relation_close(temp, NoLock);
	relation_close(template_rel, NoLock);
	return map;
}

/*
 * A CHECK constraint of the template, made from its stored expression as
 * ALTER TABLE ... ADD CONSTRAINT makes it, rows checked unless the
 * template's is NOT VALID.  It is the module's work, not a command of the
 * user's for event triggers to collect.
 */
void
add_check(Oid template_relid, Oid temp_relid, const Rule *rule)
{
	AttrMap    *map = template_to_table_map(template_relid, temp_relid);
	bool		whole_row;
	Node	   *expr = map_variable_attnos((Node *) stringToNode(rule->expr), 1, 0, map,
										   get_rel_type_id(temp_relid), &whole_row);
	Constraint *check = makeNode(Constraint);
	AlterTableCmd *cmd = makeNode(AlterTableCmd);
	AlterTableStmt *stmt = makeNode(AlterTableStmt);
	AlterTableUtilityContext context = {};
	LOCKMODE	lockmode;

	check->contype = CONSTR_CHECK;
	check->conname = rule->name;
	check->cooked_expr = nodeToString(expr);
	check->is_enforced = rule->enforced;
	check->skip_validation = !rule->valid;
	check->initially_valid = rule->valid;
	check->is_no_inherit = rule->no_inherit;
	check->location = -1;
	cmd->subtype = AT_AddConstraint;
	cmd->def = (Node *) check;
	stmt->relation = makeRangeVar(get_namespace_name(get_rel_namespace(temp_relid)),
								  get_rel_name(temp_relid), -1);
	stmt->relation->inh = false;
	stmt->cmds = list_make1(cmd);
	stmt->objtype = OBJECT_TABLE;
	context.queryString = "";
	context.relid = temp_relid;
	lockmode = AlterTableGetLockLevel(stmt->cmds);
	LockRelationOid(temp_relid, lockmode);
	EventTriggerInhibitCommandCollection();
	AlterTable(stmt, lockmode, &context);
	EventTriggerUndoInhibitCommandCollection();
	CommandCounterIncrement();
	free_attrmap(map);
}

/*
 * An index of the template, or the key it stands for, cloned as a
 * partition's indexes are cloned from its parent's.  It takes the
 * template's name, which errors then show, unless another table of the
 * session has an index of that name: the server then chooses one.
 */
void
add_index(Oid template_relid, Oid temp_relid, const Rule *rule)
{
	AttrMap    *map = template_to_table_map(template_relid, temp_relid);
	Relation	index = index_open(rule->index, AccessShareLock);
	Oid			tempns = get_rel_namespace(temp_relid);
	RangeVar   *table = makeRangeVar(get_namespace_name(tempns), get_rel_name(temp_relid), -1);
	IndexStmt  *stmt = generateClonedIndexStmt(table, index, map, nullptr);

	index_close(index, NoLock);
	stmt->idxname = get_relname_relid(rule->name, tempns) == InvalidOid ? rule->name : nullptr;
	DefineIndex(temp_relid, stmt, InvalidOid, InvalidOid, InvalidOid, -1,
				true, false, true, false, true);
	CommandCounterIncrement();
	free_attrmap(map);
}

/*
 * While a rule that evaluates the template owner's expressions (an index's
 * expressions or predicate, a CHECK) is made over the session's rows, the
 * session table is that owner's, as the template is, and the work runs as
 * that role in a security-restricted operation with a safe search_path:
 * PostgreSQL builds an index, and VACUUM and ANALYZE run, as the table's
 * owner that way.  So none of the owner's code runs with the session's
 * rights.  The table goes back to its owner after, and an error rolls the
 * change back with the (sub)transaction.
 */
struct OwnerWindow
{
	Oid			table_owner;
	Oid			template_owner;
	Oid			save_userid;
	int			save_sec_context;
	int			save_nestlevel;
};

void
open_owner_window(OwnerWindow *window, Oid template_relid, Oid temp_relid)
{
	window->table_owner = relation_owner(temp_relid);
	window->template_owner = relation_owner(template_relid);
	if (window->template_owner != window->table_owner)
	{
		ATExecChangeOwner(temp_relid, window->template_owner, true, AccessExclusiveLock);
		CommandCounterIncrement();
	}
	GetUserIdAndSecContext(&window->save_userid, &window->save_sec_context);
	SetUserIdAndSecContext(window->template_owner,
						   window->save_sec_context | SECURITY_LOCAL_USERID_CHANGE |
						   SECURITY_RESTRICTED_OPERATION);
	window->save_nestlevel = NewGUCNestLevel();
	RestrictSearchPath();
}

void
close_owner_window(const OwnerWindow *window, Oid temp_relid)
{
	AtEOXact_GUC(false, window->save_nestlevel);
	SetUserIdAndSecContext(window->save_userid, window->save_sec_context);
	if (window->template_owner == window->table_owner)
		return;
	if (relation_owner(temp_relid) != window->template_owner)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("halvet: the owner of session table \"%s\" was changed while it took over its template's rules",
						get_rel_name(temp_relid))));
	ATExecChangeOwner(temp_relid, window->table_owner, true, AccessExclusiveLock);
	CommandCounterIncrement();
}

struct FollowContext
{
	const char *table;
	const char *template_schema;
	const char *template_name;
	const char *as_owner;		/* the template's owner, while working as it */
};

void
follow_error_context(void *arg)
{
	FollowContext *context = (FollowContext *) arg;

	if (context->as_owner != nullptr)
		errcontext("halvet: bringing session table \"%s\" in line with template %s.%s, as the template's owner %s",
				   context->table, context->template_schema, context->template_name,
				   context->as_owner);
	else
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

/* Make one rule of the template on the session table. */
void
add_rule(Oid template_relid, Oid temp_relid, const char *table, const Rule *rule,
		 StringInfo sql)
{
	switch (rule->kind)
	{
		case 'c':
			add_check(template_relid, temp_relid, rule);
			break;
		case 'k':
		case 'i':
			add_index(template_relid, temp_relid, rule);
			break;
		default:
			add_statement(sql, table, rule);
			run_rule_statement(sql);
			break;
	}
}

/*
 * Drop what the template no longer has, then add what it has gained; the
 * drops come first so that a rule changed under its name is made anew.
 * Rules that run the template owner's code are made last, as that owner.
 * Texts are printed and read back under a safe search_path, so that every
 * name in them is qualified as it must be.
 */
void
apply_rules(Oid template_relid, Oid temp_relid)
{
	int			nestlevel = NewGUCNestLevel();
	RuleList	wanted;
	RuleList	have;
	const char *table;
	FollowContext context = {get_rel_name(temp_relid),
		get_namespace_name(get_rel_namespace(template_relid)),
	get_rel_name(template_relid), nullptr};
	ErrorContextCallback callback;
	StringInfoData sql;
	bool		owner_code = false;

	RestrictSearchPath();
	read_rules(template_relid, &wanted);
	read_rules(temp_relid, &have);
	table = quote_identifier(context.table);
	callback.callback = follow_error_context;
	callback.arg = &context;
	callback.previous = error_context_stack;
	error_context_stack = &callback;
	initStringInfo(&sql);
	for (int i = 0; i < have.count; i++)
	{
		if (has_rule(&wanted, &have.rules[i]))
			continue;
		drop_statement(&sql, table, &have.rules[i]);
		run_rule_statement(&sql);
	}
	for (char kind : add_order)
	{
		for (int i = 0; i < wanted.count; i++)
		{
			const Rule *rule = &wanted.rules[i];

			if (rule->kind != kind || has_rule(&have, rule))
				continue;
			if (rule->runs_code)
				owner_code = true;
			else
				add_rule(template_relid, temp_relid, table, rule, &sql);
		}
	}
	if (owner_code)
	{
		OwnerWindow window;

		open_owner_window(&window, template_relid, temp_relid);
		/* Named when it is not the table's own owner, whose rights are the session's. */
		if (window.template_owner != window.table_owner)
			context.as_owner = GetUserNameFromId(window.template_owner, false);
		for (char kind : add_order)
		{
			for (int i = 0; i < wanted.count; i++)
			{
				const Rule *rule = &wanted.rules[i];

				if (rule->kind == kind && rule->runs_code && !has_rule(&have, rule))
					add_rule(template_relid, temp_relid, table, rule, &sql);
			}
		}
		context.as_owner = nullptr;
		close_owner_window(&window, temp_relid);
	}
	error_context_stack = callback.previous;
	AtEOXact_GUC(true, nestlevel);
}

/*
 * The statements run as the table's owner (another role of the session may
 * be current), as the module's own work, so that they pass its hooks.
 * When following, a failure resets the plans.
 */
void
bring_in_line(Oid template_relid, Oid temp_relid, bool following)
{
	int			saved_work;
	Oid			save_userid;
	int			save_sec_context;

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
		if (following)
		{
			/*
			 * The failed work is rolled back and invalidates nothing: a plan
			 * made while the table's rules were pending would run on as it
			 * is, so plans are made again and meet the failure.
			 */
			ResetPlanCache();
		}
		PG_RE_THROW();
	}
	PG_END_TRY();
	end_work(saved_work);
	SetUserIdAndSecContext(save_userid, save_sec_context);
	release_sequence_dependencies(temp_relid);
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

/*
 * A table whose note has no stamp was adopted as it was found; it is
 * stamped now, and follows the template's changes from here on.
 *
 * When the table's rows break a new rule, the statement fails with the
 * server's error, and so does every later statement through the template;
 * cached plans through the template are planned again, and meet the error
 * at their analysis.
 */
void
follow_template_rules(Oid template_relid, Oid temp_relid)
{
	uint64		stamp = template_rules_stamp(template_relid);
	uint64		noted = noted_rules_stamp(temp_relid);

	if (noted == stamp)
		return;
	if (noted != 0)
	{
		bring_in_line(template_relid, temp_relid, true);
		elog(DEBUG1, "halvet: session table %u follows the rules of template %u",
			 temp_relid, template_relid);
	}
	note_rules_stamp(temp_relid, stamp);
}

/*
 * A table just made with LIKE ... EXCLUDING INDEXES gets the template's
 * indexes and keys the way following gives them: an index that evaluates
 * the template owner's code is built as that owner, even over no row (the
 * server may evaluate a call of constants while it checks the definition).
 */
void
give_template_rules(Oid template_relid, Oid temp_relid)
{
	uint64		stamp = template_rules_stamp(template_relid);

	bring_in_line(template_relid, temp_relid, false);
	note_rules_stamp(temp_relid, stamp);
}

void
as_template_owner(Oid template_relid, Oid temp_relid, void (*work) (void *arg), void *arg)
{
	OwnerWindow window;

	open_owner_window(&window, template_relid, temp_relid);
	work(arg);
	close_owner_window(&window, temp_relid);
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
