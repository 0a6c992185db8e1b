/*
 * cache.h
 *		The session's template cache: one entry per known template, its link
 *		to the session's temporary table, the firm whose templates are
 *		loaded, and what keeps all of it right across transaction ends and
 *		invalidations.
 */
#ifndef HALVET_CACHE_H
#define HALVET_CACHE_H

#include "settings.h"

namespace halvet
{

/*
 * How an entry stands with its temporary table.  Every state but None names
 * a table in temp_relid.
 */
enum class TempLink : uint8
{
	None,						/* no temp table */
	Linked,						/* columns compared since the last change: alike */
	Unchecked,					/* template or table changed: compare again */
	Suspect,					/* the table was invalidated: it may be gone */
	Conflict,					/* columns compared: unlike the template's */
	Gone,						/* the table was found dropped */
};

/*
 * Which loaded registry: the firm's, or a shared schema's, by its place in
 * the list of shared schemas (shared_schema_at), hvadmin's first.
 */
enum class Side : int
{
	Firm = -1,
	Hvadmin = 0,
};

inline Side
shared_side(int index)
{
	return static_cast<Side>(index);
}

/* One known template. */
struct TemplateCacheEntry
{
	Oid			template_relid;	/* hash key: the template table */
	Oid			temp_relid;		/* session temp table, 0 if none */
	TempLink	link;			/* how temp_relid stands */
	bool		on_commit_preserve; /* PRESERVE ROWS, else DELETE ROWS */
	bool		from_shared_schema; /* created by a load of a shared schema */
	uint8		shared_index;	/* which one (shared_schema_at), if so */
	char		tmp_name[NAMEDATALEN];	/* the session table's name */
	char		registered_name[NAMEDATALEN];	/* the name the registry lists;
												 * tmp_name but where two
												 * shared schemas list it */
	uint64		created_xact;	/* transaction that created the table, 0 if earlier */
	AttrMap    *attmap;			/* template attno -> temp attno, nullptr if equal */
	bool		verify_registration;	/* registry invalidated: still listed? */
	TemplateCacheEntry *next_sharing;	/* next entry linked to the same table */
	bool		drop_candidate; /* on the list of templates that may be gone */
	bool		rules_pending;	/* the template's rules wait to be carried to
								 * the table (none could be made read-only) */
	uint64		reset_seen;		/* cache resets taken in when last checked */
	uint64		linked_ddl;		/* session_ddl_count() when last found Linked */
	bool		table_only;		/* since then, only invalidations of the
								 * table itself (say, its emptying at commit) */
};

/*
 * The templates that one read of a registry found, by template OID.  A
 * load keeps only these; the entry of a template is made when something
 * first needs it (a statement names the template, a switch adopts a table
 * for it, the monitor lists it), so that a load and a switch cost what
 * they touch, not what the registry lists.  The loaded shared schema and
 * the loaded firm each have one; a firm set aside and a switch's undo
 * record hold one too.
 */
struct RegistryContents;

extern RegistryContents *contents_create(Oid registry, const char *schema, long rows);
extern void contents_add(RegistryContents *contents, Oid relid, const char *name,
						 bool preserve);
extern long contents_count(const RegistryContents *contents);

/* What contents say of a relation: listed, not listed, or not asked yet. */
enum class Listing : uint8
{
	Unknown,
	Unlisted,
	Listed,
};

extern RegistryContents *contents_create_by_name(Oid registry, const char *schema,
												 Oid namespace_oid);
extern bool contents_by_name(const RegistryContents *contents);
extern Oid	contents_namespace(const RegistryContents *contents);
extern Oid	contents_registry(const RegistryContents *contents);
extern const char *contents_schema(const RegistryContents *contents);
extern Listing contents_listing(const RegistryContents *contents, Oid relid);
extern void contents_add_unlisted(RegistryContents *contents, Oid relid, bool xact_only);
extern bool known_unlisted(Oid relid);
extern uint64 answers_forgotten_count();
extern void set_listing_lookup(bool (*lookup) (Oid relid));
extern bool contents_of(const RegistryContents *contents, Oid registry, const char *schema);
extern void contents_hold(RegistryContents *contents);
extern void contents_release(RegistryContents *contents);
extern void set_loaded_contents(Side side, RegistryContents *contents,
								bool unpurged = true);
extern RegistryContents *loaded_contents(Side side);
extern TemplateCacheEntry *enter_registered(Oid relid);
extern TemplateCacheEntry *enter_registered_firm(Oid relid);
extern bool is_registered(Oid relid);
extern const char *registered_name(const RegistryContents *contents, Oid relid);
extern void forget_registered_template(Oid relid);
extern void enter_all_registered();
extern void enter_all_read(const RegistryContents *read, Side side);
extern void contents_read(RegistryContents *contents, bool watched);
extern bool registry_needs_reading(Side side);
extern bool any_registry_needs_reading();
extern bool contents_recheck_watch(Side side);
extern void contents_still_watched(Side side, bool watched);
extern bool contents_add_templates(const RegistryContents *newer,
								   const RegistryContents *older);
extern int	forget_unread_entries(Side side, Oid namespace_oid);
extern bool contents_need_verifying(Side side);
extern void verify_contents(Side side, HTAB *listed);

/* A name a registry lists, with its ON COMMIT action (see verify_contents). */
struct ListedName
{
	char		name[NAMEDATALEN];	/* hash key */
	bool		listed;
	bool		preserve;
};

/* A scan over every entry; removing the entry just returned is allowed. */
struct EntryScan
{
	HASH_SEQ_STATUS status;
};

/*
 * The cache's hash table, nullptr until the cache is made: written by
 * cache.cpp only, read here so that the test every hook makes is inline.
 */
extern HTAB *template_cache;

inline bool
cache_exists()
{
	return template_cache != nullptr;
}

extern void cache_create();
extern TemplateCacheEntry *find_entry(Oid template_relid);
extern TemplateCacheEntry *enter_entry(Oid template_relid, const char *name,
									   bool on_commit_preserve, Side side);
extern void remove_entry(TemplateCacheEntry *entry);
extern void remove_firm_entries();
extern void forget_all_entries();
extern bool has_firm_entries();
extern void warn_same_names(const char *firm);
extern int	remove_dropped_templates();
extern int	remove_dropped_registered();
extern void scan_begin(EntryScan *scan);
extern TemplateCacheEntry *scan_next(EntryScan *scan);
extern void scan_end(EntryScan *scan);

/* The link to the temp table. */
inline bool
has_temp(const TemplateCacheEntry *entry)
{
	return entry->link != TempLink::None;
}

inline bool
needs_check(const TemplateCacheEntry *entry)
{
	return entry->link == TempLink::Unchecked || entry->link == TempLink::Suspect;
}

extern void link_temp(TemplateCacheEntry *entry, Oid temp_relid,
					  const AttrMap *attmap, bool created_in_xact);
extern void unlink_temp(TemplateCacheEntry *entry);
extern void relink_unchanged(TemplateCacheEntry *entry);
extern void settle_check(TemplateCacheEntry *entry, bool same, const AttrMap *attmap);

/* The entries linked to a temp table, one after another through next_sharing. */
extern TemplateCacheEntry *first_linked_to(Oid temp_relid);

/*
 * An entry that missed a cache reset may have missed its registry's
 * invalidation too; ask_registry_again marks it for verify_registrations.
 */
extern bool missed_reset(const TemplateCacheEntry *entry);
extern void ask_registry_again(TemplateCacheEntry *entry);


/*
 * The registry a load read, for a shared schema or the firm.  Its
 * invalidation (sent by the extension's management functions) says that it
 * changed: the entries it gave then ask it again whether they are still
 * registered (verify_registration marks which).
 */
extern void note_registry(Side side, Oid registry_relid);
extern Oid	firm_registry_relid();
extern List *take_registration_asks(Side side);
extern bool registrations_pending();
extern void set_registrations_pending(bool pending);

/* Counts transactions, so that per-transaction facts can tell their age. */
extern uint64 current_xact_seq();

/* Remember the firm entries before the first switch of a (sub)transaction. */
extern void remember_firm_for_undo();

/*
 * A firm set aside by a temporary switch: its entries, and its session
 * tables under other names with their rows, until the setting goes back to
 * it.  Frames live no longer than the transaction.
 */
struct AsideFrame;
extern void set_firm_aside();
extern AsideFrame *find_aside(const char *firm);
extern void give_back_firm(AsideFrame *frame);
extern void restore_kept_firm(const char *firm);

/* The firm loaded before the transaction's temporary switches, or nullptr. */
extern const char *firm_before_temporary_switches();

extern void halvet_xact_callback(XactEvent event, void *arg);
extern void halvet_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
									SubTransactionId parentSubid, void *arg);
extern void halvet_relcache_callback(Datum arg, Oid relid);

}								/* namespace halvet */

#endif							/* HALVET_CACHE_H */
