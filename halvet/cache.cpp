/*
 * cache.cpp
 *		The session's template cache and the facts that go with it: the firm
 *		whose templates are loaded, each entry's link to its temp table, and
 *		the transaction, subtransaction and relcache callbacks that keep
 *		those links true.
 *
 * Callbacks only mark entries; the next statement that uses an entry
 * settles it (compares columns, finds its table gone), as the server's own
 * caches do.  The cache lives in a memory context of its own under
 * TopMemoryContext for the life of the backend.
 */
#include "cache.h"

#include "temp_table.h"

extern "C"
{
#include "utils/memutils.h"
#include "utils/plancache.h"
}

namespace halvet
{

namespace
{

constexpr long initial_cache_size = 64;

HTAB	   *template_cache = nullptr;
MemoryContext cache_context = nullptr;

/* The firm schema whose templates are loaded; empty before the first. */
char		current_schema[NAMEDATALEN];

/* Counts transactions, so an entry can tell whether its table is this one's. */
uint64		xact_seq = 1;

/* Some linked entry is Unchecked or Suspect. */
bool		pending_recheck = false;

/* Some entry is Suspect: settle it before the transaction commits. */
bool		temp_suspects = false;

/* The registries last read for the shared schema and for the firm. */
Oid			shared_registry = InvalidOid;
Oid			firm_registry = InvalidOid;

/* Some entry has verify_registration set. */
bool		pending_registrations = false;

/*
 * What the first firm switch in a (sub)transaction replaced, so that a
 * rollback of that (sub)transaction, which brings the dropped temp tables
 * back, also brings back the firm whose tables they are.  One record per
 * (sub)transaction that switched, innermost first; a record passes to the
 * parent when its subtransaction commits, unless the parent has its own,
 * which is older and so the one to go back to.
 */
struct SwitchUndo
{
	SubTransactionId subid;
	TemplateCacheEntry *entries;
	int			count;
	char		schema[NAMEDATALEN];
	SwitchUndo *older;
};

SwitchUndo *undo_records = nullptr;

/* A copy of a column map in the cache's context; nullptr stays nullptr. */
AttrMap *
copy_map(const AttrMap *map)
{
	AttrMap    *copy;
	MemoryContext old;

	if (map == nullptr)
		return nullptr;
	old = MemoryContextSwitchTo(cache_context);
	copy = make_attrmap(map->maplen);
	MemoryContextSwitchTo(old);
	memcpy(copy->attnums, map->attnums, map->maplen * sizeof(AttrNumber));
	return copy;
}

void
set_map(TemplateCacheEntry *entry, const AttrMap *map)
{
	if (map == entry->attmap)
		return;
	if (entry->attmap != nullptr)
		free_attrmap(entry->attmap);
	entry->attmap = copy_map(map);
}

/* Forget the innermost undo record. */
void
pop_switch_undo()
{
	SwitchUndo *record = undo_records;

	for (int i = 0; i < record->count; i++)
	{
		if (record->entries[i].attmap != nullptr)
			free_attrmap(record->entries[i].attmap);
	}
	if (record->entries != nullptr)
		pfree(record->entries);
	undo_records = record->older;
	pfree(record);
}

void
discard_switch_undo()
{
	while (undo_records != nullptr)
		pop_switch_undo();
}

/*
 * The work that switched firms was rolled back, and with it the drops of
 * the old firm's temp tables: put the old firm's entries, as the innermost
 * record has them, back.  Their columns are compared again at the next use.
 */
void
restore_switch_undo()
{
	SwitchUndo *record = undo_records;

	remove_firm_entries();
	for (int i = 0; i < record->count; i++)
	{
		TemplateCacheEntry *entry = (TemplateCacheEntry *)
			hash_search(template_cache, &record->entries[i].template_relid, HASH_ENTER, nullptr);

		*entry = record->entries[i];
		record->entries[i].attmap = nullptr;	/* now the entry's */
		if (entry->link == TempLink::Linked || entry->link == TempLink::Conflict)
			entry->link = TempLink::Unchecked;
		if (needs_check(entry))
			pending_recheck = true;
	}
	strlcpy(current_schema, record->schema, NAMEDATALEN);
	pop_switch_undo();
	ResetPlanCache();
}

/*
 * Settle suspected drops while catalogue access is still allowed: a temp
 * table that is gone when its transaction commits was dropped for good.
 */
void
settle_temp_suspects()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (entry->link == TempLink::Suspect)
			entry->link = relation_exists(entry->temp_relid) ? TempLink::Unchecked : TempLink::Gone;
	}
	temp_suspects = false;
}

/*
 * After an abort, without catalogue access: a temp table the rollback
 * removed is one created in this very transaction, and a table known
 * dropped is forgotten with it.
 */
void
unlink_rolled_back()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;
	int			reset = 0;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (!has_temp(entry))
			continue;
		if (entry->created_xact == xact_seq || entry->link == TempLink::Gone)
		{
			unlink_temp(entry);
			reset++;
		}
	}
	if (reset > 0)
		elog(DEBUG1, "halvet: xact abort - reset %d temp entries", reset);
}

}								/* namespace */

bool
cache_exists()
{
	return template_cache != nullptr;
}

void
cache_create()
{
	HASHCTL		ctl;

	if (template_cache != nullptr)
		return;
	cache_context = AllocSetContextCreate(TopMemoryContext, "halvet template cache",
										  ALLOCSET_SMALL_SIZES);
	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(Oid);
	ctl.entrysize = sizeof(TemplateCacheEntry);
	ctl.hcxt = cache_context;
	template_cache = hash_create("halvet template cache", initial_cache_size, &ctl,
								 HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
	elog(DEBUG1, "halvet: cache initialized");
}

TemplateCacheEntry *
find_entry(Oid template_relid)
{
	if (template_cache == nullptr)
		return nullptr;
	return (TemplateCacheEntry *) hash_search(template_cache, &template_relid,
											  HASH_FIND, nullptr);
}

/* The entry of a template, made without temp table if it is new. */
TemplateCacheEntry *
enter_entry(Oid template_relid, const char *name, bool on_commit_preserve,
			bool from_shared_schema)
{
	bool		found;
	TemplateCacheEntry *entry = (TemplateCacheEntry *)
		hash_search(template_cache, &template_relid, HASH_ENTER, &found);

	if (!found)
	{
		entry->template_relid = template_relid;
		entry->from_shared_schema = from_shared_schema;
		entry->on_commit_preserve = on_commit_preserve;
		strlcpy(entry->tmp_name, name ? name : "", NAMEDATALEN);
		entry->attmap = nullptr;
		entry->verify_registration = false;
		unlink_temp(entry);
	}
	return entry;
}

void
remove_entry(TemplateCacheEntry *entry)
{
	if (entry->attmap != nullptr)
		free_attrmap(entry->attmap);
	hash_search(template_cache, &entry->template_relid, HASH_REMOVE, nullptr);
}

/* Forget every entry that is not of the shared schema. */
void
remove_firm_entries()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (!entry->from_shared_schema)
			remove_entry(entry);
	}
}

void
scan_begin(EntryScan *scan)
{
	hash_seq_init(&scan->status, template_cache);
}

TemplateCacheEntry *
scan_next(EntryScan *scan)
{
	return (TemplateCacheEntry *) hash_seq_search(&scan->status);
}

/* Only for a scan left before scan_next returned nullptr. */
void
scan_end(EntryScan *scan)
{
	hash_seq_term(&scan->status);
}

/* Point an entry at a temp table whose columns were just compared. */
void
link_temp(TemplateCacheEntry *entry, Oid temp_relid, const AttrMap *attmap,
		  bool created_in_xact)
{
	set_map(entry, attmap);
	entry->temp_relid = temp_relid;
	entry->link = TempLink::Linked;
	entry->created_xact = created_in_xact ? xact_seq : 0;
}

void
unlink_temp(TemplateCacheEntry *entry)
{
	set_map(entry, nullptr);
	entry->temp_relid = InvalidOid;
	entry->link = TempLink::None;
	entry->created_xact = 0;
}

/* The outcome of comparing a linked table with its template again. */
void
settle_check(TemplateCacheEntry *entry, bool same, const AttrMap *attmap)
{
	set_map(entry, attmap);
	entry->link = same ? TempLink::Linked : TempLink::Conflict;
}

/* The linked table is no more; the next use unlinks the entry. */
void
mark_gone(TemplateCacheEntry *entry)
{
	entry->link = TempLink::Gone;
}

bool
recheck_pending()
{
	return pending_recheck;
}

void
set_recheck_pending(bool pending)
{
	pending_recheck = pending;
}

void
note_registry(bool shared, Oid registry_relid)
{
	if (shared)
		shared_registry = registry_relid;
	else
		firm_registry = registry_relid;
}

bool
registrations_pending()
{
	return pending_registrations;
}

void
set_registrations_pending(bool pending)
{
	pending_registrations = pending;
}

const char *
loaded_firm()
{
	return current_schema;
}

void
set_loaded_firm(const char *schema)
{
	strlcpy(current_schema, schema, NAMEDATALEN);
}

uint64
current_xact_seq()
{
	return xact_seq;
}

/*
 * Remember the firm entries and the firm name as they are before the first
 * switch of the current (sub)transaction.
 */
void
remember_firm_for_undo()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;
	SwitchUndo *record;
	SubTransactionId subid = GetCurrentSubTransactionId();

	if (undo_records != nullptr && undo_records->subid == subid)
		return;
	record = (SwitchUndo *) MemoryContextAllocZero(cache_context, sizeof(SwitchUndo));
	record->entries = (TemplateCacheEntry *)
		MemoryContextAlloc(cache_context,
						   Max(hash_get_num_entries(template_cache), 1) * sizeof(TemplateCacheEntry));
	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		TemplateCacheEntry *copy;

		if (entry->from_shared_schema)
			continue;
		copy = &record->entries[record->count++];
		*copy = *entry;
		copy->attmap = copy_map(entry->attmap);
	}
	strlcpy(record->schema, current_schema, NAMEDATALEN);
	record->subid = subid;
	record->older = undo_records;
	undo_records = record;
}

/*
 * A switch made in a subtransaction belongs to its parent once it commits,
 * unless the parent switched before it; one rolled back is undone.
 */
void
halvet_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
						SubTransactionId parentSubid, void *arg)
{
	(void) arg;
	if (undo_records == nullptr || undo_records->subid != mySubid)
		return;
	if (event == SUBXACT_EVENT_COMMIT_SUB)
	{
		if (undo_records->older != nullptr && undo_records->older->subid == parentSubid)
			pop_switch_undo();
		else
			undo_records->subid = parentSubid;
	}
	else if (event == SUBXACT_EVENT_ABORT_SUB)
		restore_switch_undo();
}

void
halvet_xact_callback(XactEvent event, void *arg)
{
	(void) arg;
	switch (event)
	{
		case XACT_EVENT_PRE_COMMIT:
		case XACT_EVENT_PRE_PREPARE:
			if (template_cache != nullptr && temp_suspects)
				settle_temp_suspects();
			return;
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PREPARE:
			discard_switch_undo();
			xact_seq++;
			return;
		case XACT_EVENT_ABORT:
			/* Back to before the transaction's first switch. */
			while (undo_records != nullptr && undo_records->older != nullptr)
				pop_switch_undo();
			if (undo_records != nullptr)
				restore_switch_undo();
			if (template_cache != nullptr)
				unlink_rolled_back();
			xact_seq++;
			return;
		default:
			return;
	}
}

/*
 * A relation's cached description changed.  Entries whose template or temp
 * table it was compare their columns again at the next use.  A registry's
 * invalidation announces that rows left it (the extension's management
 * functions send one), so the entries it gave ask it again at the next
 * statement.  No catalogue access here: this runs inside invalidation
 * processing, aborts included.
 */
void
halvet_relcache_callback(Datum arg, Oid relid)
{
	EntryScan	scan;
	TemplateCacheEntry *entry;
	bool		shared_changed;
	bool		firm_changed;

	(void) arg;
	if (template_cache == nullptr)
		return;
	shared_changed = relid == InvalidOid || relid == shared_registry;
	firm_changed = relid == InvalidOid || relid == firm_registry;
	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (entry->from_shared_schema ? shared_changed : firm_changed)
		{
			entry->verify_registration = true;
			pending_registrations = true;
		}
		if (!has_temp(entry))
			continue;
		if (relid == InvalidOid || entry->temp_relid == relid)
		{
			entry->link = TempLink::Suspect;
			temp_suspects = true;
		}
		else if (entry->template_relid == relid &&
				 (entry->link == TempLink::Linked || entry->link == TempLink::Conflict))
			entry->link = TempLink::Unchecked;
		if (needs_check(entry))
			pending_recheck = true;
	}
}

}								/* namespace halvet */
