/*
 * reroute.h
 *		Pointing a statement's template references at the session's temp
 *		tables, and checking cached plans before they run.
 */
#ifndef HALVET_REROUTE_H
#define HALVET_REROUTE_H

#include "settings.h"

extern "C"
{
#include "nodes/plannodes.h"
}

namespace halvet
{

struct TemplateCacheEntry;

/* Where in the server's handling of a statement rerouting runs. */
enum class Pass : uint8
{
	AfterAnalysis,				/* the rewriter has yet to apply rules */
	AfterLockingAnalysis,		/* the same, right after the analysis that
								 * locked the relations, under the current
								 * resource owner */
	AtPlanning,					/* the rewriter is done */
};

extern void halvet_reroute_query(Query *query, Pass pass);
extern bool halvet_query_walker(Node *node, void *context);
extern void halvet_reroute_rtable(Query *query, Pass pass);
extern int	set_dependencies_aside(Query *query, RangeTblEntry **aside, int room);
extern void keep_dependencies(PlannedStmt *plan, RangeTblEntry **aside, int count);
extern Oid	halvet_session_table(TemplateCacheEntry *entry, bool create);
pg_noreturn extern void halvet_refuse_write(const TemplateCacheEntry *entry);

}								/* namespace halvet */

#endif							/* HALVET_REROUTE_H */
