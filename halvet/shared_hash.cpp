/*
 * shared_hash.cpp
 *		Making or attaching a hash table in dynamic shared memory whose
 *		handles a named segment keeps: the directory of session tables and
 *		the counters per database are each one.
 */
#include "shared_hash.h"

extern "C"
{
#include "utils/memutils.h"
}

namespace halvet
{

/* Called once, by the backend that makes the named segment. */
void
init_shared_hash_handles(SharedHashHandles *handles)
{
	handles->tranche = LWLockNewTrancheId();
	LWLockInitialize(&handles->lock, handles->tranche);
	handles->area = DSA_HANDLE_INVALID;
	handles->table = 0;
}

/*
 * The first backend to get here makes the area and the table and pins both,
 * so that they outlive it; the others attach.  The mappings last as long as
 * the backend, so they are made in its top memory context.
 */
dshash_table *
attach_shared_hash(SharedHashHandles *handles, const char *tranche_name,
				   const dshash_parameters *params)
{
	MemoryContext old;
	dsa_area   *area;
	dshash_table *table;

	LWLockRegisterTranche(handles->tranche, tranche_name);
	old = MemoryContextSwitchTo(TopMemoryContext);
	LWLockAcquire(&handles->lock, LW_EXCLUSIVE);
	if (handles->area == DSA_HANDLE_INVALID)
	{
		area = dsa_create(handles->tranche);
		dsa_pin(area);
		dsa_pin_mapping(area);
		table = dshash_create(area, params, nullptr);
		handles->table = dshash_get_hash_table_handle(table);
		handles->area = dsa_get_handle(area);
	}
	else
	{
		area = dsa_attach(handles->area);
		dsa_pin_mapping(area);
		table = dshash_attach(area, params, handles->table, nullptr);
	}
	LWLockRelease(&handles->lock);
	MemoryContextSwitchTo(old);
	return table;
}

}								/* namespace halvet */
