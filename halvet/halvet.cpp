/*
 * halvet.cpp
 *		Module entry: the magic block, the settings, and the thin hooks that
 *		hand each statement to the module and chain to whatever was installed
 *		before.
 *
 * Each ordinary statement passes the module twice, after parse analysis and
 * at planning.  Both hooks bring the template cache up to date and reroute
 * template references to the session's temporary tables, then hand the
 * statement on.  Plans taken from the plan cache pass neither; the
 * executor-start hook checks those that may have gone stale.
 */
#include "halvet.h"

#include "cache.h"
#include "firm_switch.h"
#include "registry.h"
#include "reroute.h"

extern "C"
{
#include "fmgr.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "optimizer/planner.h"
#include "parser/analyze.h"
#include "utils/guc.h"
#include "utils/inval.h"

PG_MODULE_MAGIC_EXT(.name = "halvet", .version = "1.0"
#ifdef USE_ASSERT_CHECKING
					"+cassert"
#else
					"+release"
#endif
					".pg" PG_VERSION);

PGDLLEXPORT void _PG_init(void);
}

namespace halvet
{

bool		halvet_enabled = true;
char	   *halvet_schema = nullptr;
bool		module_active = false;
bool		statement_seen = false;

namespace
{

/* True while a hook does its work: the module's own SPI statements pass. */
bool		in_hook = false;

post_parse_analyze_hook_type prev_post_parse_analyze_hook = nullptr;
planner_hook_type prev_planner_hook = nullptr;
ExecutorStart_hook_type prev_ExecutorStart = nullptr;

/*
 * The work both hooks do on an accepted statement.  The guard is cleared on
 * every exit; an error leaves as it came.
 */
void
halvet_work(Query *query)
{
	in_hook = true;
	PG_TRY();
	{
		halvet_prepare(query);
		if (cache_exists())
			halvet_reroute_query(query);
	}
	PG_FINALLY();
	{
		in_hook = false;
	}
	PG_END_TRY();
}

void
halvet_post_parse_analyze(ParseState *pstate, Query *query, JumbleState *jstate)
{
	statement_seen = true;
	if (halvet_enabled &&
		query != nullptr &&
		query->commandType != CMD_UTILITY &&
		IsTransactionState() &&
		!in_hook)
		halvet_work(query);

	if (prev_post_parse_analyze_hook)
		prev_post_parse_analyze_hook(pstate, query, jstate);
}

PlannedStmt *
halvet_planner(Query *parse, const char *query_string, int cursorOptions,
			   ParamListInfo boundParams)
{
	statement_seen = true;
	if (halvet_enabled &&
		!in_hook &&
		IsTransactionState() &&
		parse != nullptr &&
		parse->commandType != CMD_UTILITY)
		halvet_work(parse);

	if (prev_planner_hook)
		return prev_planner_hook(parse, query_string, cursorOptions, boundParams);
	return standard_planner(parse, query_string, cursorOptions, boundParams);
}

/*
 * Cached plans run without passing the other two hooks.  Only after an
 * invalidation has touched a template or a temp table does a plan about to
 * run have its temp tables compared with their templates.
 */
void
halvet_executor_start(QueryDesc *queryDesc, int eflags)
{
	if (recheck_pending() && halvet_enabled && !in_hook &&
		cache_exists() && IsTransactionState())
		halvet_recheck_plan(queryDesc->plannedstmt->rtable);

	if (prev_ExecutorStart)
		prev_ExecutorStart(queryDesc, eflags);
	else
		standard_ExecutorStart(queryDesc, eflags);
}

}								/* namespace */

}								/* namespace halvet */

using namespace halvet;

/*
 * halvet works per session: it is loaded by session_preload_libraries or
 * LOAD into the backends that use it.  Loaded at server start through
 * shared_preload_libraries it stays inert, defining nothing: the postmaster
 * has no sessions, and the module keeps no shared state for it to set up.
 */
void
_PG_init(void)
{
	if (process_shared_preload_libraries_in_progress)
		return;

	DefineCustomBoolVariable("halvet.enabled",
							 "Enable HV Global Temporary Tables hook",
							 "When disabled, template tables are accessed directly (no temp creation).",
							 &halvet_enabled,
							 true,
							 PGC_USERSET,
							 0,
							 nullptr, nullptr, nullptr);

	DefineCustomStringVariable("halvet.schema",
							   "Current firm schema for GTT templates",
							   "Set this when switching firms. The hook will reload templates from this schema.",
							   &halvet_schema,
							   "",
							   PGC_USERSET,
							   0,
							   nullptr, nullptr, nullptr);

	prev_post_parse_analyze_hook = post_parse_analyze_hook;
	post_parse_analyze_hook = halvet_post_parse_analyze;
	prev_planner_hook = planner_hook;
	planner_hook = halvet_planner;
	prev_ExecutorStart = ExecutorStart_hook;
	ExecutorStart_hook = halvet_executor_start;

	/* Column checks and links must be redone when a template or table changes. */
	CacheRegisterRelcacheCallback(halvet_relcache_callback, (Datum) 0);
	/* A table found no template may have been registered since. */
	CacheRegisterRelcacheCallback(halvet_registry_relcache_callback, (Datum) 0);
	RegisterSubXactCallback(halvet_subxact_callback, nullptr);
	RegisterXactCallback(halvet_xact_callback, nullptr);
	module_active = true;
}
