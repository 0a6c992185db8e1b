/*
 * shared_hash.h
 *		A hash table in dynamic shared memory, made by the first backend that
 *		needs it and attached by the others, whose handles live in a named
 *		segment of the module's.
 */
#ifndef HALVET_SHARED_HASH_H
#define HALVET_SHARED_HASH_H

#include "settings.h"

extern "C"
{
#include "lib/dshash.h"
#include "storage/lwlock.h"
#include "utils/dsa.h"
}

namespace halvet
{

/*
 * Where a named segment keeps its hash table's handles, and the lock that
 * guards their creation.  A segment's own struct begins with one.
 */
struct SharedHashHandles
{
	LWLock		lock;
	int			tranche;
	dsa_handle	area;			/* DSA_HANDLE_INVALID until made */
	dshash_table_handle table;
};

extern void init_shared_hash_handles(SharedHashHandles *handles);
extern dshash_table *attach_shared_hash(SharedHashHandles *handles,
										const char *tranche_name,
										const dshash_parameters *params);

}								/* namespace halvet */

#endif							/* HALVET_SHARED_HASH_H */
