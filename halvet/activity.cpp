/*
 * activity.cpp
 *		The shared record of each backend's loaded firm and the counters per
 *		database: one segment found through the server's registry of named
 *		segments, holding a slot per backend and the handle of a hash table
 *		of counters in a dynamic shared memory area.
 *
 * A backend writes only its own slot, and the counters of its database.
 * It attaches at its first counted event (or the first look of a monitoring
 * function), never at a statement that counts nothing, so a session that
 * only reads plain tables costs the segment nothing.
 */
#include "activity.h"

#include "shared_hash.h"

extern "C"
{
#include "lib/dshash.h"
#include "miscadmin.h"
#include "storage/dsm_registry.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/procnumber.h"
#include "utils/dsa.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

namespace halvet
{

namespace
{

/* What a backend publishes of itself. */
struct BackendSlot
{
	int			pid;			/* 0: free */
	Oid			database;
	char		firm[NAMEDATALEN];
};

/*
 * The named segment: the lock guards the slots and the two handles'
 * creation; the slots follow the header.  The segment's size depends on
 * max_connections and its kin, which change only with a restart, and a
 * restart makes the segment anew.
 */
struct ActivityRoot
{
	SharedHashHandles handles;	/* the counters; its lock guards the slots too */
	int			slot_count;
};

ActivityRoot *root = nullptr;
BackendSlot *slots = nullptr;
dshash_table *counters = nullptr;

Size
header_size()
{
	return MAXALIGN(sizeof(ActivityRoot));
}

Size
segment_size()
{
	return add_size(header_size(), mul_size(MaxBackends, sizeof(BackendSlot)));
}

void
init_root(void *ptr)
{
	ActivityRoot *state = (ActivityRoot *) ptr;
	BackendSlot *first = (BackendSlot *) ((char *) ptr + header_size());

	init_shared_hash_handles(&state->handles);
	state->slot_count = MaxBackends;
	memset(first, 0, MaxBackends * sizeof(BackendSlot));
}

dshash_parameters
counter_parameters(int tranche)
{
	dshash_parameters params;

	params.key_size = sizeof(Oid);
	params.entry_size = sizeof(DatabaseCounters);
	params.compare_function = dshash_memcmp;
	params.hash_function = dshash_memhash;
	params.copy_function = dshash_memcpy;
	params.tranche_id = tranche;
	return params;
}

/* Auxiliary processes have ProcNumbers beyond the slots: they publish nothing. */
BackendSlot *
own_slot()
{
	if (MyProcNumber == INVALID_PROC_NUMBER || MyProcNumber >= root->slot_count)
		return nullptr;
	return &slots[MyProcNumber];
}

void
clear_own_slot(int code, Datum arg)
{
	BackendSlot *slot = own_slot();

	(void) code;
	(void) arg;
	if (slot == nullptr)
		return;
	LWLockAcquire(&root->handles.lock, LW_EXCLUSIVE);
	slot->pid = 0;
	LWLockRelease(&root->handles.lock);
}

void
write_own_slot(const char *firm)
{
	BackendSlot *slot = own_slot();

	if (slot == nullptr)
		return;
	LWLockAcquire(&root->handles.lock, LW_EXCLUSIVE);
	slot->pid = MyProcPid;
	slot->database = MyDatabaseId;
	strlcpy(slot->firm, firm, NAMEDATALEN);
	LWLockRelease(&root->handles.lock);
}

/*
 * Attach to the segment and the counters' area, making them if this is the
 * first backend to need them; the mappings last as long as the backend.
 */
void
attach()
{
	bool		found;
	dshash_parameters params;

	if (counters != nullptr)
		return;
	root = (ActivityRoot *) GetNamedDSMSegment("halvet activity", segment_size(),
											   init_root, &found);
	slots = (BackendSlot *) ((char *) root + header_size());
	params = counter_parameters(root->handles.tranche);
	counters = attach_shared_hash(&root->handles, "halvet activity", &params);

	write_own_slot(loaded_firm());
	before_shmem_exit(clear_own_slot, (Datum) 0);
}

}								/* namespace */

void
count_event(Event event)
{
	Oid			key = MyDatabaseId;
	DatabaseCounters *entry;
	bool		found;

	attach();
	entry = (DatabaseCounters *) dshash_find_or_insert(counters, &key, &found);
	if (!found)
	{
		memset(entry->counts, 0, sizeof(entry->counts));
		entry->since = GetCurrentTimestamp();
	}
	entry->counts[static_cast<int>(event)]++;
	dshash_release_lock(counters, entry);
}

void
publish_firm(const char *firm)
{
	if (counters != nullptr)
		write_own_slot(firm);
}

void
set_loaded_firm(const char *schema)
{
	store_loaded_firm(schema);
	publish_firm(loaded_firm());
}

bool
published_firm(int pid, char *firm)
{
	bool		found = false;

	attach();
	LWLockAcquire(&root->handles.lock, LW_SHARED);
	for (int i = 0; i < root->slot_count; i++)
	{
		if (slots[i].pid == pid && slots[i].database == MyDatabaseId)
		{
			strlcpy(firm, slots[i].firm, NAMEDATALEN);
			found = true;
			break;
		}
	}
	LWLockRelease(&root->handles.lock);
	return found;
}

DatabaseCounters *
all_counters(int *count)
{
	dshash_seq_status status;
	DatabaseCounters *entry;
	DatabaseCounters *result;
	int			capacity = 8;

	*count = 0;
	result = (DatabaseCounters *) palloc(capacity * sizeof(DatabaseCounters));
	attach();
	dshash_seq_init(&status, counters, false);
	while ((entry = (DatabaseCounters *) dshash_seq_next(&status)) != nullptr)
	{
		if (*count == capacity)
		{
			/* repalloc under an LWLock: an error releases it at the abort. */
			capacity *= 2;
			result = (DatabaseCounters *) repalloc(result, capacity * sizeof(DatabaseCounters));
		}
		result[(*count)++] = *entry;
	}
	dshash_seq_term(&status);
	return result;
}

}								/* namespace halvet */
