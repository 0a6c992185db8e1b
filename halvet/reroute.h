/*
 * reroute.h
 *		Pointing a statement's template references at the session's temp
 *		tables, and checking cached plans before they run.
 */
#ifndef HALVET_REROUTE_H
#define HALVET_REROUTE_H

#include "halvet.h"

namespace halvet
{

struct TemplateCacheEntry;

extern void halvet_reroute_query(Query *query);
extern bool halvet_query_walker(Node *node, void *context);
extern void halvet_reroute_rtable(Query *query);
extern void halvet_recheck_plan(const List *rtable);
extern Oid	halvet_session_table(TemplateCacheEntry *entry, bool create);
pg_noreturn extern void halvet_refuse_write(const TemplateCacheEntry *entry);

}								/* namespace halvet */

#endif							/* HALVET_REROUTE_H */
