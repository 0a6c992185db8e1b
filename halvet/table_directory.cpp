/*
 * table_directory.cpp
 *		The server-wide directory of session tables: a hash table in a
 *		dynamic shared memory area, found through the server's registry of
 *		named segments.
 *
 * A backend writes only its own records: one when it links a session table
 * to a template, and it takes it out again when it unlinks the table and
 * when it exits.  Readers copy what they need under the hash table's
 * partition locks and look at the catalogue only after releasing them.
 *
 * Nothing here runs per statement: records change only when a session
 * table is made, adopted or let go.
 */
#include "table_directory.h"

#include "shared_hash.h"

extern "C"
{
#include "access/xact.h"
#include "lib/dshash.h"
#include "miscadmin.h"
#include "storage/dsm_registry.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "utils/dsa.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

namespace halvet
{

namespace
{

/* What the named segment holds: how to reach the area and its table. */
struct DirectoryRoot
{
	SharedHashHandles handles;
};

struct RecordKey
{
	Oid			database;
	Oid			temp_relid;
};

DirectoryRoot *root = nullptr;
dshash_table *records = nullptr;

/* How many records this backend has put in, so that most lets go cost nothing. */
int			own_records = 0;

/* Whether the exit callback that takes this backend's records out is set. */
bool		removal_at_exit = false;

dshash_parameters
table_parameters(int tranche)
{
	dshash_parameters params;

	params.key_size = sizeof(RecordKey);
	params.entry_size = sizeof(SessionTableRecord);
	params.compare_function = dshash_memcmp;
	params.hash_function = dshash_memhash;
	params.copy_function = dshash_memcpy;
	params.tranche_id = tranche;
	return params;
}

void
init_root(void *ptr)
{
	DirectoryRoot *state = (DirectoryRoot *) ptr;

	init_shared_hash_handles(&state->handles);
}

/* At exit the backend's records go; its tables go with the session. */
void
remove_own_records(int code, Datum arg)
{
	(void) code;
	(void) arg;
	directory_remove_all();
}

/*
 * Attach to the directory, making it if this is the first backend to need
 * it.  The mappings are kept for the life of the backend.
 */
void
attach()
{
	bool		found;
	dshash_parameters params;

	if (records != nullptr)
		return;
	/*
	 * The name changes with the record's layout, so that backends still
	 * running an older build of the module keep to a directory of their own.
	 */
	root = (DirectoryRoot *) GetNamedDSMSegment("halvet session tables 3",
												sizeof(DirectoryRoot),
												init_root, &found);
	params = table_parameters(root->handles.tranche);
	records = attach_shared_hash(&root->handles, "halvet session tables", &params);
}

/* Copy out the records a filter accepts; no catalogue access under the locks. */
SessionTableRecord *
copy_records(bool (*accept) (const SessionTableRecord *, Oid), Oid arg, int *count)
{
	dshash_seq_status status;
	SessionTableRecord *record;
	SessionTableRecord *result;
	int			capacity = 8;

	*count = 0;
	result = (SessionTableRecord *) palloc(capacity * sizeof(SessionTableRecord));
	attach();
	dshash_seq_init(&status, records, false);
	while ((record = (SessionTableRecord *) dshash_seq_next(&status)) != nullptr)
	{
		if (!accept(record, arg))
			continue;
		if (*count == capacity)
		{
			/* repalloc under an LWLock: an error releases it at the abort. */
			capacity *= 2;
			result = (SessionTableRecord *) repalloc(result, capacity * sizeof(SessionTableRecord));
		}
		result[(*count)++] = *record;
	}
	dshash_seq_term(&status);
	return result;
}

bool
other_backend_for(const SessionTableRecord *record, Oid template_relid)
{
	return record->database == MyDatabaseId &&
		record->template_relid == template_relid &&
		!(record->pid == MyProcPid && record->procno == MyProcNumber);
}

bool
any_record(const SessionTableRecord *record, Oid arg)
{
	(void) record;
	(void) arg;
	return true;
}

}								/* namespace */

/* This backend linked a session table to a template. */
void
directory_add(Oid temp_relid, Oid template_relid, const char *template_name,
			  bool on_commit_preserve)
{
	RecordKey	key = {MyDatabaseId, temp_relid};
	SessionTableRecord *record;
	bool		found;
	/* Not while an abort is handled: no catalogue then. */
	char	   *schema = IsTransactionState() ?
		get_namespace_name(get_rel_namespace(template_relid)) : nullptr;

	attach();
	/*
	 * Set at the first record, once the session's temp schema exists: exit
	 * callbacks run last-set first, so the records go before the server
	 * drops the session's tables, and DDL on a template does not count the
	 * rows of a session that is only ending.
	 */
	if (!removal_at_exit)
	{
		before_shmem_exit(remove_own_records, (Datum) 0);
		removal_at_exit = true;
	}
	record = (SessionTableRecord *) dshash_find_or_insert(records, &key, &found);
	/* A record of another backend under this key is stale: its table is gone. */
	bool		fresh = !found || record->pid != MyProcPid || record->procno != MyProcNumber;

	if (fresh)
		own_records++;
	record->pid = MyProcPid;
	record->procno = MyProcNumber;
	record->template_relid = template_relid;
	strlcpy(record->template_schema, schema != nullptr ? schema : "", NAMEDATALEN);
	strlcpy(record->template_name, template_name, NAMEDATALEN);
	record->on_commit_preserve = on_commit_preserve;
	record->linked_at = GetCurrentTimestamp();
	if (fresh)
	{
		record->analyzed_at = 0;
		record->analyzed_by_module = false;
	}
	dshash_release_lock(records, record);
}

namespace
{

/*
 * This backend's record of a session table, locked exclusively; nullptr
 * when there is none or the record is another backend's.
 */
SessionTableRecord *
find_own_record(Oid temp_relid)
{
	RecordKey	key = {MyDatabaseId, temp_relid};
	SessionTableRecord *record;

	if (records == nullptr || own_records == 0 || temp_relid == InvalidOid)
		return nullptr;
	record = (SessionTableRecord *) dshash_find(records, &key, true);
	if (record == nullptr)
		return nullptr;
	if (record->pid == MyProcPid && record->procno == MyProcNumber)
		return record;
	dshash_release_lock(records, record);
	return nullptr;
}

}								/* namespace */

/*
 * This backend let go of a session table.  No catalogue access: called
 * while an abort is handled too.
 */
void
directory_remove(Oid temp_relid)
{
	SessionTableRecord *record = find_own_record(temp_relid);

	if (record == nullptr)
		return;
	dshash_delete_entry(records, record);
	own_records--;
}

void
directory_note_analysis(Oid temp_relid, TimestampTz analyzed_at, bool by_module)
{
	SessionTableRecord *record = find_own_record(temp_relid);

	if (record == nullptr)
		return;
	record->analyzed_at = analyzed_at;
	record->analyzed_by_module = by_module;
	dshash_release_lock(records, record);
}

/*
 * Every session table of this backend is gone at once (DISCARD ALL, the
 * session's exit): so are its records.  No catalogue access.
 */
void
directory_remove_all()
{
	dshash_seq_status status;
	SessionTableRecord *record;

	if (records == nullptr || own_records == 0)
		return;
	dshash_seq_init(&status, records, true);
	while ((record = (SessionTableRecord *) dshash_seq_next(&status)) != nullptr)
	{
		if (record->pid == MyProcPid && record->procno == MyProcNumber)
			dshash_delete_current(&status);
	}
	dshash_seq_term(&status);
	own_records = 0;
}

SessionTableRecord *
directory_records_for(Oid template_relid, int *count)
{
	return copy_records(other_backend_for, template_relid, count);
}

SessionTableRecord *
directory_all_records(int *count)
{
	return copy_records(any_record, InvalidOid, count);
}

}								/* namespace halvet */
