/*
 * matview.cpp
 *		Materialized views refuse templates: while CREATE or REFRESH
 *		MATERIALIZED VIEW runs, the analysis hook fails each query that
 *		names a template, directly or through views, instead of rerouting it.
 *
 * The utility hook marks the command's run (begin_refusing_templates and
 * end_refusing_templates around it); the analysis hook asks
 * refusing_templates and hands the query to refuse_templates.
 */
#include "matview.h"
#include "activity.h"

#include "cache.h"
#include "registry.h"

extern "C"
{
#include "access/relation.h"
#include "catalog/pg_class.h"
#include "nodes/nodeFuncs.h"
#include "rewrite/rewriteHandler.h"
#include "utils/rel.h"
}

namespace halvet
{

namespace
{

/* Materialized-view commands running: their queries must name no template. */
int			matview_depth = 0;

/* Views nest; a definition deeper than this is not followed. */
constexpr int max_view_depth = 32;

/* What the search for a template in a query has found, and how deep it is. */
struct TemplateSearch
{
	const TemplateCacheEntry *found;
	int			depth;
};

/*
 * The first template a query names, following views into their own
 * queries: the rewriter has not expanded the views of a query analysed for
 * CREATE MATERIALIZED VIEW.
 */
bool
find_template_walker(Node *node, void *context)
{
	TemplateSearch *search = (TemplateSearch *) context;

	if (node == nullptr)
		return false;
	if (!IsA(node, Query))
		return expression_tree_walker(node, find_template_walker, context);

	foreach_node(RangeTblEntry, rte, ((Query *) node)->rtable)
	{
		TemplateCacheEntry *entry;

		if (rte->rtekind != RTE_RELATION)
			continue;
		entry = template_entry(rte->relid);
		if (entry != nullptr)
		{
			search->found = entry;
			return true;
		}
		if (rte->relkind == RELKIND_VIEW && search->depth < max_view_depth)
		{
			Relation	view = relation_open(rte->relid, AccessShareLock);
			bool		named;

			search->depth++;
			named = find_template_walker((Node *) get_view_query(view), context);
			search->depth--;
			relation_close(view, AccessShareLock);
			if (named)
				return true;
		}
	}
	return query_tree_walker((Query *) node, find_template_walker, context, 0);
}

}								/* namespace */

void
begin_refusing_templates()
{
	matview_depth++;
}

void
end_refusing_templates()
{
	matview_depth--;
}

bool
refusing_templates()
{
	return matview_depth > 0;
}

/*
 * A materialized view holds rows for every session, a template's rows are
 * each session's own: a materialized view over a template would keep one
 * session's rows for all, so its query may not name one, directly or
 * through views.  Runs as the module's work.
 */
void
refuse_templates(Query *query)
{
	TemplateSearch search = {nullptr, 0};

	if (find_template_walker((Node *) query, &search))
	{
		count_event(Event::Refusal);
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("halvet: materialized views must not use template \"%s\"",
						search.found->tmp_name),
				 errdetail("Each session has its own rows of a template; a materialized view would keep one session's rows for all.")));
	}
}

}								/* namespace halvet */
