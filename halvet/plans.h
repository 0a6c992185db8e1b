/*
 * plans.h
 *		Keeping plans off the templates' own tables: plans made again
 *		without inlining, and the check of every plan at executor start.
 */
#ifndef HALVET_PLANS_H
#define HALVET_PLANS_H

#include "settings.h"

extern "C"
{
#include "catalog/pg_class.h"
#include "optimizer/planner.h"
}

namespace halvet
{

/*
 * The relkind of the unreferenced entry a rerouted statement keeps for
 * each of its templates (reroute.cpp): never a template's, and one the
 * rewriter passes over without walking the statement.
 */
constexpr char dependency_relkind = RELKIND_MATVIEW;

extern void install_plan_hooks();
extern bool may_inline_templates(Query *query);
extern bool calls_user_function(const RangeTblEntry *rte);
extern bool plan_names_template(const PlannedStmt *plan);
extern PlannedStmt *plan_without_inlining(planner_hook_type planner, Query *parse,
										  const char *query_string, int cursorOptions,
										  ParamListInfo boundParams);
extern void halvet_refuse_template_writes(const PlannedStmt *plan);
extern void refuse_unguarded_template_writes(const PlannedStmt *plan);
extern void refuse_unguarded_command(const Node *stmt);

}								/* namespace halvet */

#endif							/* HALVET_PLANS_H */
