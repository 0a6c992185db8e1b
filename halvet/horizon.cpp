/*
 * horizon.cpp
 *		The session's tables kept from holding back the freeze horizon.
 *
 * Autovacuum cannot reach another session's temporary tables, and a
 * database-wide VACUUM skips them, so a session that lives for days would
 * pin its database's datfrozenxid at its tables' relfrozenxid.  The module
 * does for the tables it made what autovacuum does for others: before a
 * table's relfrozenxid (or relminmxid) is as old as vacuum_freeze_table_age
 * (vacuum_multixact_freeze_table_age), capped as VACUUM caps them, it
 * advances it, from the next statement on once half that age has passed.
 *
 * An empty table (every ON COMMIT DELETE ROWS table between its
 * transactions, any table emptied) holds no row whose transaction could be
 * older than the next one: its horizon is recorded anew in place, as
 * VACUUM records one, without a scan.  A table with rows is frozen, as
 * VACUUM (FREEZE) of it would, in a statement of a transaction that has
 * written nothing yet (so that no change of its own could be rolled back
 * under the frozen rows or the catalogue changes VACUUM makes) and while
 * nothing in the session has the table open; one such table per
 * statement, so that the cost of one statement stays bounded by one
 * table's freeze.  A table that cannot be advanced there waits for a later
 * transaction; once it is as old as the limit itself the session is
 * warned, once per table.
 *
 * Per statement this costs one comparison: the oldest horizon the last
 * look left, against the server's next transaction ID.
 */
#include "horizon.h"

#include "temp_table.h"

extern "C"
{
#include "access/genam.h"
#include "access/multixact.h"
#include "access/relation.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/transam.h"
#include "catalog/indexing.h"
#include "catalog/pg_class.h"
#include "commands/trigger.h"
#include "commands/vacuum.h"
#include "miscadmin.h"
#include "postmaster/autovacuum.h"
#include "storage/bufmgr.h"
#include "storage/lmgr.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/backend_status.h"
#include "utils/fmgroids.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
}

namespace halvet
{

TransactionId horizon_oldest = InvalidTransactionId;

namespace
{

/*
 * A transaction in which a due table could not be advanced: the next look
 * waits for another one.
 */
LocalTransactionId blocked_lxid = InvalidLocalTransactionId;

/* Tables warned of, until they are advanced; in TopMemoryContext. */
List	   *warned_tables = NIL;

/* When a table is due, and how old it may grow; as VACUUM caps the settings. */
struct Ages
{
	int32		xid_limit;
	int32		xid_due;
	int32		mxid_limit;
	int32		mxid_due;
};

Ages
current_ages()
{
	Ages		ages;

	ages.xid_limit = freeze_table_age_limit();
	ages.mxid_limit = Min(vacuum_multixact_freeze_table_age,
						  (int32) (autovacuum_multixact_freeze_max_age * 0.95));
	ages.xid_due = xid_due_age();
	ages.mxid_due = Max(ages.mxid_limit / 2, least_due_age);
	return ages;
}

/* A transaction ID so many after another, stepping over the special ones. */
TransactionId
xid_after(TransactionId xid, int32 count)
{
	TransactionId result = xid + (uint32) count;

	if (!TransactionIdIsNormal(result))
		result = FirstNormalTransactionId;
	return result;
}

int32
xid_age(TransactionId xid, TransactionId next)
{
	return TransactionIdIsNormal(xid) ? (int32) (next - xid) : 0;
}

int32
mxid_age(MultiXactId mxid, MultiXactId next)
{
	return MultiXactIdIsValid(mxid) ? (int32) (next - mxid) : 0;
}

/* The horizon of one relation, from its pg_class row. */
struct Horizon
{
	TransactionId frozenxid;
	MultiXactId minmxid;
	Oid			toast;
};

bool
read_horizon(Oid relid, Horizon *horizon)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	Form_pg_class form;

	if (!HeapTupleIsValid(tuple))
		return false;
	form = (Form_pg_class) GETSTRUCT(tuple);
	horizon->frozenxid = form->relfrozenxid;
	horizon->minmxid = form->relminmxid;
	horizon->toast = form->reltoastrelid;
	ReleaseSysCache(tuple);
	return form->relpersistence == RELPERSISTENCE_TEMP;
}

enum class Outcome
{
	Advanced,					/* its horizon is new */
	Later,						/* this statement has frozen a table already */
	Blocked,					/* cannot be done in this transaction */
};

/*
 * An empty relation's new horizon, recorded in place as VACUUM records its
 * own: no row of the session's can be older than what the session can
 * still write.  Only relfrozenxid and relminmxid change, so that the
 * planner's view of the table stays as it was.
 */
void
record_empty_horizon(Relation rel)
{
	TransactionId frozenxid = GetOldestNonRemovableTransactionId(rel);
	MultiXactId minmxid = GetOldestMultiXactId();
	Relation	pg_class = table_open(RelationRelationId, RowExclusiveLock);
	ScanKeyData key[1];
	HeapTuple	tuple;
	void	   *state;
	Form_pg_class form;
	bool		dirty = false;

	ScanKeyInit(&key[0], Anum_pg_class_oid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(RelationGetRelid(rel)));
	systable_inplace_update_begin(pg_class, ClassOidIndexId, true, nullptr, 1, key,
								  &tuple, &state);
	if (!HeapTupleIsValid(tuple))
	{
		table_close(pg_class, RowExclusiveLock);
		return;
	}
	form = (Form_pg_class) GETSTRUCT(tuple);
	if (TransactionIdIsNormal(frozenxid) &&
		TransactionIdPrecedes(form->relfrozenxid, frozenxid))
	{
		form->relfrozenxid = frozenxid;
		dirty = true;
	}
	if (MultiXactIdIsValid(minmxid) && MultiXactIdPrecedes(form->relminmxid, minmxid))
	{
		form->relminmxid = minmxid;
		dirty = true;
	}
	if (dirty)
		systable_inplace_update_finish(state, tuple);
	else
		systable_inplace_update_cancel(state);
	heap_freetuple(tuple);
	table_close(pg_class, RowExclusiveLock);
}

/*
 * May the table's rows be frozen here?  Not once the transaction has
 * written (its changes could be rolled back under VACUUM's), not while the
 * table is open elsewhere in the session (a scan, a cursor, a trigger
 * queued for it), not inside another maintenance command or a
 * security-restricted operation, not in parallel mode.
 */
bool
may_freeze(Relation rel)
{
	if (TransactionIdIsValid(GetTopTransactionIdIfAny()) ||
		IsInParallelMode() ||
		InSecurityRestrictedOperation())
		return false;
	if (MyBEEntry != nullptr && MyBEEntry->st_progress_command != PROGRESS_COMMAND_INVALID)
		return false;
	return rel->rd_refcnt == 1 && !AfterTriggerPendingOnRel(RelationGetRelid(rel));
}

/*
 * Freeze the relation as VACUUM (FREEZE) does, with the table's owner as
 * the user in a security-restricted operation as VACUUM runs it, without
 * cost-based delay and without truncating its end (which would want a
 * lock that may have to be waited for).
 */
void
freeze_rows(Relation rel)
{
	VacuumParams params;
	Oid			save_userid;
	int			save_sec_context;
	int			save_nestlevel;
	bool		cost_active = VacuumCostActive;

	memset(&params, 0, sizeof(params));
	params.options = VACOPT_VACUUM | VACOPT_PROCESS_MAIN | VACOPT_FREEZE;
	params.freeze_min_age = 0;
	params.freeze_table_age = 0;
	params.multixact_freeze_min_age = 0;
	params.multixact_freeze_table_age = 0;
	params.is_wraparound = false;
	params.log_min_duration = -1;
	params.index_cleanup = VACOPTVALUE_AUTO;
	params.truncate = VACOPTVALUE_DISABLED;
	params.toast_parent = InvalidOid;
	params.max_eager_freeze_failure_rate = vacuum_max_eager_freeze_failure_rate;
	params.nworkers = -1;

	GetUserIdAndSecContext(&save_userid, &save_sec_context);
	SetUserIdAndSecContext(rel->rd_rel->relowner,
						   save_sec_context | SECURITY_RESTRICTED_OPERATION);
	save_nestlevel = NewGUCNestLevel();
	RestrictSearchPath();
	PushActiveSnapshot(GetTransactionSnapshot());
	VacuumCostActive = false;
	VacuumCostBalance = 0;

	table_relation_vacuum(rel, &params, nullptr);

	VacuumCostActive = cost_active;
	PopActiveSnapshot();
	AtEOXact_GUC(false, save_nestlevel);
	SetUserIdAndSecContext(save_userid, save_sec_context);
}

/*
 * Advance one relation (a session table or its TOAST table).  *freeze_left
 * says whether this statement may still freeze one with rows.
 */
Outcome
advance_relation(Oid relid, bool *freeze_left)
{
	Relation	rel;
	Outcome		outcome = Outcome::Advanced;

	/* Another session's LOCK of the table is not waited for. */
	if (!ConditionalLockRelationOid(relid, ShareUpdateExclusiveLock))
		return Outcome::Blocked;
	rel = try_relation_open(relid, NoLock);
	if (rel == nullptr)
	{
		UnlockRelationOid(relid, ShareUpdateExclusiveLock);
		return Outcome::Advanced;
	}
	if (RELATION_IS_OTHER_TEMP(rel) || !RelationUsesLocalBuffers(rel))
		outcome = Outcome::Advanced;	/* not ours: nothing to do */
	else if (RelationGetNumberOfBlocks(rel) == 0)
		record_empty_horizon(rel);
	else if (!may_freeze(rel))
		outcome = Outcome::Blocked;
	else if (!*freeze_left)
		outcome = Outcome::Later;
	else
	{
		*freeze_left = false;
		freeze_rows(rel);
	}
	/* No change of the transaction's own rides on the lock: let it go. */
	relation_close(rel, ShareUpdateExclusiveLock);
	return outcome;
}

/* Warned of a table's age once, until it is advanced. */
void
warn_of_age(Oid relid, int32 age)
{
	MemoryContext old;
	char	   *name;

	if (list_member_oid(warned_tables, relid))
		return;
	old = MemoryContextSwitchTo(TopMemoryContext);
	warned_tables = lappend_oid(warned_tables, relid);
	MemoryContextSwitchTo(old);
	name = get_rel_name(relid);
	ereport(WARNING,
			(errmsg("halvet: session table \"%s\" holds back the freeze horizon: its oldest transaction ID is %d transactions old",
					name != nullptr ? name : "?", age),
			 errdetail("The module freezes the rows of a session table only in a statement of a transaction that has written nothing yet, while the session has the table open nowhere else."),
			 errhint("End long transactions of this session; the table is frozen at a later transaction's first statement.")));
}

void
forget_warning(Oid relid)
{
	if (warned_tables != NIL)
		warned_tables = list_delete_oid(warned_tables, relid);
}

/* What one look found. */
struct Look
{
	TransactionId next_xid;
	MultiXactId next_mxid;
	Ages		ages;
	TransactionId oldest;		/* the oldest horizon left */
	bool		freeze_left;
	bool		blocked;
};

/*
 * Advance one relation when it is due; its horizon counts in the oldest.
 * Its TOAST table, if any, is the result.
 */
Oid
keep_relation(Oid relid, Oid table_relid, Look *look)
{
	Horizon		horizon;
	int32		age;

	if (!read_horizon(relid, &horizon))
		return InvalidOid;
	age = xid_age(horizon.frozenxid, look->next_xid);
	if (age >= look->ages.xid_due ||
		mxid_age(horizon.minmxid, look->next_mxid) >= look->ages.mxid_due)
	{
		switch (advance_relation(relid, &look->freeze_left))
		{
			case Outcome::Advanced:
				forget_warning(table_relid);
				if (!read_horizon(relid, &horizon))
					return InvalidOid;
				break;
			case Outcome::Later:
				/* Its horizon, counted below, brings the next statement here. */
				break;
			case Outcome::Blocked:
				look->blocked = true;
				if (age >= look->ages.xid_limit)
					warn_of_age(table_relid, age);
				break;
		}
	}
	if (TransactionIdIsNormal(horizon.frozenxid) &&
		TransactionIdPrecedes(horizon.frozenxid, look->oldest))
		look->oldest = horizon.frozenxid;
	return horizon.toast;
}

}								/* namespace */

void
keep_horizon()
{
	Look		look;
	List	   *relids;
	ListCell   *lc;

	if (!IsTransactionState() || IsParallelWorker() || RecoveryInProgress() ||
		MyProc->vxid.lxid == blocked_lxid)
		return;
	look.ages = current_ages();
	/* Should this look fail, the next one waits a little. */
	horizon_oldest = xid_after(xid_clock(), look.ages.xid_due / 8 - look.ages.xid_due);
	look.next_xid = ReadNextTransactionId();
	look.next_mxid = ReadNextMultiXactId();
	look.oldest = look.next_xid;
	look.freeze_left = true;
	look.blocked = false;

	relids = noted_temp_tables(false, true);
	foreach(lc, relids)
	{
		Oid			relid = lfirst_oid(lc);
		Oid			toast = keep_relation(relid, relid, &look);

		if (OidIsValid(toast))
			keep_relation(toast, relid, &look);
	}
	list_free(relids);

	/*
	 * A table left due brings the next statement here again: at once when
	 * this one only ran out of its share, in the next transaction when it
	 * could not be done in this one.
	 */
	if (look.blocked)
		blocked_lxid = MyProc->vxid.lxid;
	horizon_oldest = look.oldest;
}

}								/* namespace halvet */
