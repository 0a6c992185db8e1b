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
 *
 * Nothing done per statement or per invalidation depends on the number of
 * templates: an index by temp-table OID finds the entries an invalidation
 * or a plan concerns, and the entries that may need settling are counted
 * or listed as they are marked.  An invalidation of everything (a cache
 * reset) marks only the entries linked to a temp table, through that
 * index; every other entry is checked when it is next used, for a session
 * that falls behind the invalidation queue gets resets in a row, and a
 * walk of a large registry at each would keep it behind.
 */
#include "cache.h"

#include "activity.h"
#include "kept.h"
#include "table_directory.h"
#include "temp_table.h"

extern "C"
{
#include "catalog/namespace.h"
#include "mb/pg_wchar.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/plancache.h"
}

namespace halvet
{

HTAB	   *template_cache = nullptr;

namespace
{

constexpr long initial_cache_size = 64;

MemoryContext cache_context = nullptr;

/* The entries linked to each temp table: temp OID -> first entry. */
struct TempIndexEntry
{
	Oid			temp_relid;		/* hash key */
	TemplateCacheEntry *first;
};

HTAB	   *temp_index = nullptr;

/* Entries not of the shared schema. */
int			firm_count = 0;


/*
 * The lowest and the highest OID of the entries made since the cache was
 * made: a relation outside them has none.  The temp tables that other
 * sessions make and drop are newer than the templates, and under churn a
 * session takes in thousands of their invalidations a second, for each of
 * which a miss in a cache of thousands of entries costs more than the rest
 * of the callback.
 */
Oid			lowest_entry = OID_MAX;
Oid			highest_entry = InvalidOid;

/*
 * Templates that may have been dropped since the last purge (invalidated,
 * or entered since), and temp tables that may have been dropped since the
 * last commit.
 */
List	   *drop_candidates = NIL;
List	   *suspect_temps = NIL;

/*
 * Cache resets taken in so far.  An entry that has not seen the latest
 * (reset_seen behind) may have missed an invalidation of its registry: it
 * asks the registry again at its next use.
 */
uint64		resets = 0;

/*
 * Templates whose link an abort may break: linked to a table created in
 * this transaction, or to one found gone.  An abort looks at these only.
 */
List	   *abort_candidates = NIL;

/* Counts transactions, so an entry can tell whether its table is this one's. */
uint64		xact_seq = 1;

/* Some entry is Suspect: settle it before the transaction commits. */
bool		temp_suspects = false;

/* The registries last read for each shared schema and for the firm. */
Oid			shared_registries[max_shared_schemas];
Oid			firm_registry = InvalidOid;

/* Some entry has verify_registration set. */
bool		pending_registrations = false;

/* Counts the times look-up answers were forgotten (forget_answers). */
uint64		answers_forgotten = 0;

/*
 * Asks the registries looked up by name about a relation (registry.cpp
 * sets it): the naming of a shared schema's session table asks about
 * relations no statement has named.
 */
bool		(*listing_lookup) (Oid relid) = nullptr;

/*
 * The templates whose entry has verify_registration set, each listed once
 * when the mark is set, so that asking the registries looks at those
 * entries and not at the whole cache: after a cache reset two entries may
 * ask in a cache of thousands.
 */
List	   *registration_asks = NIL;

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
	RegistryContents *contents; /* what the firm's registry listed */
	AsideFrame *frames;
	SwitchUndo *older;
};

SwitchUndo *undo_records = nullptr;

/* One entry of a firm set aside, and its session table (0: none kept). */
struct AsideEntry
{
	Oid			template_relid;
	Oid			temp_relid;
	bool		on_commit_preserve;
	bool		created_here;	/* the table was made in this transaction */
	bool		kept;			/* a kept table, under its set-aside name */
	char		tmp_name[NAMEDATALEN];
};

}								/* namespace */

struct AsideFrame
{
	char		firm[NAMEDATALEN];
	char		first_firm[NAMEDATALEN];	/* loaded before the first switch */
	RegistryContents *contents; /* what the firm's registry listed */
	int			count;
	AsideEntry *entries;
	AsideFrame *older;
};

namespace
{

/*
 * The firms set aside in this transaction, latest first, in
 * TopTransactionContext.  A frame given back is left out of a new chain
 * rather than unlinked, so that an undo record can bring back the chain it
 * saw.
 */
AsideFrame *aside_frames = nullptr;

/* One template a registry lists: what its entry is made from. */
struct RegisteredTemplate
{
	Oid			relid;			/* hash key: the template table */
	bool		preserve;
	char		name[NAMEDATALEN];
};

/* A relation that a look-up by name found not listed, and when. */
struct UnlistedRelation
{
	Oid			relid;			/* hash key */
	uint64		xact;			/* current_xact_seq() of the look-up */
	bool		xact_only;		/* holds for that transaction only */
};

}								/* namespace */

struct RegistryContents
{
	MemoryContext context;		/* holds this and the table */
	HTAB	   *templates;		/* RegisteredTemplate by OID */
	Oid			registry;
	char		schema[NAMEDATALEN];
	int			holders;
	uint64		reset_seen;		/* cache resets when it was read */
	bool		unpurged;		/* its templates may be gone since the read */
	bool		verify;			/* the registry was invalidated since */
	bool		watched;		/* it carried the change triggers when read */
	bool		recheck_watch;	/* invalidated since: does it still? */
	uint64		read_xact;		/* the transaction that read it */
	Oid			lowest;			/* no template outside these OIDs: see */
	Oid			highest;		/* lowest_entry */

	/*
	 * Looked up by name (see contents_create_by_name): templates holds what
	 * the look-ups found listed, unlisted the relations they found not
	 * listed, each with the transaction that asked.
	 */
	bool		by_name;
	Oid			namespace_oid;	/* the registry's schema */
	HTAB	   *unlisted;		/* UnlistedRelation by OID */
};

namespace
{

/*
 * What the loaded shared schemas' and the loaded firm's registries list;
 * shared_contents[0] is hvadmin's.
 */
RegistryContents *shared_contents[max_shared_schemas];
RegistryContents *firm_contents = nullptr;

/*
 * Contents that a firm set aside or an undo record of this transaction
 * refers to: held until the transaction ends, when those go.
 */
List	   *xact_held_contents = NIL;

void
hold_for_xact(RegistryContents *contents)
{
	MemoryContext old;

	if (contents == nullptr)
		return;
	contents_hold(contents);
	old = MemoryContextSwitchTo(TopMemoryContext);
	xact_held_contents = lappend(xact_held_contents, contents);
	MemoryContextSwitchTo(old);
}

void
release_xact_contents()
{
	/* Nearly every transaction holds none: no list to free. */
	if (xact_held_contents == NIL)
		return;
	foreach_ptr(RegistryContents, contents, xact_held_contents)
		contents_release(contents);
	list_free(xact_held_contents);
	xact_held_contents = NIL;
}

RegisteredTemplate *
registered_in(RegistryContents *contents, Oid relid)
{
	if (contents == nullptr || relid < contents->lowest || relid > contents->highest)
		return nullptr;
	return (RegisteredTemplate *) hash_search(contents->templates, &relid, HASH_FIND, nullptr);
}

/* A template that left its registry, or is gone: no entry is made for it. */
void
forget_registered(Oid relid)
{
	for (int i = 0; i < shared_schema_count(); i++)
	{
		if (shared_contents[i] != nullptr)
			hash_search(shared_contents[i]->templates, &relid, HASH_REMOVE, nullptr);
	}
	if (firm_contents != nullptr)
		hash_search(firm_contents->templates, &relid, HASH_REMOVE, nullptr);
}

/* The shared schema whose loaded registry lists the template, or -1. */
int
shared_listing(Oid relid)
{
	for (int i = 0; i < shared_schema_count(); i++)
	{
		if (registered_in(shared_contents[i], relid) != nullptr)
			return i;
	}
	return -1;
}

/* The shared schema whose registry the relation is, or -1. */
int
changed_shared_registry(Oid relid)
{
	for (int i = 0; i < shared_schema_count(); i++)
	{
		if (shared_registries[i] == relid)
			return i;
	}
	return -1;
}

/* Purge what every loaded registry listed (see purge_contents). */
int		purge_contents(RegistryContents *contents);

int
purge_all_contents()
{
	int			stale = 0;

	for (int i = 0; i < shared_schema_count(); i++)
		stale += purge_contents(shared_contents[i]);
	return stale + purge_contents(firm_contents);
}

/*
 * A read's templates existed for it, but a drop may have been announced
 * before they were known: at the first purge after the read, those
 * without entry are looked at (an entry is a candidate of its own).
 */
int
purge_contents(RegistryContents *contents)
{
	HASH_SEQ_STATUS status;
	RegisteredTemplate *registered;
	List	   *gone = NIL;
	int			stale = 0;

	if (contents == nullptr || !contents->unpurged)
		return 0;
	contents->unpurged = false;
	hash_seq_init(&status, contents->templates);
	while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
	{
		if (find_entry(registered->relid) == nullptr && !relation_exists(registered->relid))
			gone = lappend_oid(gone, registered->relid);
	}
	foreach_oid(relid, gone)
	{
		hash_search(contents->templates, &relid, HASH_REMOVE, nullptr);
		stale++;
	}
	list_free(gone);
	return stale;
}

/* The entry of a listed template, made now if it has none. */
TemplateCacheEntry *
enter_from(RegistryContents *contents, Oid relid, Side side)
{
	RegisteredTemplate *registered = registered_in(contents, relid);
	TemplateCacheEntry *entry;

	if (registered == nullptr)
		return nullptr;
	entry = find_entry(relid);
	if (entry != nullptr)
		return entry;
	entry = enter_entry(relid, registered->name, registered->preserve, side);

	/* A reset since the read may have hidden a registry's invalidation. */
	entry->reset_seen = contents->reset_seen;
	return entry;
}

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

List	   *append_oid(List *list, Oid relid);
void		note_abort_candidate(TemplateCacheEntry *entry);

/* Every change of an entry's link goes through here. */
void
set_link(TemplateCacheEntry *entry, TempLink link)
{
	if (link == TempLink::Gone && entry->link != TempLink::Gone)
	{
		note_abort_candidate(entry);
		/* Other sessions' DDL and the monitor no longer count the table. */
		directory_remove(entry->temp_relid);
	}
	if (link == TempLink::Linked)
		entry->linked_ddl = session_ddl_count();
	entry->table_only = false;
	entry->link = link;
}

void
index_add(TemplateCacheEntry *entry)
{
	bool		found;
	TempIndexEntry *slot = (TempIndexEntry *)
		hash_search(temp_index, &entry->temp_relid, HASH_ENTER, &found);

	if (!found)
		slot->first = nullptr;
	entry->next_sharing = slot->first;
	slot->first = entry;
}

void
index_remove(TemplateCacheEntry *entry)
{
	TempIndexEntry *slot = (TempIndexEntry *)
		hash_search(temp_index, &entry->temp_relid, HASH_FIND, nullptr);
	TemplateCacheEntry **link;

	if (slot == nullptr)
		return;
	for (link = &slot->first; *link != nullptr; link = &(*link)->next_sharing)
	{
		if (*link == entry)
		{
			*link = entry->next_sharing;
			break;
		}
	}
	entry->next_sharing = nullptr;
	if (slot->first == nullptr)
		hash_search(temp_index, &entry->temp_relid, HASH_REMOVE, nullptr);
}

/* Lists live in the cache's context; callbacks append to them. */
List *
append_oid(List *list, Oid relid)
{
	MemoryContext old = MemoryContextSwitchTo(cache_context);

	list = lappend_oid(list, relid);
	MemoryContextSwitchTo(old);
	return list;
}

void
note_abort_candidate(TemplateCacheEntry *entry)
{
	abort_candidates = append_oid(abort_candidates, entry->template_relid);
}

/* The entry asks its registry, at the next statement, whether it is listed. */
void
note_registration_ask(TemplateCacheEntry *entry)
{
	pending_registrations = true;
	if (entry->verify_registration)
		return;
	entry->verify_registration = true;
	registration_asks = append_oid(registration_asks, entry->template_relid);
}

void
note_drop_candidate(TemplateCacheEntry *entry)
{
	if (entry->drop_candidate)
		return;
	entry->drop_candidate = true;
	drop_candidates = append_oid(drop_candidates, entry->template_relid);
}

void
mark_suspect(TemplateCacheEntry *entry)
{
	/*
	 * A table found dropped stays so: an invalidation does not bring it
	 * back, and the abort or the next use forgets it whenever the
	 * invalidation came.
	 */
	if (entry->link == TempLink::Gone)
		return;
	set_link(entry, TempLink::Suspect);
	temp_suspects = true;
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
		TemplateCacheEntry *saved = &record->entries[i];
		TemplateCacheEntry *entry = find_entry(saved->template_relid);
		TempLink	link = saved->link;

		if (entry != nullptr)
			remove_entry(entry);
		entry = enter_entry(saved->template_relid, saved->registered_name,
							saved->on_commit_preserve, Side::Firm);
		if (link == TempLink::None)
			continue;
		link_temp(entry, saved->temp_relid, saved->attmap,
				  saved->created_xact == xact_seq);
		if (link == TempLink::Linked || link == TempLink::Conflict)
			link = TempLink::Unchecked;
		if (link == TempLink::Suspect)
		{
			mark_suspect(entry);
			suspect_temps = append_oid(suspect_temps, entry->temp_relid);
		}
		else
			set_link(entry, link);
	}
	set_loaded_firm(record->schema);
	set_loaded_contents(Side::Firm, record->contents);
	aside_frames = record->frames;
	pop_switch_undo();
	/* A firm change, undone: plans rerouted for the other firm go, as a switch's do. */
	ResetPlanCache();
}

/*
 * Settle suspected drops while catalogue access is still allowed: a temp
 * table that is gone when its transaction commits was dropped for good.
 */
void
settle_suspect(TemplateCacheEntry *entry)
{
	bool		table_only = entry->table_only;

	if (entry->link != TempLink::Suspect)
		return;
	if (relation_exists(entry->temp_relid))
	{
		set_link(entry, TempLink::Unchecked);
		entry->table_only = table_only;
	}
	else
		set_link(entry, TempLink::Gone);
}

void
settle_temp_suspects()
{
	/*
	 * Taken off first: the look-ups below may take in invalidations, whose
	 * marks go to a fresh list.
	 */
	List	   *suspects = suspect_temps;

	suspect_temps = NIL;
	temp_suspects = false;
	foreach_oid(temp_relid, suspects)
	{
		for (TemplateCacheEntry *entry = first_linked_to(temp_relid);
			 entry != nullptr; entry = entry->next_sharing)
			settle_suspect(entry);
	}
	list_free(suspects);
}

/*
 * After an abort, without catalogue access: a temp table the rollback
 * removed is one created in this very transaction, and a table known
 * dropped is forgotten with it.
 */
void
unlink_rolled_back()
{
	int			reset = 0;

	foreach_oid(template_relid, abort_candidates)
	{
		TemplateCacheEntry *entry = find_entry(template_relid);

		if (entry == nullptr || !has_temp(entry))
			continue;
		if (entry->created_xact == xact_seq || entry->link == TempLink::Gone)
		{
			unlink_temp(entry);
			reset++;
		}
	}
	list_free(abort_candidates);
	abort_candidates = NIL;
	if (reset > 0)
		elog(DEBUG1, "halvet: xact abort - reset %d temp entries", reset);
}

/* After a commit only the entries found gone stay candidates. */
void
keep_gone_candidates()
{
	List	   *gone = NIL;

	foreach_oid(template_relid, abort_candidates)
	{
		TemplateCacheEntry *entry = find_entry(template_relid);

		if (entry != nullptr && entry->link == TempLink::Gone &&
			!list_member_oid(gone, template_relid))
			gone = append_oid(gone, template_relid);
	}
	list_free(abort_candidates);
	abort_candidates = gone;
}

/*
 * A cache reset: every entry linked to a temp table asks its registry again
 * at the next statement, and its table may be gone.  Found through the
 * index of temp tables, so that the work is that of the linked entries.
 */
void
mark_linked_after_reset()
{
	HASH_SEQ_STATUS status;
	TempIndexEntry *slot;

	if (temp_index == nullptr)
		return;
	hash_seq_init(&status, temp_index);
	while ((slot = (TempIndexEntry *) hash_seq_search(&status)) != nullptr)
	{
		bool		listed = false;

		for (TemplateCacheEntry *entry = slot->first; entry != nullptr;
			 entry = entry->next_sharing)
		{
			entry->reset_seen = resets;
			entry->table_only = false;
			note_registration_ask(entry);
			note_drop_candidate(entry);
			if (entry->link == TempLink::Suspect || entry->link == TempLink::Gone)
				continue;
			if (!listed)
				suspect_temps = append_oid(suspect_temps, slot->temp_relid);
			listed = true;
			mark_suspect(entry);
		}
	}
}

}								/* namespace */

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
	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(Oid);
	ctl.entrysize = sizeof(TempIndexEntry);
	ctl.hcxt = cache_context;
	temp_index = hash_create("halvet temp table index", initial_cache_size, &ctl,
							 HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
	elog(DEBUG1, "halvet: cache initialized");
}

TemplateCacheEntry *
find_entry(Oid template_relid)
{
	if (template_cache == nullptr)
		return nullptr;
	if (template_relid < lowest_entry || template_relid > highest_entry)
		return nullptr;
	return (TemplateCacheEntry *) hash_search(template_cache, &template_relid,
											  HASH_FIND, nullptr);
}

namespace
{

/*
 * Is the name taken for a session table of shared schema "index"'s
 * template: listed by a shared schema before it (by any, for index -1), or
 * borne by the session table of another shared schema's template?  Asked of the catalogue, by
 * name in each other shared schema, so that the cost is the number of
 * shared schemas, not of templates.
 */
bool
shared_name_taken(const char *name, int index)
{
	for (int i = 0; i < shared_schema_count(); i++)
	{
		Oid			nsp;
		Oid			other;
		TemplateCacheEntry *entry;

		if (i == index ||
			(nsp = get_namespace_oid(shared_schema_at(i), true)) == InvalidOid ||
			(other = get_relname_relid(name, nsp)) == InvalidOid)
			continue;
		if ((index < 0 || i < index) && listing_lookup != nullptr &&
			contents_by_name(shared_contents[i]))
			listing_lookup(other);
		if ((index < 0 || i < index) && registered_in(shared_contents[i], other) != nullptr)
			return true;
		entry = find_entry(other);
		if (entry != nullptr && strcmp(entry->tmp_name, name) == 0)
			return true;
	}
	return false;
}

/*
 * The name of the session table of a shared schema's template: the
 * template's own, unless that is taken (shared_name_taken); then the name
 * followed by _ and its schema's, or by _ and its OID when that too is
 * taken (or the schema's name is too long to follow), cut to fit a name.
 */
void
name_shared_table(char *out, const char *name, int index, Oid template_relid)
{
	char		suffix[NAMEDATALEN + 12];
	int			keep;

	strlcpy(out, name, NAMEDATALEN);
	if (shared_schema_count() == 1 || !shared_name_taken(name, index))
		return;
	for (int attempt = 0; attempt < 2; attempt++)
	{
		if (attempt == 0 && strlen(shared_schema_at(index)) >= NAMEDATALEN / 2)
			continue;
		if (attempt == 0)
			snprintf(suffix, sizeof(suffix), "_%s", shared_schema_at(index));
		else
			snprintf(suffix, sizeof(suffix), "_%u", template_relid);
		keep = pg_mbcliplen(name, strlen(name),
							Max(NAMEDATALEN - 1 - (int) strlen(suffix), 1));
		snprintf(out, NAMEDATALEN, "%.*s%s", keep, name, suffix);
		if (!shared_name_taken(out, -1))
			return;
	}
}

}								/* namespace */

/* The entry of a template, made without temp table if it is new. */
TemplateCacheEntry *
enter_entry(Oid template_relid, const char *name, bool on_commit_preserve,
			Side side)
{
	bool		found;
	TemplateCacheEntry *entry;
	bool		from_shared_schema = side != Side::Firm;

	lowest_entry = Min(lowest_entry, template_relid);
	highest_entry = Max(highest_entry, template_relid);
	entry = (TemplateCacheEntry *)
		hash_search(template_cache, &template_relid, HASH_ENTER, &found);

	if (!found)
	{
		entry->template_relid = template_relid;
		entry->from_shared_schema = from_shared_schema;
		entry->shared_index = from_shared_schema ? static_cast<uint8>(side) : 0;
		entry->on_commit_preserve = on_commit_preserve;
		strlcpy(entry->registered_name, name ? name : "", NAMEDATALEN);
		if (from_shared_schema)
			name_shared_table(entry->tmp_name, entry->registered_name,
							  static_cast<int>(side), template_relid);
		else
			strlcpy(entry->tmp_name, entry->registered_name, NAMEDATALEN);
		entry->attmap = nullptr;
		entry->verify_registration = false;
		entry->temp_relid = InvalidOid;
		entry->link = TempLink::None;
		entry->created_xact = 0;
		entry->next_sharing = nullptr;
		entry->drop_candidate = false;
		entry->rules_pending = false;
		entry->reset_seen = resets;
		entry->linked_ddl = 0;
		entry->table_only = false;
		if (!from_shared_schema)
			firm_count++;

		/*
		 * The template existed for the read that entered it, but its drop
		 * may have been announced before the entry was there to be marked.
		 */
		note_drop_candidate(entry);
	}
	return entry;
}

void
remove_entry(TemplateCacheEntry *entry)
{
	/*
	 * An entry made again (each switch back to a firm makes its entries
	 * anew) is a candidate again: the list must not keep the old one.
	 */
	if (entry->drop_candidate)
		drop_candidates = list_delete_oid(drop_candidates, entry->template_relid);
	unlink_temp(entry);
	if (!entry->from_shared_schema)
		firm_count--;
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

/*
 * Forget the whole cache, and what was noted of the registries and of
 * earlier switches: the session's temporary tables are gone, and the module
 * starts again as in a new session, which has no cache until its first
 * statement.  DISCARD ALL, the only caller, resets the plan cache itself.
 */
void
forget_all_entries()
{
	if (cache_context != nullptr)
		MemoryContextDelete(cache_context);
	cache_context = nullptr;
	template_cache = nullptr;
	temp_index = nullptr;
	lowest_entry = OID_MAX;
	highest_entry = InvalidOid;
	firm_count = 0;
	drop_candidates = NIL;
	suspect_temps = NIL;
	abort_candidates = NIL;
	temp_suspects = false;
	undo_records = nullptr;
	aside_frames = nullptr;
	for (int i = 0; i < max_shared_schemas; i++)
	{
		shared_registries[i] = InvalidOid;
		if (shared_contents[i] != nullptr)
			contents_release(shared_contents[i]);
		shared_contents[i] = nullptr;
	}
	firm_registry = InvalidOid;
	pending_registrations = false;
	registration_asks = NIL;
	set_loaded_contents(Side::Firm, nullptr);
	/* The next load reads halvet.shared_schemas again. */
	unfix_shared_schemas();
	release_xact_contents();
}

bool
has_firm_entries()
{
	return firm_count > 0 || (firm_contents != nullptr && contents_count(firm_contents) > 0);
}

RegistryContents *
contents_create(Oid registry, const char *schema, long rows)
{
	/* Under the caller's context until held: an error while reading frees it. */
	MemoryContext context = AllocSetContextCreate(CurrentMemoryContext, "halvet registry contents",
												  ALLOCSET_SMALL_SIZES);
	RegistryContents *contents = (RegistryContents *)
		MemoryContextAllocZero(context, sizeof(RegistryContents));
	HASHCTL		ctl;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(Oid);
	ctl.entrysize = sizeof(RegisteredTemplate);
	ctl.hcxt = context;
	contents->context = context;
	contents->templates = hash_create("halvet registered templates", Max(rows, 16), &ctl,
									  HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
	contents->registry = registry;
	strlcpy(contents->schema, schema, NAMEDATALEN);
	contents->reset_seen = resets;
	contents->lowest = OID_MAX;
	contents->highest = InvalidOid;
	return contents;
}

/* A template listed twice keeps the action of the row read first. */
void
contents_add(RegistryContents *contents, Oid relid, const char *name, bool preserve)
{
	bool		found;
	RegisteredTemplate *registered = (RegisteredTemplate *)
		hash_search(contents->templates, &relid, HASH_ENTER, &found);

	if (found)
		return;
	if (contents->by_name)
		hash_search(contents->unlisted, &relid, HASH_REMOVE, nullptr);
	contents->lowest = Min(contents->lowest, relid);
	contents->highest = Max(contents->highest, relid);
	registered->preserve = preserve;
	strlcpy(registered->name, name, NAMEDATALEN);
}

/*
 * Contents that are not read at the load but asked, relation by relation,
 * when one is first needed: a look-up in the registry's unique index on
 * tmp_name (registry.cpp).  Lasting answers are those of a watched
 * registry (contents_read), whose change triggers announce each change by
 * an invalidation of the registry or of the table it names; any other
 * registry's "not listed" holds for the transaction that asked only, as
 * it may be written unseen.
 */
RegistryContents *
contents_create_by_name(Oid registry, const char *schema, Oid namespace_oid)
{
	RegistryContents *contents = contents_create(registry, schema, 16);
	HASHCTL		ctl;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = sizeof(Oid);
	ctl.entrysize = sizeof(UnlistedRelation);
	ctl.hcxt = contents->context;
	contents->unlisted = hash_create("halvet relations not listed", 16, &ctl,
									 HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
	contents->by_name = true;
	contents->namespace_oid = namespace_oid;
	return contents;
}

bool
contents_by_name(const RegistryContents *contents)
{
	return contents != nullptr && contents->by_name;
}

Oid
contents_namespace(const RegistryContents *contents)
{
	return contents->namespace_oid;
}

Oid
contents_registry(const RegistryContents *contents)
{
	return contents->registry;
}

const char *
contents_schema(const RegistryContents *contents)
{
	return contents->schema;
}

/* What the contents say of a relation; only by-name contents can not know. */
Listing
contents_listing(const RegistryContents *contents, Oid relid)
{
	UnlistedRelation *unlisted;

	if (contents == nullptr)
		return Listing::Unlisted;
	if (registered_in(const_cast<RegistryContents *>(contents), relid) != nullptr)
		return Listing::Listed;
	if (!contents->by_name)
		return Listing::Unlisted;
	unlisted = (UnlistedRelation *) hash_search(contents->unlisted, &relid, HASH_FIND, nullptr);
	if (unlisted != nullptr &&
		((contents->watched && !unlisted->xact_only) || unlisted->xact == xact_seq))
		return Listing::Unlisted;
	return Listing::Unknown;
}

void
contents_add_unlisted(RegistryContents *contents, Oid relid, bool xact_only)
{
	UnlistedRelation *unlisted = (UnlistedRelation *)
		hash_search(contents->unlisted, &relid, HASH_ENTER, nullptr);

	unlisted->xact = xact_seq;
	unlisted->xact_only = xact_only;
}

long
contents_count(const RegistryContents *contents)
{
	return hash_get_num_entries(contents->templates);
}

/* Were these contents read from that registry of that schema? */
bool
contents_of(const RegistryContents *contents, Oid registry, const char *schema)
{
	return contents != nullptr && contents->registry == registry &&
		strcmp(contents->schema, schema) == 0;
}

void
contents_hold(RegistryContents *contents)
{
	if (contents->holders++ == 0)
		MemoryContextSetParent(contents->context, TopMemoryContext);
}

void
contents_release(RegistryContents *contents)
{
	if (--contents->holders == 0)
		MemoryContextDelete(contents->context);
}

namespace
{

/*
 * Forget what look-ups by name answered: of one relation, or (InvalidOid)
 * of all.  A template that has an entry keeps its answer: its entry asks
 * the registry itself when the registry changes.  Runs inside invalidation
 * processing: no catalogue access.
 */
void
forget_answers(RegistryContents *contents, Oid relid)
{
	HASH_SEQ_STATUS status;
	RegisteredTemplate *registered;
	UnlistedRelation *unlisted;

	if (!contents_by_name(contents))
		return;
	answers_forgotten++;
	if (relid != InvalidOid)
	{
		hash_search(contents->unlisted, &relid, HASH_REMOVE, nullptr);
		if (find_entry(relid) == nullptr)
			hash_search(contents->templates, &relid, HASH_REMOVE, nullptr);
		return;
	}
	/*
	 * What is left has entries, which ask again after a reset themselves.
	 * A relation found no template in this transaction stays none until it
	 * ends, so that its rows are not split between its own table and a
	 * session table; from the next on it is asked again.
	 */
	contents->reset_seen = resets;
	hash_seq_init(&status, contents->unlisted);
	while ((unlisted = (UnlistedRelation *) hash_seq_search(&status)) != nullptr)
	{
		if (unlisted->xact == xact_seq)
			unlisted->xact_only = true;
		else
			hash_search(contents->unlisted, &unlisted->relid, HASH_REMOVE, nullptr);
	}
	hash_seq_init(&status, contents->templates);
	while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
	{
		if (find_entry(registered->relid) == nullptr)
			hash_search(contents->templates, &registered->relid, HASH_REMOVE, nullptr);
	}
}

/* The same for every loaded registry. */
void
forget_all_answers(Oid relid)
{
	for (int i = 0; i < shared_schema_count(); i++)
		forget_answers(shared_contents[i], relid);
	forget_answers(firm_contents, relid);
}

}								/* namespace */

void
set_listing_lookup(bool (*lookup) (Oid relid))
{
	listing_lookup = lookup;
}

/* Grows whenever look-up answers are forgotten. */
uint64
answers_forgotten_count()
{
	return answers_forgotten;
}

/* Did a look-up by name find the relation not listed (see contents_listing)? */
bool
known_unlisted(Oid relid)
{
	for (int i = 0; i < shared_schema_count(); i++)
	{
		if (contents_by_name(shared_contents[i]) &&
			contents_listing(shared_contents[i], relid) == Listing::Unlisted)
			return true;
	}
	return contents_by_name(firm_contents) &&
		contents_listing(firm_contents, relid) == Listing::Unlisted;
}

/*
 * What the loaded shared schema's or firm's registry lists now.  Its
 * templates may have gone since it was read (a firm given back, a switch
 * undone): the next purge looks.
 */
void
set_loaded_contents(Side side, RegistryContents *contents, bool unpurged)
{
	RegistryContents **slot = side == Side::Firm ? &firm_contents :
		&shared_contents[static_cast<int>(side)];
	RegistryContents *old = *slot;

	if (contents != nullptr)
	{
		contents_hold(contents);
		contents->unpurged = contents->unpurged || unpurged;
	}
	/* Given back: what it did not list may be listed since. */
	if (contents != old && contents_by_name(contents))
		forget_answers(contents, InvalidOid);
	*slot = contents;
	if (old != nullptr)
		contents_release(old);
}

RegistryContents *
loaded_contents(Side side)
{
	return side == Side::Firm ? firm_contents : shared_contents[static_cast<int>(side)];
}

/*
 * The entry of a template that a loaded registry lists, made at its first
 * need.  The shared schemas' registries are asked first, as they were
 * read first.  nullptr when none lists it.
 */
TemplateCacheEntry *
enter_registered(Oid relid)
{
	int			shared;

	if (template_cache == nullptr)
		return nullptr;
	shared = shared_listing(relid);
	if (shared >= 0)
		return enter_from(shared_contents[shared], relid, shared_side(shared));
	return enter_from(firm_contents, relid, Side::Firm);
}

/* The same for a template of the loaded firm's registry only. */
TemplateCacheEntry *
enter_registered_firm(Oid relid)
{
	if (template_cache == nullptr || shared_listing(relid) >= 0)
		return nullptr;
	return enter_from(firm_contents, relid, Side::Firm);
}

bool
is_registered(Oid relid)
{
	return registered_in(firm_contents, relid) != nullptr || shared_listing(relid) >= 0;
}

/* The name under which the contents list a template, or nullptr. */
const char *
registered_name(const RegistryContents *contents, Oid relid)
{
	RegisteredTemplate *registered = (RegisteredTemplate *)
		hash_search(contents->templates, &relid, HASH_FIND, nullptr);

	return registered != nullptr ? registered->name : nullptr;
}

/* A template its registry no longer lists. */
void
forget_registered_template(Oid relid)
{
	forget_registered(relid);
}

/* Every template the loaded registries list gets its entry (the monitor). */
void
enter_all_registered()
{
	for (int i = -1; i < shared_schema_count(); i++)
	{
		RegistryContents *contents = i < 0 ? firm_contents : shared_contents[i];
		HASH_SEQ_STATUS status;
		RegisteredTemplate *registered;
		List	   *relids = NIL;

		if (contents == nullptr || template_cache == nullptr)
			continue;
		hash_seq_init(&status, contents->templates);
		while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
			relids = lappend_oid(relids, registered->relid);
		foreach_oid(relid, relids)
			(void) enter_registered(relid);
		list_free(relids);
	}
}

/*
 * A read of a registry: whether it carried the kit's change triggers, which
 * announce every change of its rows, so that the read stays right across
 * transactions until one of their invalidations arrives.
 */
void
contents_read(RegistryContents *contents, bool watched)
{
	contents->watched = watched;
	contents->recheck_watch = false;
	contents->read_xact = xact_seq;
}

/*
 * Must that side's registry be read again before its templates are used?
 * One without the change triggers can be written unseen, by any session
 * or without the module: what a read found holds for its transaction only.
 */
bool
registry_needs_reading(Side side)
{
	RegistryContents *contents = loaded_contents(side);

	return contents != nullptr && !contents->watched && contents->read_xact != xact_seq;
}

/* Has any loaded registry to be read again?  A few tests, for every hook. */
bool
any_registry_needs_reading()
{
	if (registry_needs_reading(Side::Firm))
		return true;
	for (int i = 0; i < shared_schema_count(); i++)
	{
		if (registry_needs_reading(shared_side(i)))
			return true;
	}
	return false;
}

/*
 * The registry was invalidated since it was read: the triggers may have
 * been dropped or disabled.  True once; the caller looks and tells
 * contents_still_watched.
 */
bool
contents_recheck_watch(Side side)
{
	RegistryContents *contents = loaded_contents(side);

	if (contents == nullptr || !contents->recheck_watch)
		return false;
	contents->recheck_watch = false;
	return true;
}

void
contents_still_watched(Side side, bool watched)
{
	RegistryContents *contents = loaded_contents(side);

	if (contents != nullptr)
		contents->watched = contents->watched && watched;
}

/* Does the newer read list a template that the older did not? */
bool
contents_add_templates(const RegistryContents *newer, const RegistryContents *older)
{
	HASH_SEQ_STATUS status;
	RegisteredTemplate *registered;
	bool		added = false;

	if (newer == nullptr)
		return false;
	hash_seq_init(&status, newer->templates);
	while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
	{
		if (older == nullptr ||
			hash_search(older->templates, &registered->relid, HASH_FIND, nullptr) == nullptr)
		{
			added = true;
			hash_seq_term(&status);
			break;
		}
	}
	return added;
}

/*
 * After a fresh read of the side's registry: the entries of that side that
 * it no longer lists are forgotten (the session's table of each stays, an
 * ordinary temp table from then on), the others take the ON COMMIT action
 * it gives them now for their next table.  An entry of an earlier firm
 * (namespace) is not judged by this registry, and a dropped template is
 * the stale purge's business.  Returns how many were forgotten.
 */
int
forget_unread_entries(Side side, Oid namespace_oid)
{
	RegistryContents *contents = loaded_contents(side);
	EntryScan	scan;
	TemplateCacheEntry *entry;
	int			removed = 0;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		RegisteredTemplate *registered;

		if (entry->from_shared_schema ? side != shared_side(entry->shared_index) :
			side != Side::Firm)
			continue;
		/* Contents looked up by name are asked about each entry. */
		if (contents_by_name(contents) && listing_lookup != nullptr)
			listing_lookup(entry->template_relid);
		registered = contents != nullptr ? registered_in(contents, entry->template_relid) : nullptr;
		if (registered != nullptr)
		{
			entry->on_commit_preserve = registered->preserve;
			continue;
		}
		if (!relation_exists(entry->template_relid) ||
			get_rel_namespace(entry->template_relid) != namespace_oid)
			continue;
		elog(DEBUG1, "halvet: template %u (%s) is no longer registered",
			 entry->template_relid, entry->registered_name);
		remove_entry(entry);
		removed++;
	}
	return removed;
}

/*
 * Every template that a read of the whole registry found (read, not
 * loaded) gets its entry, and the loaded contents of that side, looked up
 * by name, know it listed.  Each is noted just before its entry is made:
 * an invalidation of everything while entries are made forgets what has
 * no entry yet.
 */
void
enter_all_read(const RegistryContents *read, Side side)
{
	RegistryContents *loaded = loaded_contents(side);
	HASH_SEQ_STATUS status;
	RegisteredTemplate *registered;
	List	   *found = NIL;

	if (!contents_by_name(loaded) || template_cache == nullptr)
		return;
	hash_seq_init(&status, read->templates);
	while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
	{
		RegisteredTemplate *copy = (RegisteredTemplate *) palloc(sizeof(RegisteredTemplate));

		*copy = *registered;
		found = lappend(found, copy);
	}
	foreach_ptr(RegisteredTemplate, template_read, found)
	{
		contents_add(loaded, template_read->relid, template_read->name, template_read->preserve);
		(void) enter_registered(template_read->relid);
	}
	list_free_deep(found);
}

/* The registry was invalidated since these contents were read. */
bool
contents_need_verifying(Side side)
{
	RegistryContents *contents = loaded_contents(side);

	return contents != nullptr && contents->verify;
}

/*
 * Keep of the contents only the templates whose names the registry still
 * lists (listed: every name it lists; nullptr when it has none), with the
 * action it gives them now.  A template registered since is found when
 * first met, by a read of its registry, as one registered after a load.
 */
void
verify_contents(Side side, HTAB *listed)
{
	RegistryContents *contents = loaded_contents(side);
	HASH_SEQ_STATUS status;
	RegisteredTemplate *registered;
	List	   *unlisted = NIL;

	if (contents == nullptr)
		return;
	contents->verify = false;
	hash_seq_init(&status, contents->templates);
	while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
	{
		ListedName *name = listed != nullptr ? (ListedName *)
			hash_search(listed, registered->name, HASH_FIND, nullptr) : nullptr;

		if (name == nullptr)
			unlisted = lappend_oid(unlisted, registered->relid);
		else
			registered->preserve = name->preserve;
	}
	foreach_oid(relid, unlisted)
		hash_search(contents->templates, &relid, HASH_REMOVE, nullptr);
	list_free(unlisted);
}

/*
 * A firm template and a shared template of one name share one session
 * table, since a session table bears its template's name: rows written
 * through one are read through the other, or the second use fails with the
 * structure conflict.  The kit refuses to register such a pair; a registry
 * written by hand may still hold one, which each load of the firm reports.
 */
/* A shared template by its name: the first shared schema's to list it. */
struct SharedName
{
	char		name[NAMEDATALEN];	/* hash key */
	Oid			relid;
	int			index;
};

namespace
{

/*
 * The shared templates looked up by name that bear the name of one of the
 * firm's templates, added to the names of the shared templates.
 */
void
add_shared_by_name(HTAB *shared_names)
{
	HASH_SEQ_STATUS status;
	RegisteredTemplate *registered;
	List	   *names = NIL;

	hash_seq_init(&status, firm_contents->templates);
	while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
		names = lappend(names, pstrdup(registered->name));
	foreach_ptr(char, name, names)
	{
		for (int i = 0; i < shared_schema_count(); i++)
		{
			Oid			nsp = get_namespace_oid(shared_schema_at(i), true);
			Oid			other;
			bool		found;
			SharedName *shared;

			if (!contents_by_name(shared_contents[i]) || nsp == InvalidOid ||
				(other = get_relname_relid(name, nsp)) == InvalidOid)
				continue;
			if (listing_lookup != nullptr)
				listing_lookup(other);
			if (registered_in(shared_contents[i], other) == nullptr)
				continue;
			shared = (SharedName *) hash_search(shared_names, name, HASH_ENTER, &found);
			if (!found || shared->index > i)
			{
				shared->relid = other;
				shared->index = i;
			}
			break;
		}
	}
	list_free_deep(names);
}

}								/* namespace */

void
warn_same_names(const char *firm)
{
	HASHCTL		ctl;
	HTAB	   *shared_names;
	HASH_SEQ_STATUS status;
	RegisteredTemplate *registered;
	long		shared_count = 0;

	bool		shared_by_name = false;

	/*
	 * A firm registry looked up by name has its pairs found at each first
	 * use instead (registry.cpp); a shared one is asked about the names
	 * of the firm's templates.
	 */
	for (int i = 0; i < shared_schema_count(); i++)
	{
		shared_by_name = shared_by_name || contents_by_name(shared_contents[i]);
		shared_count += shared_contents[i] != nullptr ? contents_count(shared_contents[i]) : 0;
	}
	if (contents_by_name(firm_contents) || firm_contents == nullptr ||
		contents_count(firm_contents) == 0 || (shared_count == 0 && !shared_by_name))
		return;

	/*
	 * The names of the registries' templates, as read, are compared: a
	 * firm of many templates would otherwise ask the catalogue for a
	 * relation of each name in each shared schema, mostly in vain, at every
	 * load.
	 */
	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = NAMEDATALEN;
	ctl.entrysize = sizeof(SharedName);
	ctl.hcxt = CurrentMemoryContext;
	shared_names = hash_create("halvet shared templates by name", shared_count, &ctl,
							   HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
	for (int i = 0; i < shared_schema_count(); i++)
	{
		if (shared_contents[i] == nullptr)
			continue;
		hash_seq_init(&status, shared_contents[i]->templates);
		while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
		{
			bool		found;
			SharedName *shared = (SharedName *)
				hash_search(shared_names, registered->name, HASH_ENTER, &found);

			if (found)
				continue;
			shared->relid = registered->relid;
			shared->index = i;
		}
	}
	if (shared_by_name)
		add_shared_by_name(shared_names);
	hash_seq_init(&status, firm_contents->templates);
	while ((registered = (RegisteredTemplate *) hash_seq_search(&status)) != nullptr)
	{
		Oid			other;
		Oid			shared_namespace;
		SharedName *shared;

		/* The firm may be a shared schema itself: a template is no pair. */
		if (shared_listing(registered->relid) >= 0 ||
			(shared = (SharedName *) hash_search(shared_names, registered->name,
												 HASH_FIND, nullptr)) == nullptr ||
			(shared_namespace = get_namespace_oid(shared_schema_at(shared->index), true)) == InvalidOid ||
			(other = get_relname_relid(registered->name, shared_namespace)) == InvalidOid ||
			other != shared->relid)
			continue;
		ereport(WARNING,
				(errmsg_internal("halvet: firm template %s.%s and shared template %s.%s have the same name",
								 firm, registered->name, shared_schema_at(shared->index),
								 shared->name),
				 errdetail_internal("Both use the session table \"%s\": what one writes the other reads, or its use fails if their columns differ.",
									registered->name),
				 errhint("Rename one of the two tables and its registry row.")));
	}
	hash_destroy(shared_names);
}

namespace
{

/*
 * A template that a read listed but that has no entry yet: forget it if
 * its table is gone.  True when it was forgotten.
 */
bool
forget_dropped_registered(Oid template_relid)
{
	if (!is_registered(template_relid) || relation_exists(template_relid))
		return false;
	forget_registered(template_relid);
	return true;
}

}								/* namespace */

/*
 * Forget the templates without entry whose table is gone; returns how
 * many.  Called before a registry is read again, which replaces what the
 * last read listed: the templates it no longer finds are counted here.
 * The candidates with an entry stay for remove_dropped_templates.
 */
int
remove_dropped_registered()
{
	List	   *candidates = drop_candidates;
	int			stale = 0;

	drop_candidates = NIL;
	foreach_oid(template_relid, candidates)
	{
		if (find_entry(template_relid) != nullptr)
			drop_candidates = append_oid(drop_candidates, template_relid);
		else if (forget_dropped_registered(template_relid))
			stale++;
	}
	list_free(candidates);
	return stale + purge_all_contents();
}

/*
 * Remove the entries whose template no longer exists; returns how many.
 * Only templates invalidated or entered since the last call can be gone.
 */
int
remove_dropped_templates()
{
	/* Taken off first, as the suspects are at commit. */
	List	   *candidates = drop_candidates;
	int			stale = 0;

	drop_candidates = NIL;
	foreach_oid(template_relid, candidates)
	{
		TemplateCacheEntry *entry = find_entry(template_relid);

		if (entry == nullptr)
		{
			if (forget_dropped_registered(template_relid))
				stale++;
			continue;
		}
		entry->drop_candidate = false;
		if (!relation_exists(template_relid))
		{
			remove_entry(entry);
			forget_registered(template_relid);
			stale++;
		}
	}
	list_free(candidates);
	return stale + purge_all_contents();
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
	if (!has_temp(entry) || entry->temp_relid != temp_relid)
	{
		if (has_temp(entry))
		{
			index_remove(entry);
			directory_remove(entry->temp_relid);
		}
		entry->temp_relid = temp_relid;
		index_add(entry);

		/*
		 * Other sessions' DDL on the template asks who uses it.  The
		 * action shown is the table's own: halvet_alter_template leaves a
		 * table with the action it was made with.
		 */
		directory_add(temp_relid, entry->template_relid, entry->registered_name,
					  !deletes_rows_at_commit(temp_relid));
	}
	set_link(entry, TempLink::Linked);
	entry->created_xact = created_in_xact ? xact_seq : 0;
	if (created_in_xact)
		note_abort_candidate(entry);
}

void
unlink_temp(TemplateCacheEntry *entry)
{
	set_map(entry, nullptr);
	if (has_temp(entry))
	{
		index_remove(entry);
		directory_remove(entry->temp_relid);
	}
	set_link(entry, TempLink::None);
	entry->temp_relid = InvalidOid;
	entry->created_xact = 0;
}

/*
 * The outcome of comparing a linked table with its template again.  An
 * invalidation turns a Conflict back into Unchecked or Suspect; whether the
 * conflict was known before is kept apart, so that plans are reset for it
 * once.
 */
void
settle_check(TemplateCacheEntry *entry, bool same, const AttrMap *attmap)
{
	set_map(entry, attmap);
	set_link(entry, same ? TempLink::Linked : TempLink::Conflict);
}

/*
 * An entry due for a check whose table alone was invalidated since it was
 * found alike, in a session that ran no utility statement and rolled
 * nothing back since, is alike still: only such statements change a
 * session table's structure.  The table's existence was asked already.
 */
void
relink_unchanged(TemplateCacheEntry *entry)
{
	if (entry->table_only && entry->linked_ddl == session_ddl_count())
		set_link(entry, TempLink::Linked);
}


TemplateCacheEntry *
first_linked_to(Oid temp_relid)
{
	TempIndexEntry *slot;

	if (temp_index == nullptr)
		return nullptr;
	slot = (TempIndexEntry *) hash_search(temp_index, &temp_relid, HASH_FIND, nullptr);
	return slot != nullptr ? slot->first : nullptr;
}

/* A reset came since the entry was last checked: ask its registry again. */
bool
missed_reset(const TemplateCacheEntry *entry)
{
	return entry->reset_seen != resets;
}

void
ask_registry_again(TemplateCacheEntry *entry)
{
	entry->reset_seen = resets;
	note_registration_ask(entry);
	note_drop_candidate(entry);
}

void
note_registry(Side side, Oid registry_relid)
{
	if (side != Side::Firm)
		shared_registries[static_cast<int>(side)] = registry_relid;
	else
		firm_registry = registry_relid;
}

/* The loaded firm's registry table, 0 when it has none. */
Oid
firm_registry_relid()
{
	return firm_registry;
}

/*
 * The templates of one registry (side) that asked it again whether they
 * are still listed, in the current memory context; their marks are
 * cleared.  The other registries' asks stay.  Taken off the list first: the registry read
 * that follows may take in invalidations, whose asks go to a fresh list.
 */
List *
take_registration_asks(Side side)
{
	List	   *asks = registration_asks;
	List	   *taken = NIL;

	registration_asks = NIL;
	foreach_oid(template_relid, asks)
	{
		TemplateCacheEntry *entry = find_entry(template_relid);

		/* Gone from the cache, or re-entered since without the mark. */
		if (entry == nullptr || !entry->verify_registration)
			continue;
		if (entry->from_shared_schema ? side != shared_side(entry->shared_index) :
			side != Side::Firm)
		{
			registration_asks = append_oid(registration_asks, template_relid);
			continue;
		}
		entry->verify_registration = false;
		taken = lappend_oid(taken, template_relid);
	}
	list_free(asks);
	return taken;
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
	strlcpy(record->schema, loaded_firm(), NAMEDATALEN);
	record->contents = firm_contents;
	hold_for_xact(firm_contents);
	record->frames = aside_frames;
	record->subid = subid;
	record->older = undo_records;
	undo_records = record;
}

namespace
{

/* A shared template links this table: it stays where it is. */
bool
shared_uses(Oid temp_relid)
{
	for (TemplateCacheEntry *entry = first_linked_to(temp_relid);
		 entry != nullptr; entry = entry->next_sharing)
	{
		if (entry->from_shared_schema)
			return true;
	}
	return false;
}

/*
 * The entry's table can be set aside: the module made it, it still bears
 * the entry's name (or its set-aside name: a kept table serves there), and
 * no shared template uses it.  A table of the user's keeps its name.
 */
bool
can_set_aside(const TemplateCacheEntry *entry)
{
	return has_temp(entry) && entry->link != TempLink::Gone &&
		relation_exists(entry->temp_relid) &&
		made_for_template(entry->temp_relid) != InvalidOid &&
		(find_session_table(entry->tmp_name) == entry->temp_relid ||
		 is_set_aside(entry->temp_relid)) &&
		!shared_uses(entry->temp_relid);
}

/*
 * A table set aside that no firm will take back: to be dropped, its rows
 * no longer anyone's, so other sessions' DDL stops counting them.
 */
void
leave_over(Oid relid)
{
	directory_remove(relid);
	note_leftover(relid);
}

/*
 * The entry lets go of a table it sets aside.  The table stays in the
 * directory: its rows are the session's still, to come back when the
 * firm does, and DDL in other sessions must count them.
 */
void
unlink_set_aside(TemplateCacheEntry *entry)
{
	set_map(entry, nullptr);
	index_remove(entry);
	set_link(entry, TempLink::None);
	entry->temp_relid = InvalidOid;
	entry->created_xact = 0;
}

/* Leave the table's name, unless it left it already (a kept table). */
void
move_aside(Oid temp_relid)
{
	if (!is_set_aside(temp_relid))
		set_table_aside(temp_relid);
}

/*
 * The firm keeps the table for its next temporary visit, empty; the
 * table stays in the directory.  A table made for another template
 * (adopted from elsewhere) is not the firm's to keep.
 */
void
keep_for_firm(const char *firm, Oid template_relid, Oid temp_relid,
			  const char *name, bool on_commit_preserve)
{
	KeptTable	table;

	if (made_for_template(temp_relid) != template_relid)
	{
		leave_over(temp_relid);
		return;
	}
	table.template_relid = template_relid;
	table.temp_relid = temp_relid;
	table.on_commit_preserve = on_commit_preserve;
	strlcpy(table.name, name, NAMEDATALEN);
	keep_table(firm, &table);
}

/* The chain of frames without this one; frames above it are copied. */
AsideFrame *
chain_without(AsideFrame *chain, const AsideFrame *frame)
{
	AsideFrame *copy;

	if (chain == nullptr)
		return nullptr;
	if (chain == frame)
		return chain->older;
	copy = (AsideFrame *) MemoryContextAlloc(TopTransactionContext, sizeof(AsideFrame));
	*copy = *chain;
	copy->older = chain_without(chain->older, frame);
	return copy;
}

/*
 * The loaded firm, visited for a while, is left: its tables leave their
 * names and are kept for its next visit, emptied before the commit.
 */
void
keep_loaded_firm()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		Oid			temp_relid = entry->temp_relid;

		if (entry->from_shared_schema || !can_set_aside(entry))
			continue;
		move_aside(temp_relid);
		unlink_set_aside(entry);
		keep_for_firm(loaded_firm(), entry->template_relid, temp_relid,
					  entry->registered_name, entry->on_commit_preserve);
	}
}

/*
 * The loaded firm stays after the commit (a SET in the transaction named
 * it): tables it took from those kept are its own now, rows and all.
 */
void
disown_loaded_firm()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (!entry->from_shared_schema && has_temp(entry))
			disown_kept_table(entry->temp_relid);
	}
}

/*
 * Frames no firm took back: the firms visited for a while keep their
 * tables for their next visit, emptied before the commit.
 */
void
keep_frames(const AsideFrame *chain)
{
	for (const AsideFrame *frame = chain; frame != nullptr; frame = frame->older)
	{
		for (int i = 0; i < frame->count; i++)
		{
			const AsideEntry *saved = &frame->entries[i];
			Oid			relid = saved->temp_relid;

			if (relid != InvalidOid && relation_exists(relid) && is_set_aside(relid))
				keep_for_firm(frame->firm, saved->template_relid, relid,
							  saved->tmp_name, saved->on_commit_preserve);
		}
	}
}

/*
 * Before the commit, while the catalogue may still change: halvet.schema
 * is about to go back to the value it had before the transaction's
 * temporary switches.  The firm it names gets its entries and tables back
 * now, so that the first statement after the commit finds them under their
 * names; the firm loaded until now leaves its names, and its tables, like
 * those of every other firm set aside, are dropped later.  An empty value
 * goes back to the firm loaded before the first of them.
 */
void
end_temporary_switches()
{
	const char *after = firm_setting_after_commit();
	AsideFrame *target = nullptr;

	if (aside_frames == nullptr)
		return;
	if (after[0] != '\0')
	{
		if (strcmp(after, loaded_firm()) != 0)
			target = find_aside(after);
	}
	else if (strcmp(aside_frames->first_firm, loaded_firm()) != 0)
		target = find_aside(aside_frames->first_firm);
	if (target != nullptr)
	{
		elog(DEBUG1, "halvet: switching schema from '%s' back to '%s' at commit",
			 loaded_firm(), target->firm);
		keep_loaded_firm();
		remove_firm_entries();
		give_back_firm(target);
		ResetPlanCache();
	}
	else if (after[0] != '\0' && strcmp(after, loaded_firm()) != 0)
	{
		/*
		 * The value after the commit names a firm no frame holds (the
		 * session's first statement loaded the temporary one): the loaded
		 * firm leaves its names, and the next statement loads that firm.
		 */
		elog(DEBUG1, "halvet: leaving schema '%s' at commit", loaded_firm());
		keep_loaded_firm();
		remove_firm_entries();
		set_loaded_firm("");
		set_loaded_contents(Side::Firm, nullptr);
		ResetPlanCache();
	}
	else
		disown_loaded_firm();
	keep_frames(aside_frames);
	aside_frames = nullptr;
}

}								/* namespace */

/*
 * A temporary switch leaves the loaded firm: its entries go into a frame,
 * and its tables leave their names, with their rows, for the frame to give
 * back.  The caller then removes the firm's entries.
 */
void
set_firm_aside()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;
	AsideFrame *frame = (AsideFrame *)
		MemoryContextAllocZero(TopTransactionContext, sizeof(AsideFrame));

	frame->entries = (AsideEntry *)
		MemoryContextAllocZero(TopTransactionContext,
							   Max(firm_count, 1) * sizeof(AsideEntry));
	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		AsideEntry *saved;

		if (entry->from_shared_schema)
			continue;
		saved = &frame->entries[frame->count++];
		saved->template_relid = entry->template_relid;
		saved->on_commit_preserve = entry->on_commit_preserve;
		strlcpy(saved->tmp_name, entry->tmp_name, NAMEDATALEN);
		if (can_set_aside(entry))
		{
			saved->temp_relid = entry->temp_relid;
			saved->created_here = entry->created_xact == xact_seq;
			saved->kept = is_set_aside(entry->temp_relid);
			move_aside(entry->temp_relid);
			unlink_set_aside(entry);
		}
	}
	strlcpy(frame->firm, loaded_firm(), NAMEDATALEN);
	/*
	 * The firm an empty value goes back to at the commit.  The oldest frame
	 * cannot say: a firm given back leaves the chain, and may be loaded or
	 * set aside again under a newer frame.
	 */
	strlcpy(frame->first_firm,
			aside_frames != nullptr ? aside_frames->first_firm : loaded_firm(),
			NAMEDATALEN);
	frame->contents = firm_contents;
	hold_for_xact(firm_contents);
	frame->older = aside_frames;
	aside_frames = frame;
}

const char *
firm_before_temporary_switches()
{
	return aside_frames != nullptr ? aside_frames->first_firm : nullptr;
}

AsideFrame *
find_aside(const char *firm)
{
	for (AsideFrame *frame = aside_frames; frame != nullptr; frame = frame->older)
	{
		if (strcmp(frame->firm, firm) == 0)
			return frame;
	}
	return nullptr;
}

/*
 * The setting names a firm set aside earlier in the transaction: its
 * entries come back, and its tables take their names back with their
 * rows.  A template dropped meanwhile stays out; a table whose name a
 * table of the user's took meanwhile serves its template under the other
 * name.  Columns are compared again at each entry's next use.
 */
void
give_back_firm(AsideFrame *frame)
{
	for (int i = 0; i < frame->count; i++)
	{
		const AsideEntry *saved = &frame->entries[i];
		TemplateCacheEntry *entry;

		if (!relation_exists(saved->template_relid))
		{
			/* Its template was dropped meanwhile: the table goes too. */
			if (saved->temp_relid != InvalidOid && relation_exists(saved->temp_relid) &&
				is_set_aside(saved->temp_relid))
				leave_over(saved->temp_relid);
			continue;
		}
		entry = enter_entry(saved->template_relid, saved->tmp_name,
							saved->on_commit_preserve, Side::Firm);
		if (saved->temp_relid == InvalidOid || !relation_exists(saved->temp_relid) ||
			!is_set_aside(saved->temp_relid))
			continue;
		if (has_temp(entry))
		{
			leave_over(saved->temp_relid);
			continue;
		}
		/*
		 * Under its other name, if a table of the user's took this one; a
		 * kept table serves under its set-aside name, as it did.
		 */
		if (!saved->kept)
			(void) take_table_back(saved->temp_relid, saved->tmp_name);
		link_temp(entry, saved->temp_relid, nullptr, saved->created_here);
		set_link(entry, TempLink::Unchecked);
	}
	set_loaded_firm(frame->firm);
	set_loaded_contents(Side::Firm, frame->contents);
	aside_frames = chain_without(aside_frames, frame);
}

/*
 * A temporary switch to a firm that no frame holds: the tables it kept
 * from its last visit serve its templates again, empty and under their
 * set-aside names, with no write to the catalogue; their columns are
 * compared again at each one's next use, so that a template changed
 * meanwhile has its table made again.  A table gone meanwhile, or one
 * whose template its registry no longer lists, is not linked: the commit
 * gives it up, and it is dropped as a leftover.
 */
void
restore_kept_firm(const char *firm)
{
	int			count;
	const KeptTable *tables = take_kept_tables(firm, &count);

	for (int i = 0; i < count; i++)
	{
		const KeptTable *table = &tables[i];
		TemplateCacheEntry *entry;
		bool		provisional;

		if (!relation_exists(table->temp_relid) || !is_set_aside(table->temp_relid) ||
			!relation_exists(table->template_relid))
			continue;
		/* A registry looked up by name is asked about the template first. */
		provisional = listing_lookup != nullptr && contents_by_name(firm_contents) &&
			listing_lookup(table->template_relid);
		entry = enter_registered_firm(table->template_relid);
		if (entry == nullptr || has_temp(entry))
			continue;
		if (provisional)
			ask_registry_again(entry);
		link_temp(entry, table->temp_relid, nullptr, false);
		set_link(entry, TempLink::Unchecked);
	}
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
	if (event == SUBXACT_EVENT_ABORT_SUB)
	{
		/* What it did to a session table's structure is undone. */
		note_session_ddl();
		rules_stamps_rolled_back();
	}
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
			if (template_cache != nullptr && aside_frames != nullptr)
				end_temporary_switches();
			/* PREPARE refuses temporary tables: it would not get here with rows. */
			if (kept_tables_touched() && event == XACT_EVENT_PRE_COMMIT)
				empty_kept_tables();
			if (template_cache != nullptr && temp_suspects)
				settle_temp_suspects();
			forget_dropped_notes();
			return;
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PREPARE:
			aside_frames = nullptr;
			kept_tables_committed();
			discard_switch_undo();
			rules_stamps_committed();
			if (abort_candidates != NIL)
				keep_gone_candidates();
			release_xact_contents();
			xact_seq++;
			return;
		case XACT_EVENT_ABORT:
			/* What it did to a session table's structure is undone. */
			note_session_ddl();
			/* Back to before the transaction's first switch. */
			while (undo_records != nullptr && undo_records->older != nullptr)
				pop_switch_undo();
			if (undo_records != nullptr)
				restore_switch_undo();
			aside_frames = nullptr;
			kept_tables_aborted();
			if (template_cache != nullptr)
				unlink_rolled_back();
			rules_stamps_rolled_back();
			rules_stamps_committed();
			release_xact_contents();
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
	TemplateCacheEntry *entry;
	bool		listed = false;

	(void) arg;
	note_maybe_dropped(relid);
	if (template_cache == nullptr)
		return;

	/*
	 * Everything was invalidated: every entry may have changed.  Those with
	 * a temp table are settled before plans run on it; the rest wait for
	 * their next use (missed_reset).
	 */
	if (relid == InvalidOid)
	{
		resets++;
		mark_linked_after_reset();
		forget_all_answers(InvalidOid);
		return;
	}

	/* A registry changed: its entries ask it whether they are still listed. */
	if (relid == firm_registry || changed_shared_registry(relid) >= 0)
	{
		EntryScan	scan;
		int			shared_changed = changed_shared_registry(relid);
		bool		firm_changed = relid == firm_registry;

		scan_begin(&scan);
		while ((entry = scan_next(&scan)) != nullptr)
		{
			if (entry->from_shared_schema ? entry->shared_index == shared_changed :
				firm_changed)
				note_registration_ask(entry);
		}
		/* The templates without entry yet ask it too. */
		RegistryContents *changed[] = {shared_changed >= 0 ? shared_contents[shared_changed] : nullptr,
									   firm_changed ? firm_contents : nullptr};

		for (RegistryContents *contents : changed)
		{
			/* Looked up by name: what it answered is asked again. */
			if (contents_by_name(contents))
				forget_answers(contents, InvalidOid);
			else if (contents != nullptr && contents_count(contents) > 0)
				contents->verify = true;
			if (contents != nullptr)
			{
				contents->recheck_watch = true;
				pending_registrations = true;
			}
		}
	}

	entry = find_entry(relid);
	if (entry != nullptr)
	{
		note_drop_candidate(entry);
		entry->table_only = false;
		if (entry->link == TempLink::Linked || entry->link == TempLink::Conflict)
			set_link(entry, TempLink::Unchecked);
	}
	else if (is_registered(relid))
		drop_candidates = append_oid(drop_candidates, relid);
	/* Renamed, moved or made another kind: ask again. */
	forget_all_answers(relid);

	/* The temp table of some entries: it may have been dropped. */
	for (entry = first_linked_to(relid); entry != nullptr; entry = entry->next_sharing)
	{
		bool		was_linked = entry->link == TempLink::Linked;

		if (entry->link == TempLink::Suspect)
			continue;
		if (!listed)
			suspect_temps = append_oid(suspect_temps, relid);
		listed = true;
		mark_suspect(entry);
		/* Nothing but the table's own invalidation since it was found alike. */
		entry->table_only = was_linked && entry->link == TempLink::Suspect;
	}
}

}								/* namespace halvet */
