/*
 * halvet.cpp
 *		Module entry: the magic block, the settings, the two query hooks and
 *		the executor-start check of cached plans.
 *
 * Each ordinary statement passes the module twice, after parse analysis and
 * at planning.  Both hooks bring the template cache up to date and reroute
 * template references to the session's temporary tables, then hand the
 * statement on to whatever hook was installed before.
 */
#include "halvet.h"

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

bool		halvet_enabled = true;
char	   *halvet_schema = NULL;

/* True while a hook does its work: the module's own SPI statements pass. */
static bool in_hook = false;

static post_parse_analyze_hook_type prev_post_parse_analyze_hook = NULL;
static planner_hook_type prev_planner_hook = NULL;
static ExecutorStart_hook_type prev_ExecutorStart = NULL;

static void halvet_post_parse_analyze(ParseState *pstate, Query *query,
									  JumbleState *jstate);
static PlannedStmt *halvet_planner(Query *parse, const char *query_string,
								   int cursorOptions, ParamListInfo boundParams);
static void halvet_executor_start(QueryDesc *queryDesc, int eflags);
static void halvet_work(Query *query);

void
_PG_init(void)
{
	/* Loaded at server start the module stays inert. */
	if (process_shared_preload_libraries_in_progress)
		return;

	DefineCustomBoolVariable("halvet.enabled",
							 "Enable HV Global Temporary Tables hook",
							 "When disabled, template tables are accessed directly (no temp creation).",
							 &halvet_enabled,
							 true,
							 PGC_USERSET,
							 0,
							 NULL, NULL, NULL);

	DefineCustomStringVariable("halvet.schema",
							   "Current firm schema for GTT templates",
							   "Set this when switching firms. The hook will reload templates from this schema.",
							   &halvet_schema,
							   "",
							   PGC_USERSET,
							   0,
							   NULL, NULL, NULL);

	prev_post_parse_analyze_hook = post_parse_analyze_hook;
	post_parse_analyze_hook = halvet_post_parse_analyze;
	prev_planner_hook = planner_hook;
	planner_hook = halvet_planner;
	prev_ExecutorStart = ExecutorStart_hook;
	ExecutorStart_hook = halvet_executor_start;

	/* Cached column checks must be redone when a template changes. */
	CacheRegisterRelcacheCallback(halvet_relcache_callback, (Datum) 0);
	RegisterSubXactCallback(halvet_subxact_callback, NULL);
	RegisterXactCallback(halvet_xact_callback, NULL);
}

/*
 * The work both hooks do on an accepted statement.  The guard is cleared on
 * every exit; an error leaves as it came.
 */
static void
halvet_work(Query *query)
{
	in_hook = true;
	PG_TRY();
	{
		halvet_prepare(query);
		if (template_cache != NULL)
			halvet_reroute_query(query);
	}
	PG_FINALLY();
	{
		in_hook = false;
	}
	PG_END_TRY();
}

static void
halvet_post_parse_analyze(ParseState *pstate, Query *query, JumbleState *jstate)
{
	if (halvet_enabled &&
		query != NULL &&
		query->commandType != CMD_UTILITY &&
		IsTransactionState() &&
		!in_hook)
		halvet_work(query);

	if (prev_post_parse_analyze_hook)
		prev_post_parse_analyze_hook(pstate, query, jstate);
}

static PlannedStmt *
halvet_planner(Query *parse, const char *query_string, int cursorOptions,
			   ParamListInfo boundParams)
{
	if (halvet_enabled &&
		!in_hook &&
		IsTransactionState() &&
		parse != NULL &&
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
static void
halvet_executor_start(QueryDesc *queryDesc, int eflags)
{
	if (halvet_recheck_pending && halvet_enabled && !in_hook &&
		template_cache != NULL && IsTransactionState())
		halvet_recheck_plan(queryDesc->plannedstmt->rtable);

	if (prev_ExecutorStart)
		prev_ExecutorStart(queryDesc, eflags);
	else
		standard_ExecutorStart(queryDesc, eflags);
}
