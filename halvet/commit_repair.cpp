/*
 * commit_repair.cpp
 *		DELETE ROWS tables emptied again after a COMMIT that failed while
 *		emptying them.
 *
 * At XACT_EVENT_PRE_COMMIT, just before PostgreSQL empties the ON COMMIT
 * DELETE ROWS tables, the callback notes that a commit that will empty
 * some is under way; XACT_EVENT_COMMIT clears the note.  An abort that
 * finds it set ended such a commit, perhaps halfway through a table: every
 * DELETE ROWS temporary table the session made (its own or by hand) is then
 * emptied again, with heap_truncate's own per-table work, at the start of
 * the next statement, before it can touch one.  Their rows are gone either
 * way (emptied or written by the aborted transaction), so emptying them
 * again loses nothing.  Interrupts are held meanwhile, so that a cancel
 * cannot land in the middle once more; an error leaves the note set, and
 * the next statement tries again.
 */
#include "commit_repair.h"

#include "temp_table.h"

extern "C"
{
#include "access/table.h"
#include "catalog/heap.h"
#include "miscadmin.h"
#include "nodes/pg_list.h"
#include "storage/lmgr.h"
#include "utils/rel.h"
}

namespace halvet
{

bool		repair_pending = false;

namespace
{

/* A COMMIT that empties DELETE ROWS tables has begun and not finished. */
bool		commit_emptying = false;

/*
 * The relation, opened and locked, when it is a temporary table of this
 * session that still exists; nullptr otherwise.
 */
Relation
open_own_temp_table(Oid relid)
{
	Relation	rel = try_table_open(relid, AccessExclusiveLock);

	if (rel == nullptr)
		return nullptr;
	if (rel->rd_rel->relkind != RELKIND_RELATION ||
		rel->rd_rel->relpersistence != RELPERSISTENCE_TEMP ||
		RELATION_IS_OTHER_TEMP(rel))
	{
		table_close(rel, AccessExclusiveLock);
		return nullptr;
	}
	return rel;
}

void
watch_commit(XactEvent event, void *arg)
{
	(void) arg;
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
			/* PreCommit_on_commit_actions empties them only then. */
			commit_emptying = (MyXactFlags & XACT_FLAGS_ACCESSEDTEMPNAMESPACE) != 0 &&
				has_delete_rows_notes();
			break;
		case XACT_EVENT_COMMIT:
			commit_emptying = false;
			break;
		case XACT_EVENT_ABORT:
			if (commit_emptying)
				repair_pending = true;
			commit_emptying = false;
			break;
		default:
			break;
	}
}

}								/* namespace */

/*
 * Empty every DELETE ROWS table again.  Called at the start of a statement,
 * in a transaction that has not touched them: they hold no row it could
 * see.  Their foreign keys are not checked, as PostgreSQL's emptying at
 * COMMIT checked them.
 */
void
repair_emptied_tables()
{
	List	   *relids;
	ListCell   *lc;

	if (!IsTransactionState())
		return;
	relids = noted_temp_tables(true, false);
	HOLD_INTERRUPTS();
	foreach(lc, relids)
	{
		Relation	rel = open_own_temp_table(lfirst_oid(lc));

		if (rel == nullptr)
			continue;
		heap_truncate_one_rel(rel);
		/* Nothing to roll back: the lock need not wait for the end. */
		table_close(rel, AccessExclusiveLock);
	}
	RESUME_INTERRUPTS();
	list_free(relids);
	repair_pending = false;
}

void
install_commit_watch()
{
	RegisterXactCallback(watch_commit, nullptr);
}

}								/* namespace halvet */
