/*
 * utility.cpp
 *		The utility-command hook: commands that work on a table's rows
 *		(TRUNCATE, COPY, VACUUM and ANALYZE, LOCK TABLE) are pointed at the
 *		session's table when they name a template; definitions that the
 *		server stores (views, rules, SQL-standard function bodies) keep
 *		naming the template, never a session's table; materialized views
 *		refuse templates.
 *
 * Foreign keys that involve templates are checked before CREATE TABLE and
 * ALTER TABLE run (keys.cpp), and the ON COMMIT action of each temporary
 * table the session makes is noted after its creation (temp_table.cpp).
 *
 * The hook is a thin dispatcher: may_concern_templates says, from the node
 * tag alone, whether a command needs a look (everything else passes
 * straight through), and route_statement hands it to the function for its
 * kind.  Every other utility command that names a template (ALTER, DROP,
 * GRANT, CREATE INDEX, COMMENT, ...) acts on the template itself: that is
 * how templates are managed.
 */
#include "utility.h"

#include "cache.h"
#include "extension_life.h"
#include "firm_change.h"
#include "follow.h"
#include "global_ddl.h"
#include "horizon.h"
#include "kept.h"
#include "keys.h"
#include "matview.h"
#include "plans.h"
#include "prepare.h"
#include "privileges.h"
#include "registry.h"
#include "reroute.h"
#include "statistics.h"
#include "temp_table.h"
#include "template_ddl.h"

extern "C"
{
#include "access/relation.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "commands/defrem.h"
#include "commands/prepare.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "rewrite/rewriteHandler.h"
#include "storage/lmgr.h"
#include "tcop/utility.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
}

namespace halvet
{

namespace
{

ProcessUtility_hook_type prev_ProcessUtility = nullptr;

/*
 * The text of the CREATE VIEW being run: the view's query, analysed from
 * it, is stored as written, naming the templates.
 */
const char *view_source = nullptr;

/* What the hook does with a statement after looking at it. */
enum class Route : uint8
{
	Pass,						/* run it as it is (perhaps rewritten) */
	Skip,						/* nothing is left to do */
	DefineView,					/* run it with the view's query kept as written */
	Matview,					/* run it refusing templates */
};

bool
is_matview_definition(const Node *stmt)
{
	return stmt != nullptr && IsA(stmt, CreateTableAsStmt) &&
		((const CreateTableAsStmt *) stmt)->objtype == OBJECT_MATVIEW;
}

/* EXPLAIN ANALYZE of CREATE MATERIALIZED VIEW creates it too. */
bool
explains_matview_definition(const ExplainStmt *stmt)
{
	const Query *query = (const Query *) stmt->query;

	return query != nullptr && IsA(query, Query) &&
		query->commandType == CMD_UTILITY &&
		is_matview_definition(query->utilityStmt);
}

/* Only these commands can concern the session's tables. */
bool
may_concern_templates(const Node *stmt)
{
	switch (nodeTag(stmt))
	{
		case T_ExplainStmt:
			return explains_matview_definition((const ExplainStmt *) stmt);
		case T_TruncateStmt:
		case T_CopyStmt:
		case T_VacuumStmt:
		case T_LockStmt:
		case T_ViewStmt:
		case T_RuleStmt:
		case T_RefreshMatViewStmt:
			return true;
		case T_CreateFunctionStmt:
			return ((const CreateFunctionStmt *) stmt)->sql_body != nullptr;
		case T_CreateTableAsStmt:
			return is_matview_definition(stmt);
		default:
			return false;
	}
}

/*
 * The template a command names, or nullptr.  The name is resolved without a
 * lock, as the command resolves it again itself; a template is then held as
 * a read holds it, so it cannot be dropped under the command.
 */
TemplateCacheEntry *
template_named(const RangeVar *rv)
{
	Oid			relid = RangeVarGetRelid(rv, NoLock, true);
	TemplateCacheEntry *entry;

	if (relid == InvalidOid)
		return nullptr;
	entry = template_entry(relid);
	if (entry != nullptr)
		LockRelationOid(relid, AccessShareLock);
	return entry;
}

/* The command's name for the session's table: pg_temp and its own name. */
RangeVar *
session_name(const RangeVar *rv, Oid temp_relid)
{
	RangeVar   *result = (RangeVar *) copyObject(rv);

	result->catalogname = nullptr;
	result->schemaname = pstrdup("pg_temp");
	result->relname = get_rel_name(temp_relid);
	return result;
}

/*
 * A TRUNCATE's or LOCK's list of tables with each template replaced by the
 * session's table, and a template without one left out.  *changed tells
 * whether the list named a template at all.
 */
List *
session_relations(List *given, bool *changed)
{
	List	   *relations = NIL;

	*changed = false;
	foreach_node(RangeVar, rv, given)
	{
		TemplateCacheEntry *entry = template_named(rv);
		Oid			temp_relid;

		if (entry == nullptr)
		{
			relations = lappend(relations, rv);
			continue;
		}
		*changed = true;
		temp_relid = halvet_session_table(entry, false);
		if (temp_relid != InvalidOid)
			relations = lappend(relations, session_name(rv, temp_relid));
	}
	return relations;
}

/*
 * TRUNCATE: each template with a session table becomes that table, one
 * without is left out (there is nothing to empty), other tables stay.  No
 * lock stronger than a read's is taken on a template.
 */
Route
route_truncate(TruncateStmt *stmt)
{
	bool		changed;
	List	   *relations = session_relations(stmt->relations, &changed);

	if (!changed)
		return Route::Pass;
	if (relations == NIL)
		return Route::Skip;
	stmt->relations = relations;
	return Route::Pass;
}

/* SELECT the COPY's columns FROM ONLY the template, as COPY TO reads. */
Node *
copy_to_query(const CopyStmt *stmt, const TemplateCacheEntry *entry)
{
	SelectStmt *select = makeNode(SelectStmt);
	RangeVar   *from;

	if (stmt->attlist == NIL)
	{
		ColumnRef  *star = makeNode(ColumnRef);
		ResTarget  *target = makeNode(ResTarget);

		star->fields = list_make1(makeNode(A_Star));
		star->location = -1;
		target->val = (Node *) star;
		target->location = -1;
		select->targetList = list_make1(target);
	}
	foreach_node(String, column, stmt->attlist)
	{
		ColumnRef  *ref = makeNode(ColumnRef);
		ResTarget  *target = makeNode(ResTarget);

		ref->fields = list_make1(column);
		ref->location = -1;
		target->val = (Node *) ref;
		target->location = -1;
		select->targetList = lappend(select->targetList, target);
	}
	from = makeRangeVar(get_namespace_name(get_rel_namespace(entry->template_relid)),
						get_rel_name(entry->template_relid), -1);
	from->inh = false;
	select->fromClause = list_make1(from);
	return (Node *) select;
}

/*
 * COPY TO becomes COPY (SELECT ...) TO, whose query the other two hooks
 * reroute like any statement.  COPY FROM loads the session's table, made on
 * first use; without one it fails rather than load the template.
 */
Route
route_copy(CopyStmt *stmt)
{
	TemplateCacheEntry *entry;
	Oid			temp_relid;

	if (stmt->relation == nullptr)
		return Route::Pass;
	entry = template_named(stmt->relation);
	if (entry == nullptr)
		return Route::Pass;
	if (!stmt->is_from)
	{
		stmt->query = copy_to_query(stmt, entry);
		stmt->relation = nullptr;
		stmt->attlist = NIL;
		return Route::Pass;
	}
	temp_relid = halvet_session_table(entry, true);
	if (temp_relid == InvalidOid)
		halvet_refuse_write(entry);
	stmt->relation = session_name(stmt->relation, temp_relid);
	return Route::Pass;
}

/*
 * The template and session table of an ANALYZE of one template, which runs
 * as the template's owner (run_maintenance), or 0.
 */
Oid			analyzed_template = InvalidOid;
Oid			analyzed_table = InvalidOid;

/*
 * VACUUM and ANALYZE of a template work on the session's table; a template
 * without one is left out.  An empty list would mean every table, so a
 * command left with nothing is not run.
 */
Route
route_vacuum(VacuumStmt *stmt, bool top_level)
{
	List	   *rels = NIL;
	bool		changed = false;
	Oid			last_template = InvalidOid;
	Oid			last_table = InvalidOid;

	analyzed_template = analyzed_table = InvalidOid;

	foreach_node(VacuumRelation, vrel, stmt->rels)
	{
		TemplateCacheEntry *entry = vrel->relation ? template_named(vrel->relation) : nullptr;
		Oid			temp_relid;

		if (entry == nullptr)
		{
			rels = lappend(rels, vrel);
			continue;
		}
		changed = true;
		temp_relid = halvet_session_table(entry, false);
		if (temp_relid != InvalidOid)
		{
			VacuumRelation *copy = (VacuumRelation *) copyObject(vrel);

			copy->relation = session_name(vrel->relation, temp_relid);
			rels = lappend(rels, copy);
			last_template = entry->template_relid;
			last_table = temp_relid;
		}
	}
	if (!changed)
		return Route::Pass;
	if (!stmt->is_vacuumcmd && list_length(rels) == 1 && last_table != InvalidOid)
	{
		analyzed_template = last_template;
		analyzed_table = last_table;
	}
	if (rels == NIL)
	{
		/* Refuse what VACUUM itself would refuse. */
		if (stmt->is_vacuumcmd)
			PreventInTransactionBlock(top_level, "VACUUM");
		return Route::Skip;
	}
	stmt->rels = rels;
	return Route::Pass;
}

/*
 * LOCK TABLE of a template locks the session's table.  A template without
 * one is left out: no other session can reach a session's table, so there
 * is nothing to protect until the table exists.
 */
Route
route_lock(LockStmt *stmt, bool top_level)
{
	bool		changed;
	List	   *relations = session_relations(stmt->relations, &changed);

	if (!changed)
		return Route::Pass;
	if (relations == NIL)
	{
		/* Refuse what LOCK TABLE itself would refuse. */
		RequireTransactionBlock(top_level, "LOCK TABLE");
		return Route::Skip;
	}
	stmt->relations = relations;
	return Route::Pass;
}

/* Names a definition gives to its own WITH queries. */
bool
collect_cte_names(Node *node, void *context)
{
	if (node == nullptr)
		return false;
	if (IsA(node, CommonTableExpr))
	{
		List	  **names = (List **) context;

		*names = lappend(*names, ((CommonTableExpr *) node)->ctename);
	}
	if (IsA(node, ReturnStmt))
		return collect_cte_names(((ReturnStmt *) node)->returnval, context);
	return raw_expression_tree_walker(node, collect_cte_names, context);
}

/* The linked template whose session table this is, or nullptr. */
TemplateCacheEntry *
template_of_session_table(Oid relid)
{
	return first_linked_to(relid);
}

/*
 * An unqualified name that finds the session's table (the temporary schema
 * is searched first) means, in a stored definition, the template: it is
 * qualified with the template's schema.  Names of the definition's own WITH
 * queries are left alone.
 */
bool
qualify_session_names(Node *node, void *context)
{
	List	   *cte_names = (List *) context;

	if (node == nullptr)
		return false;
	if (IsA(node, RangeVar))
	{
		RangeVar   *rv = (RangeVar *) node;
		Oid			relid;
		TemplateCacheEntry *entry;

		if (rv->schemaname != nullptr)
			return false;
		foreach_ptr(char, name, cte_names)
		{
			if (strcmp(name, rv->relname) == 0)
				return false;
		}
		relid = RangeVarGetRelid(rv, NoLock, true);
		if (relid == InvalidOid || !isTempNamespace(get_rel_namespace(relid)))
			return false;
		entry = template_of_session_table(relid);
		if (entry == nullptr)
			return false;
		rv->schemaname = get_namespace_name(get_rel_namespace(entry->template_relid));
		rv->relname = get_rel_name(entry->template_relid);
		return false;
	}
	if (IsA(node, ReturnStmt))
		return qualify_session_names(((ReturnStmt *) node)->returnval, context);
	return raw_expression_tree_walker(node, qualify_session_names, context);
}

void
qualify_definition(Node *body)
{
	List	   *cte_names = NIL;

	(void) collect_cte_names(body, &cte_names);
	(void) qualify_session_names(body, cte_names);
}

/*
 * The raw-tree walker knows the statements that read or write tables and
 * raises on any other.  A rule's action may be NOTIFY, and a function body
 * may hold any statement (the server refuses most of them after this hook,
 * with its own message), so only those statements are qualified.
 */
bool
names_tables(const Node *stmt)
{
	switch (nodeTag(stmt))
	{
		case T_SelectStmt:
		case T_InsertStmt:
		case T_UpdateStmt:
		case T_DeleteStmt:
		case T_MergeStmt:
		case T_ReturnStmt:
			return true;
		default:
			return false;
	}
}

/* A statement, or a list (of lists) of them: a rule's actions, a body. */
void
qualify_statements(Node *body)
{
	if (body == nullptr)
		return;
	if (IsA(body, List))
	{
		foreach_ptr(Node, stmt, (List *) body)
			qualify_statements(stmt);
		return;
	}
	if (names_tables(body))
		qualify_definition(body);
}

/*
 * Definitions store the template.  A rule's actions and a function body are
 * analysed without passing the module; a view's query passes the
 * post-parse-analysis hook, which leaves it as written while the view is
 * defined.
 */
Route
route_definition(Node *stmt)
{
	switch (nodeTag(stmt))
	{
		case T_ViewStmt:
			qualify_definition(((ViewStmt *) stmt)->query);
			return Route::DefineView;
		case T_RuleStmt:
			{
				RuleStmt   *rule = (RuleStmt *) stmt;

				qualify_definition(rule->whereClause);
				qualify_statements((Node *) rule->actions);
				return Route::Pass;
			}
		case T_CreateFunctionStmt:
			qualify_statements(((CreateFunctionStmt *) stmt)->sql_body);
			return Route::Pass;
		default:
			return Route::Pass;
	}
}

/*
 * The cheap test before any work: only an unlogged table can be a template,
 * so a command that names none passes without the cache being built.
 */
bool
names_unlogged(const RangeVar *rv)
{
	Oid			relid = rv != nullptr ? RangeVarGetRelid(rv, NoLock, true) : InvalidOid;

	return relid != InvalidOid && get_rel_persistence(relid) == RELPERSISTENCE_UNLOGGED;
}

bool
names_unlogged_in(List *rangevars)
{
	foreach_node(RangeVar, rv, rangevars)
	{
		if (names_unlogged(rv))
			return true;
	}
	return false;
}

bool
vacuum_names_unlogged(const VacuumStmt *stmt)
{
	foreach_node(VacuumRelation, vrel, stmt->rels)
	{
		if (names_unlogged(vrel->relation))
			return true;
	}
	return false;
}

/*
 * Look at a command that may concern templates and rewrite the copy the
 * caller made of it.  Runs as the module's work.
 */
Route
route_statement(Node *stmt, ProcessUtilityContext context)
{
	switch (nodeTag(stmt))
	{
		case T_TruncateStmt:
			if (!names_unlogged_in(((TruncateStmt *) stmt)->relations))
				return Route::Pass;
			halvet_prepare(nullptr);
			return route_truncate((TruncateStmt *) stmt);
		case T_CopyStmt:
			if (!names_unlogged(((CopyStmt *) stmt)->relation))
				return Route::Pass;
			halvet_prepare(nullptr);
			return route_copy((CopyStmt *) stmt);
		case T_VacuumStmt:
			if (!vacuum_names_unlogged((VacuumStmt *) stmt))
				return Route::Pass;
			halvet_prepare(nullptr);
			return route_vacuum((VacuumStmt *) stmt, context == PROCESS_UTILITY_TOPLEVEL);
		case T_LockStmt:
			if (!names_unlogged_in(((LockStmt *) stmt)->relations))
				return Route::Pass;
			halvet_prepare(nullptr);
			return route_lock((LockStmt *) stmt, context == PROCESS_UTILITY_TOPLEVEL);
		case T_CreateTableAsStmt:
		case T_RefreshMatViewStmt:
		case T_ExplainStmt:
			halvet_prepare(nullptr);
			return Route::Matview;
		default:
			/* Without a cache the session has no tables to mistake. */
			if (!cache_exists())
				return nodeTag(stmt) == T_ViewStmt ? Route::DefineView : Route::Pass;
			return route_definition(stmt);
	}
}

void
chain_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
			  ProcessUtilityContext context, ParamListInfo params,
			  QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	if (prev_ProcessUtility)
		prev_ProcessUtility(pstmt, queryString, readOnlyTree, context, params,
							queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params,
								queryEnv, dest, qc);
}

void
run_chained(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
			ProcessUtilityContext context, ParamListInfo params,
			QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	/*
	 * What the command runs (event triggers, say) nests one level deeper;
	 * as for the executor, only under the module's own work is that counted.
	 */
	if (work_depth == 0)
	{
		chain_utility(pstmt, queryString, readOnlyTree, context, params,
					  queryEnv, dest, qc);
		return;
	}
	nesting_level++;
	PG_TRY();
	{
		chain_utility(pstmt, queryString, readOnlyTree, context, params,
					  queryEnv, dest, qc);
	}
	PG_FINALLY();
	{
		nesting_level--;
	}
	PG_END_TRY();
}

/* The temporary table a CREATE statement makes, if it makes one. */
const RangeVar *
created_temp_table(const Node *stmt, OnCommitAction *oncommit)
{
	const RangeVar *rel = nullptr;

	if (IsA(stmt, CreateStmt))
	{
		*oncommit = ((const CreateStmt *) stmt)->oncommit;
		rel = ((const CreateStmt *) stmt)->relation;
	}
	else if (IsA(stmt, CreateTableAsStmt) &&
			 ((const CreateTableAsStmt *) stmt)->objtype == OBJECT_TABLE)
	{
		*oncommit = ((const CreateTableAsStmt *) stmt)->into->onCommit;
		rel = ((const CreateTableAsStmt *) stmt)->into->rel;
	}
	if (rel == nullptr)
		return nullptr;
	if (rel->relpersistence == RELPERSISTENCE_TEMP ||
		(rel->schemaname != nullptr && strcmp(rel->schemaname, "pg_temp") == 0))
		return rel;
	return nullptr;
}

/*
 * CREATE GLOBAL TEMPORARY TABLE made into the template's CREATE UNLOGGED
 * TABLE, run, and the template registered in the same transaction.
 */
void
run_global_create(PlannedStmt *pstmt, const char *queryString,
				  ProcessUtilityContext context, ParamListInfo params,
				  QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	GlobalCreate create;

	/* The statement may be cached: work on a copy of it. */
	pstmt = (PlannedStmt *) copyObject(pstmt);
	prepare_global_create((CreateStmt *) pstmt->utilityStmt, &create);
	note_template_in_making(get_namespace_oid(create.schema, false), create.name,
							strcmp(create.on_commit, "PRESERVE") == 0);
	PG_TRY();
	{
		run_chained(pstmt, queryString, false, context, params, queryEnv, dest, qc);
	}
	PG_FINALLY();
	{
		forget_template_in_making();
	}
	PG_END_TRY();
	register_global_create(&create);
}

/*
 * EXECUTE may be the transaction's first statement to name a table of a
 * registry read afresh in each transaction: read it before the prepared
 * plan is taken, so that a change it finds makes that plan anew.
 */
void
read_registries_of_prepared(const ExecuteStmt *stmt)
{
	PreparedStatement *prepared = FetchPreparedStatement(stmt->name, false);

	if (prepared == nullptr)
		return;
	foreach_oid(relid, prepared->plansource->relationOids)
		(void) read_registry_of(relid);
}

/* Look at the statement as the module's work, ended again on every exit. */
Route
route_guarded(Node *stmt, ProcessUtilityContext context)
{
	Route		route = Route::Pass;

	int			saved = begin_work();

	PG_TRY();
	{
		route = route_statement(stmt, context);
	}
	PG_FINALLY();
	{
		end_work(saved);
	}
	PG_END_TRY();
	return route;
}

/* Run CREATE VIEW with its query kept as written. */
void
run_defining_view(PlannedStmt *pstmt, const char *queryString,
				  ProcessUtilityContext context, ParamListInfo params,
				  QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	const char *save = view_source;

	view_source = queryString;
	PG_TRY();
	{
		run_chained(pstmt, queryString, false, context, params, queryEnv, dest, qc);
	}
	PG_FINALLY();
	{
		view_source = save;
	}
	PG_END_TRY();
}

/* Does a VACUUM command analyze?  ANALYZE does, VACUUM (ANALYZE) too. */
bool
vacuum_analyzes(const VacuumStmt *stmt)
{
	if (!stmt->is_vacuumcmd)
		return true;
	foreach_node(DefElem, opt, stmt->options)
	{
		if (strcmp(opt->defname, "analyze") == 0)
			return defGetBoolean(opt);
	}
	return false;
}

struct ChainedCall
{
	PlannedStmt *pstmt;
	const char *queryString;
	bool		readOnlyTree;
	ProcessUtilityContext context;
	ParamListInfo params;
	QueryEnvironment *queryEnv;
	DestReceiver *dest;
	QueryCompletion *qc;
};

void
run_chained_call(void *arg)
{
	ChainedCall *call = (ChainedCall *) arg;

	run_chained(call->pstmt, call->queryString, call->readOnlyTree, call->context,
				call->params, call->queryEnv, call->dest, call->qc);
}

/*
 * Run VACUUM or ANALYZE; what it wrote of session tables' statistics is
 * taken into the session when it ends, and at the commit of each
 * transaction of its own (VACUUM, ANALYZE of several tables or of the
 * database), so that none of it is ever committed.  PostgreSQL analyzes a
 * table as its owner; the ANALYZE of one template, which runs in the
 * statement's transaction, analyzes the session's table as the template's
 * owner (follow.cpp), whose index expressions it evaluates.
 */
void
run_maintenance(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
				ProcessUtilityContext context, ParamListInfo params,
				QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	bool		analyzes = vacuum_analyzes((VacuumStmt *) pstmt->utilityStmt);
	bool		saved = analyze_command_running;

	Oid			template_relid = analyzed_template;
	Oid			table_relid = analyzed_table;
	const VacuumStmt *stmt = (const VacuumStmt *) pstmt->utilityStmt;

	/* Only for the statement route_vacuum saw, still naming that table. */
	analyzed_template = analyzed_table = InvalidOid;
	if (table_relid != InvalidOid &&
		(stmt->is_vacuumcmd || list_length(stmt->rels) != 1 ||
		 linitial_node(VacuumRelation, stmt->rels)->relation == nullptr ||
		 RangeVarGetRelid(linitial_node(VacuumRelation, stmt->rels)->relation, NoLock,
						  true) != table_relid))
		table_relid = InvalidOid;
	maintenance_command_depth++;
	if (analyzes)
		analyze_command_running = true;
	PG_TRY();
	{
		ChainedCall call = {pstmt, queryString, readOnlyTree, context, params, queryEnv,
		dest, qc};

		if (table_relid != InvalidOid && IsTransactionState())
			as_template_owner(template_relid, table_relid, run_chained_call, &call);
		else
			run_chained_call(&call);
		if (analyzes)
			take_analyzed_statistics();
	}
	PG_FINALLY();
	{
		maintenance_command_depth--;
		analyze_command_running = saved;
	}
	PG_END_TRY();
}

/* Run a materialized-view command refusing templates in its queries. */
void
run_refusing(PlannedStmt *pstmt, const char *queryString,
			 ProcessUtilityContext context, ParamListInfo params,
			 QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	begin_refusing_templates();
	PG_TRY();
	{
		run_chained(pstmt, queryString, false, context, params, queryEnv, dest, qc);
	}
	PG_FINALLY();
	{
		end_refusing_templates();
	}
	PG_END_TRY();
}

}								/* namespace */

/*
 * The utility-command hook.  Like the other hooks it passes straight through
 * while the module's own statements run and while the module is off.
 */
void
halvet_process_utility(PlannedStmt *pstmt, const char *queryString,
					   bool readOnlyTree, ProcessUtilityContext context,
					   ParamListInfo params, QueryEnvironment *queryEnv,
					   DestReceiver *dest, QueryCompletion *qc)
{
	Route		route = Route::Pass;
	OnCommitAction oncommit = ONCOMMIT_NOOP;
	const RangeVar *created = created_temp_table(pstmt->utilityStmt, &oncommit);
	bool		existed = false;
	char	   *lost_guards = nullptr;

	/* A session table's structure may change by it. */
	note_session_ddl();
	session_upkeep();
	if (!running_own_sql() && IsTransactionState())
	{
		if (takes_global_create(pstmt, queryString))
		{
			run_global_create(pstmt, queryString, context, params, queryEnv, dest, qc);
			settle_firm_change(context == PROCESS_UTILITY_TOPLEVEL);
			return;
		}
		if (context != PROCESS_UTILITY_SUBCOMMAND)
			warn_global_not_taken(pstmt, queryString);
		refuse_role_global_ddl(pstmt->utilityStmt);
	}

	/* CREATE ... IF NOT EXISTS on a table that exists makes nothing. */
	if (created != nullptr)
		existed = find_session_table(created->relname) != InvalidOid;
	if (halvet_enabled && !running_own_sql() && IsTransactionState())
		check_key_definition(pstmt->utilityStmt);

	/*
	 * Other sessions' rows are at stake, not this session's: the check
	 * holds whether or not the module reroutes here.
	 */
	if (!running_own_sql() && IsTransactionState())
		check_template_ddl(pstmt->utilityStmt);
	if (!halvet_enabled && !running_own_sql() && IsTransactionState())
		refuse_unguarded_command(pstmt->utilityStmt);

	if (halvet_enabled && !running_own_sql() && IsTransactionState() &&
		IsA(pstmt->utilityStmt, ExecuteStmt) && any_registry_needs_reading())
		read_registries_of_prepared((const ExecuteStmt *) pstmt->utilityStmt);

	if (halvet_enabled && !running_own_sql() && IsTransactionState() &&
		may_concern_templates(pstmt->utilityStmt))
	{
		/* The statement may be cached: work on a copy of it. */
		pstmt = (PlannedStmt *) copyObject(pstmt);
		readOnlyTree = false;
		route = route_guarded(pstmt->utilityStmt, context);
	}

	/* The session's tables answer to their templates' privileges. */
	if (route == Route::Pass && !running_own_sql() && IsTransactionState())
	{
		if (IsA(pstmt->utilityStmt, TruncateStmt))
			check_session_table_command(((TruncateStmt *) pstmt->utilityStmt)->relations,
										ACL_TRUNCATE);
		else if (IsA(pstmt->utilityStmt, LockStmt))
			check_session_table_command(((LockStmt *) pstmt->utilityStmt)->relations,
										lock_privileges(((LockStmt *) pstmt->utilityStmt)->mode));
	}

	/* The guards go with the extension: read them while they are there. */
	if (!running_own_sql() && IsTransactionState() && drops_halvet(pstmt->utilityStmt))
		lost_guards = guarded_templates();

	switch (route)
	{
		case Route::Skip:
			break;
		case Route::Pass:
			if (IsA(pstmt->utilityStmt, VacuumStmt))
				run_maintenance(pstmt, queryString, readOnlyTree, context, params,
								queryEnv, dest, qc);
			else
				run_chained(pstmt, queryString, readOnlyTree, context, params,
							queryEnv, dest, qc);
			if (IsA(pstmt->utilityStmt, TruncateStmt))
				statistics_after_truncate();
			break;
		case Route::DefineView:
			run_defining_view(pstmt, queryString, context, params, queryEnv, dest, qc);
			break;
		case Route::Matview:
			run_refusing(pstmt, queryString, context, params, queryEnv, dest, qc);
			break;
	}

	report_lost_guards(lost_guards);

	if (created != nullptr && !existed)
	{
		Oid			relid = find_session_table(created->relname);

		if (relid != InvalidOid)
			note_temp_table(relid, oncommit == ONCOMMIT_DELETE_ROWS, InvalidOid);
	}

	if (IsA(pstmt->utilityStmt, DiscardStmt) &&
		((DiscardStmt *) pstmt->utilityStmt)->target == DISCARD_ALL)
	{
		forget_session();
		forget_session_statistics();
	}
	/* DISCARD TEMP dropped the tables kept for firms' next visits. */
	if (IsA(pstmt->utilityStmt, DiscardStmt) &&
		((DiscardStmt *) pstmt->utilityStmt)->target == DISCARD_TEMP)
		forget_kept_tables();

	/*
	 * SET, RESET, CALL, DO and the like may have changed halvet.schema:
	 * switch before the next statement is parsed.  A transaction command
	 * is left alone, its transaction about to end.
	 */
	if (!IsA(pstmt->utilityStmt, TransactionStmt))
		settle_firm_change(context == PROCESS_UTILITY_TOPLEVEL);
}

void
install_utility_hook()
{
	prev_ProcessUtility = ProcessUtility_hook;
	ProcessUtility_hook = halvet_process_utility;
}

/* Is this the analysis of the query of the CREATE VIEW being run? */
bool
defining_view(const ParseState *pstate)
{
	return view_source != nullptr && pstate != nullptr &&
		pstate->p_sourcetext == view_source;
}

}								/* namespace halvet */
