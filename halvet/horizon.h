/*
 * horizon.h
 *		Keeping the session's tables from holding back the database's freeze
 *		horizon.  Autovacuum cannot reach another session's temporary
 *		tables, so a long-lived session advances its own tables' relfrozenxid
 *		and relminmxid before they grow as old as vacuum_freeze_table_age:
 *		an empty table by recording a new horizon, a table with rows by
 *		freezing it, between statements, where that is safe.
 */
#ifndef HALVET_HORIZON_H
#define HALVET_HORIZON_H

#include "commit_repair.h"
#include "settings.h"

extern "C"
{
#include "access/transam.h"
#include "commands/vacuum.h"
#include "postmaster/autovacuum.h"
}

namespace halvet
{

/*
 * The oldest relfrozenxid among the session's tables at the last look (the
 * clock then, when it found none; less once a look failed, so that the
 * next one comes sooner).  Invalid until the first statement, which looks
 * at once.  Written by horizon.cpp only, read here so that the
 * per-statement test is inline.
 */
extern TransactionId horizon_oldest;

/*
 * The server's next transaction ID, read without its lock: a clock for
 * the per-statement test, which a late value only delays.  (RecentXmin
 * would cost nothing, but stands still while the session's own
 * transaction, or any other, stays open.)
 */
inline TransactionId
xid_clock()
{
	return (TransactionId) ((volatile TransamVariablesData *) TransamVariables)->nextXid.value;
}

/* However low the settings, a look comes no oftener than this many transactions. */
constexpr int32 least_due_age = 1000;

/*
 * The age at which VACUUM scans a table whole, capped as VACUUM caps it,
 * and the age, half that, from which the module advances one; read from
 * the settings as they are now.
 */
inline int32
freeze_table_age_limit()
{
	return Min(vacuum_freeze_table_age, (int32) (autovacuum_freeze_max_age * 0.95));
}

inline int32
xid_due_age()
{
	return Max(freeze_table_age_limit() / 2, least_due_age);
}

/* Is the oldest table due for a look? */
inline bool
horizon_due()
{
	return !TransactionIdIsValid(horizon_oldest) ||
		(int32) (xid_clock() - horizon_oldest) >= xid_due_age();
}

/* Advance the horizon of the session's tables that are due. */
extern void keep_horizon();

/*
 * What a session's tables need before a statement, besides rerouting:
 * DELETE ROWS tables emptied again after a failed COMMIT, old horizons
 * advanced.  Not inside the module's own work, which may have a table half
 * made.  Two tests, and no call, when there is nothing to do.
 */
inline void
session_upkeep()
{
	if (likely(!repair_pending) && !horizon_due())
		return;
	if (work_depth > 0 || !IsTransactionState())
		return;
	if (unlikely(repair_pending))
		repair_emptied_tables();
	if (horizon_due())
		keep_horizon();
}

}								/* namespace halvet */

#endif							/* HALVET_HORIZON_H */
