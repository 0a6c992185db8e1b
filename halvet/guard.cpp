/*
 * guard.cpp
 *		The C helpers of the write guard on templates' own tables: the
 *		guard's triggers made to fire in every replication role, and whether
 *		a table about to be guarded holds rows.
 *
 * CREATE TRIGGER makes a trigger that fires on origin only, so a session in
 * replica mode (logical replication's apply worker, a restore run with
 * session_replication_role = replica) would write past it.  ALTER TABLE ...
 * ENABLE ALWAYS TRIGGER needs the table's owner, where guarding a template
 * needs only the TRIGGER privilege on it, so the extension sets the guard's
 * firing here, for a caller that holds that privilege.
 */
#include "settings.h"

#include "carried_over.h"

extern "C"
{
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/pg_class.h"
#include "commands/trigger.h"
#include "executor/tuptable.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "utils/acl.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

PG_FUNCTION_INFO_V1(halvet_guard_always);
PG_FUNCTION_INFO_V1(halvet_holds_rows);
}

namespace
{

void
require_privilege(Oid relid, AclMode mode, const char *what)
{
	if (pg_class_aclmask(relid, GetUserId(), mode, ACLMASK_ANY) == 0)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("halvet: permission denied to %s of table %s", what,
						get_rel_name(relid))));
}

}								/* namespace */

/*
 * halvet_internal_guard_always(template regclass): make the guard's
 * triggers on the table, and no other trigger, fire always.  The caller
 * needs the TRIGGER privilege on it, as for making them.
 */
extern "C" Datum
halvet_guard_always(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel;
	TriggerDesc *desc;
	List	   *names = NIL;
	ListCell   *lc;

	require_privilege(relid, ACL_TRIGGER, "set the guard");
	/* The lock of CREATE TRIGGER and of ALTER TABLE ... ENABLE TRIGGER. */
	rel = table_open(relid, ShareRowExclusiveLock);
	/*
	 * A copy: telling a guard looks up its function, which may rebuild the
	 * relation's cache entry and free the descriptor it holds.
	 */
	desc = CopyTriggerDesc(rel->trigdesc);
	for (int i = 0; desc != nullptr && i < desc->numtriggers; i++)
	{
		const Trigger *trigger = &desc->triggers[i];

		if (trigger->tgenabled != TRIGGER_FIRES_ALWAYS && halvet::is_template_guard(trigger))
			names = lappend(names, pstrdup(trigger->tgname));
	}
	if (desc != nullptr)
		FreeTriggerDesc(desc);
	foreach(lc, names)
		EnableDisableTrigger(rel, (const char *) lfirst(lc), InvalidOid,
							 TRIGGER_FIRES_ALWAYS, false, false, ShareRowExclusiveLock);
	table_close(rel, NoLock);
	PG_RETURN_VOID();
}

/*
 * halvet_internal_holds_rows(template regclass): does the table itself
 * (not its children) hold a row, as a snapshot taken now sees it?  Read
 * from the heap, so that none of the owner's code (row security policies)
 * runs and no policy hides a row.  Called once the guard's lock has waited
 * for every writer, so that no row committed before it is missed.  The
 * caller needs SELECT or TRIGGER on the table.
 */
extern "C" Datum
halvet_holds_rows(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	Relation	rel;
	bool		holds = false;

	require_privilege(relid, ACL_SELECT | ACL_TRIGGER, "read the rows");
	rel = table_open(relid, AccessShareLock);
	if (rel->rd_rel->relkind == RELKIND_RELATION && RelationGetNumberOfBlocks(rel) > 0)
	{
		Snapshot	snapshot = RegisterSnapshot(GetLatestSnapshot());
		TableScanDesc scan = table_beginscan(rel, snapshot, 0, nullptr);
		TupleTableSlot *slot = table_slot_create(rel, nullptr);

		holds = table_scan_getnextslot(scan, ForwardScanDirection, slot);
		ExecDropSingleTupleTableSlot(slot);
		table_endscan(scan);
		UnregisterSnapshot(snapshot);
	}
	table_close(rel, AccessShareLock);
	PG_RETURN_BOOL(holds);
}
