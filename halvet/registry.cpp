/*
 * registry.cpp
 *		A schema's registry halvet_tables: reading it into the template
 *		cache, and the refresh on a cache miss with its list of unlogged
 *		tables found not to be templates.
 *
 * A registry is read by a scan of its table, each row matched with the
 * relation of its name, where that gives exactly the rows an SQL read
 * would; otherwise (row security, inheritance, unusual column types,
 * missing rights) through SPI, and the server reports what the SQL meets.
 * Every statement built here qualifies catalogue objects and operators with
 * pg_catalog and passes names as quoted literals, so it means the same
 * whatever search_path holds.
 *
 * Whether a schema has a registry at all is a question for the catalogue
 * caches, not for SQL: most statements of a database without templates ask
 * it.  And a read is skipped when nothing can have changed since the last
 * one of the same registry: no transaction has written anything since
 * (none could have started writing without taking a transaction ID) and no
 * entry left the cache.  Such a read still locks the registry table, as
 * the reader it stands for would, but fetches no row; it reports what the
 * last read found: its messages and its effect are those of a real read.
 */
#include "registry.h"
#include "activity.h"

#include "cache.h"
#include "temp_table.h"

extern "C"
{
#include "access/genam.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/transam.h"
#include "access/xlog.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_type.h"
#include "catalog/pg_trigger.h"
#include "commands/trigger.h"
#include "executor/executor.h"
#include "executor/spi.h"
#include "executor/tuptable.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/acl.h"
#include "utils/fmgroids.h"
#include "utils/plancache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

constexpr int nontemplate_max = 32;
constexpr int remembered_reads = 4;

/* Up to this many registry rows, each finds its relation by a cache look-up. */
constexpr int lookups_per_row_max = 64;

/* What the last read of one registry found, and when it was made. */
struct RegistryRead
{
	char		schema[NAMEDATALEN];
	Oid			registry;		/* its halvet_tables; 0: slot unused */
	uint64		rows;			/* rows the read returned */
	FullTransactionId next_xid; /* no transaction ID was assigned since */
	uint64		removals;		/* no entry has left the cache since */
};

RegistryRead reads[remembered_reads];
int			next_read_slot = 0;

/*
 * Unlogged tables of a loaded schema found not to be templates.  One found
 * in the current transaction stays no template until that transaction
 * ends.  One whose registry carries the extension's change triggers stays
 * so across transactions too (lasting), since every change of that
 * registry, by whatever road, sends an invalidation of the registry or of
 * the table registered: it lasts until one of those arrives, or an
 * invalidation of everything.  Other registries can be written unseen, by
 * a session without the module: their tables are looked at again in each
 * transaction.
 */
struct NonTemplate
{
	Oid			relid;
	Oid			registry;		/* the registry that does not list it */
	uint64		xact;			/* the transaction that last met it */
	bool		lasting;
};

NonTemplate nontemplates[nontemplate_max];
int			nontemplate_count = 0;

bool
known_nontemplate(Oid relid)
{
	for (int i = 0; i < nontemplate_count; i++)
	{
		NonTemplate *known = &nontemplates[i];

		if (known->relid != relid)
			continue;
		if (known->xact != current_xact_seq() && !known->lasting)
			return false;
		known->xact = current_xact_seq();
		return true;
	}
	return false;
}

void
remember_nontemplate(Oid relid, Oid registry, bool lasting)
{
	int			kept = 0;

	/* Drop what counts as forgotten, and an older note of this table. */
	for (int i = 0; i < nontemplate_count; i++)
	{
		NonTemplate *known = &nontemplates[i];

		if (known->relid == relid ||
			(known->xact != current_xact_seq() && !known->lasting))
			continue;
		nontemplates[kept++] = *known;
	}
	nontemplate_count = kept;
	if (nontemplate_count < nontemplate_max)
	{
		NonTemplate *known = &nontemplates[nontemplate_count++];

		known->relid = relid;
		known->registry = registry;
		known->xact = current_xact_seq();
		known->lasting = lasting;
	}
}

/*
 * A relation was invalidated.  If it was found no template, it may have
 * been registered since; if it is a registry, what it did not list it may
 * list now, from the next transaction on.
 */
void
forget_nontemplate(Oid relid)
{
	for (int i = 0; i < nontemplate_count; i++)
	{
		if (nontemplates[i].relid == relid)
		{
			nontemplates[i] = nontemplates[--nontemplate_count];
			i--;
		}
		else if (nontemplates[i].registry == relid)
			nontemplates[i].lasting = false;
	}
}

/* Everything was invalidated: nothing lasts beyond this transaction. */
void
end_lasting_nontemplates()
{
	for (int i = 0; i < nontemplate_count; i++)
		nontemplates[i].lasting = false;
}

/*
 * Does the registry carry the extension's change triggers, enabled, so that
 * every write of it tells every session?
 */
bool
registry_watched(Oid registry)
{
	Relation	rel = table_open(registry, AccessShareLock);
	bool		rows = false;
	bool		truncate = false;

	if (rel->trigdesc != nullptr)
	{
		for (int i = 0; i < rel->trigdesc->numtriggers; i++)
		{
			const Trigger *trigger = &rel->trigdesc->triggers[i];
			char	   *function;

			if (trigger->tgenabled != TRIGGER_FIRES_ON_ORIGIN &&
				trigger->tgenabled != TRIGGER_FIRES_ALWAYS)
				continue;
			function = get_func_name(trigger->tgfoid);
			if (function == nullptr || strcmp(function, "halvet_internal_registry_changed") != 0)
				continue;
			if (strcmp(trigger->tgname, "halvet_registry_changed") == 0 &&
				TRIGGER_FOR_ROW(trigger->tgtype) && TRIGGER_FOR_INSERT(trigger->tgtype) &&
				TRIGGER_FOR_UPDATE(trigger->tgtype) && TRIGGER_FOR_DELETE(trigger->tgtype))
				rows = true;
			if (strcmp(trigger->tgname, "halvet_registry_truncated") == 0 &&
				TRIGGER_FOR_TRUNCATE(trigger->tgtype))
				truncate = true;
		}
	}
	/* Held to the end of the transaction, as the read's lock is. */
	table_close(rel, NoLock);
	return rows && truncate;
}

bool		may_read(Oid registry);
Oid			registry_relid(const char *schema);

/* The number of the live column of that name, or 0. */
AttrNumber
live_column(TupleDesc desc, const char *name)
{
	for (int i = 0; i < desc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i);

		if (!att->attisdropped && strcmp(NameStr(att->attname), name) == 0)
			return att->attnum;
	}
	return InvalidAttrNumber;
}

/*
 * A name that entries asked the registry about, whether it lists it, and
 * with which ON COMMIT action.
 */
struct AskedName
{
	char		name[NAMEDATALEN];	/* hash key */
	bool		listed;
	bool		preserve;
};

/*
 * Mark the asked names that the registry lists.  A scan of its table, not
 * SQL: whether a template is still registered is the module's own
 * question, not the role's, and must not fail for want of a grant the role
 * never needed for its statements.  Only names are compared, and the scan
 * stops once every asked name is found: after a cache reset a few entries
 * ask, and matching every row with its relation would cost a catalogue
 * look-up per row of a large registry.
 */
void
mark_listed_names(Oid registry, HTAB *asked, long count)
{
	Relation	rel = table_open(registry, AccessShareLock);
	TupleDesc	desc = RelationGetDescr(rel);
	AttrNumber	name_att = live_column(desc, "tmp_name");
	AttrNumber	commit_att = live_column(desc, "on_commit");
	Snapshot	snap;
	TableScanDesc scan;
	TupleTableSlot *slot;
	Oid			output;
	bool		varlena;
	Oid			commit_output = InvalidOid;
	long		found = 0;

	if (name_att == InvalidAttrNumber)
	{
		table_close(rel, AccessShareLock);
		return;
	}
	getTypeOutputInfo(TupleDescAttr(desc, name_att - 1)->atttypid, &output, &varlena);
	if (commit_att != InvalidAttrNumber)
		getTypeOutputInfo(TupleDescAttr(desc, commit_att - 1)->atttypid, &commit_output, &varlena);
	snap = RegisterSnapshot(GetTransactionSnapshot());
	scan = table_beginscan(rel, snap, 0, nullptr);
	slot = table_slot_create(rel, nullptr);
	while (found < count && table_scan_getnextslot(scan, ForwardScanDirection, slot))
	{
		bool		isnull;
		Datum		value = slot_getattr(slot, name_att, &isnull);
		char	   *name;
		AskedName  *asked_name;

		CHECK_FOR_INTERRUPTS();
		if (isnull)
			continue;
		name = OidOutputFunctionCall(output, value);
		if (strlen(name) < NAMEDATALEN)
		{
			asked_name = (AskedName *) hash_search(asked, name, HASH_FIND, nullptr);
			if (asked_name != nullptr && !asked_name->listed)
			{
				asked_name->listed = true;
				asked_name->preserve = true;
				if (commit_att != InvalidAttrNumber)
				{
					Datum		action = slot_getattr(slot, commit_att, &isnull);

					if (!isnull)
						asked_name->preserve =
							strcmp(OidOutputFunctionCall(commit_output, action), "PRESERVE") == 0;
				}
				found++;
			}
		}
		pfree(name);
	}
	ExecDropSingleTupleTableSlot(slot);
	table_endscan(scan);
	UnregisterSnapshot(snap);
	table_close(rel, AccessShareLock);
}

/*
 * Forget the entries of one schema (shared or the firm) that verification
 * was asked for and that its registry no longer lists.  Returns how many.
 * An entry stays listed while a row names it and that name in the
 * registry's schema is still its template.
 */
int
forget_unlisted(const char *schema, bool shared)
{
	EntryScan	scan;
	TemplateCacheEntry *entry;
	List	   *asking = NIL;
	HASHCTL		ctl;
	HTAB	   *asked;
	Oid			registry;
	Oid			registry_namespace = InvalidOid;
	int			removed = 0;
	Oid			firm_registry = shared ? InvalidOid : firm_registry_relid();
	Oid			firm_namespace;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (!entry->verify_registration || entry->from_shared_schema != shared)
			continue;
		entry->verify_registration = false;
		asking = lappend_oid(asking, entry->template_relid);
	}
	if (asking == NIL)
		return 0;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = NAMEDATALEN;
	ctl.entrysize = sizeof(AskedName);
	ctl.hcxt = CurrentMemoryContext;
	asked = hash_create("halvet names asked of a registry", list_length(asking), &ctl,
						HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
	foreach_oid(template_relid, asking)
	{
		bool		found;
		AskedName  *asked_name = (AskedName *)
			hash_search(asked, find_entry(template_relid)->tmp_name, HASH_ENTER, &found);

		asked_name->listed = false;
	}
	registry = schema[0] != '\0' ? registry_relid(schema) : InvalidOid;
	if (registry != InvalidOid)
	{
		mark_listed_names(registry, asked, hash_get_num_entries(asked));
		registry_namespace = get_rel_namespace(registry);
	}
	firm_namespace = firm_registry != InvalidOid ? get_rel_namespace(firm_registry) : InvalidOid;

	foreach_oid(template_relid, asking)
	{
		AskedName  *asked_name;

		entry = find_entry(template_relid);
		asked_name = (AskedName *) hash_search(asked, entry->tmp_name, HASH_FIND, nullptr);
		if (asked_name->listed &&
			get_relname_relid(entry->tmp_name, registry_namespace) == template_relid)
		{
			/*
			 * Still listed, perhaps with another action
			 * (halvet_alter_template): the next table made for it takes
			 * that one; a table it has keeps its own.
			 */
			entry->on_commit_preserve = asked_name->preserve;
			continue;
		}
		/* A dropped template is the stale purge's business. */
		if (!relation_exists(template_relid))
			continue;

		/*
		 * While the first load is incomplete an earlier firm's entries stay
		 * beside the current firm's.  Their own registry is not the one read
		 * here: judged by it they would be forgotten while still registered,
		 * and their tables missed by the next switch.
		 */
		if (firm_namespace != InvalidOid &&
			get_rel_namespace(template_relid) != firm_namespace)
			continue;
		elog(DEBUG1, "halvet: template %u (%s) is no longer registered",
			 template_relid, entry->tmp_name);
		remove_entry(entry);
		removed++;
	}
	hash_destroy(asked);
	list_free(asking);
	return removed;
}

/*
 * Counts the invalidations of the catalogue entries that registry look-ups
 * and read rights depend on: schemas, relations, roles.  Every change of
 * them, by this session or another, committed or rolled back (a rolled
 * back savepoint undoes its changes in the caches the same way), reaches
 * the caches as one.  While the count stands, an answer found before is
 * still right.  Every statement asks about the registries once in each of
 * its two passes, and each question takes several catalogue look-ups.
 */
uint64		catalog_changes = 1;

/* A schema's registry, as last looked up. */
struct RegistryLookup
{
	char		schema[NAMEDATALEN];
	Oid			registry;
	uint64		changes;		/* catalog_changes before the look-up */
};

RegistryLookup lookups[2];
int			next_lookup_slot = 0;

/* The schema's ordinary table halvet_tables, or 0 when it has none. */
Oid
registry_relid(const char *schema)
{
	Oid			nsp;
	Oid			relid = InvalidOid;
	uint64		changes;
	RegistryLookup *slot;

	/*
	 * No schema has a name this long; looking it up would truncate it and
	 * could find a schema of another name.
	 */
	if (strlen(schema) >= NAMEDATALEN)
		return InvalidOid;
	for (RegistryLookup &lookup : lookups)
	{
		if (strcmp(lookup.schema, schema) == 0 && lookup.changes == catalog_changes)
			return lookup.registry;
	}

	/* Counted before: a change taken in during the look-up spoils it. */
	changes = catalog_changes;
	nsp = get_namespace_oid(schema, true);
	if (nsp != InvalidOid)
		relid = get_relname_relid("halvet_tables", nsp);
	if (relid != InvalidOid && get_rel_relkind(relid) != RELKIND_RELATION)
		relid = InvalidOid;

	slot = &lookups[next_lookup_slot];
	next_lookup_slot = (next_lookup_slot + 1) % lengthof(lookups);
	strlcpy(slot->schema, schema, NAMEDATALEN);
	slot->registry = relid;
	slot->changes = changes;
	return relid;
}

/* Whether the current user may read a registry, as last asked. */
struct ReadRight
{
	Oid			registry;
	Oid			user;
	bool		allowed;
	uint64		changes;		/* catalog_changes before the look-up */
};

ReadRight read_rights[2];
int			next_right_slot = 0;

/*
 * The rights the SQL read needs: the schema's USAGE and the table's SELECT.
 * A grant or revoke, or a change of role membership, is a catalogue change
 * like any other; a change of the current user is part of the question.
 */
bool
may_read(Oid registry)
{
	Oid			user = GetUserId();
	uint64		changes;
	bool		allowed;
	ReadRight  *slot;

	for (ReadRight &right : read_rights)
	{
		if (right.registry == registry && right.user == user && right.changes == catalog_changes)
			return right.allowed;
	}
	changes = catalog_changes;
	allowed = object_aclcheck(NamespaceRelationId, get_rel_namespace(registry), user,
							  ACL_USAGE) == ACLCHECK_OK &&
		pg_class_aclcheck(registry, user, ACL_SELECT) == ACLCHECK_OK;
	slot = &read_rights[next_right_slot];
	next_right_slot = (next_right_slot + 1) % lengthof(read_rights);
	slot->registry = registry;
	slot->user = user;
	slot->allowed = allowed;
	slot->changes = changes;
	return allowed;
}

bool
has_row_security(Oid relid)
{
	FormData_pg_class form;

	return !relation_class(relid, &form) || form.relrowsecurity;
}

RegistryRead *
remembered_read(const char *schema, Oid registry)
{
	for (int i = 0; i < remembered_reads; i++)
	{
		if (reads[i].registry == registry && strcmp(reads[i].schema, schema) == 0)
			return &reads[i];
	}
	return nullptr;
}

/*
 * The last read of this registry would find the same rows, entered already,
 * and the current user may read them as that read did.
 */
const RegistryRead *
unchanged_read(const char *schema, Oid registry)
{
	RegistryRead *read = remembered_read(schema, registry);

	/* A parallel worker reads as SQL does, with the leader's snapshot. */
	if (IsInParallelMode())
		return nullptr;
	if (read == nullptr || read->removals != entry_removals() ||
		!FullTransactionIdEquals(read->next_xid, ReadNextFullTransactionId()) ||
		!may_read(registry))
		return nullptr;
	return read;
}

/*
 * Stand for a read of the registry whose rows are known already: lock the
 * table as the read would, to the end of the transaction, without reading
 * it.  The lock is what other sessions see of a read: an ALTER, DROP or
 * TRUNCATE of the registry waits for the end of a transaction whose
 * templates came from it, whether its rows were fetched or remembered.
 */
void
lock_skipped_read(Oid registry)
{
	Relation	rel = table_open(registry, AccessShareLock);

	/* Held to the end of the transaction, as the read's lock would be. */
	table_close(rel, NoLock);
}

/*
 * Just before a read: the transaction ID counter, if every transaction
 * that ever took an ID has ended (so the read will see all their work)
 * and this one has none (a rollback of its own writes would go unseen).
 */
bool
quiet_point(FullTransactionId *next_xid)
{
	Snapshot	snap;

	if (RecoveryInProgress() || IsolationUsesXactSnapshot() || IsInParallelMode() ||
		TransactionIdIsValid(GetTopTransactionIdIfAny()))
		return false;
	snap = GetLatestSnapshot();
	*next_xid = ReadNextFullTransactionId();
	return snap->xcnt == 0 && snap->subxcnt == 0 && !snap->suboverflowed &&
		snap->xmax == XidFromFullTransactionId(*next_xid);
}

void
remember_read(const char *schema, Oid registry, uint64 rows, FullTransactionId next_xid)
{
	RegistryRead *read = remembered_read(schema, registry);

	if (read == nullptr)
	{
		read = &reads[next_read_slot];
		next_read_slot = (next_read_slot + 1) % remembered_reads;
	}
	strlcpy(read->schema, schema, NAMEDATALEN);
	read->registry = registry;
	read->rows = rows;
	read->next_xid = next_xid;
	read->removals = entry_removals();
}

void
forget_read(const char *schema, Oid registry)
{
	RegistryRead *read = remembered_read(schema, registry);

	if (read != nullptr)
		read->registry = InvalidOid;
}

/*
 * A registry column that a direct read can take as text, or 0; its type in
 * *type.  Read from the relation's descriptor, which the read needs anyway,
 * rather than from the attribute caches a fresh session would have to fill.
 */
AttrNumber
text_column(Relation rel, const char *name, Oid *type)
{
	AttrNumber	attnum = live_column(RelationGetDescr(rel), name);

	if (attnum == InvalidAttrNumber)
		return InvalidAttrNumber;
	*type = TupleDescAttr(RelationGetDescr(rel), attnum - 1)->atttypid;
	if (*type != TEXTOID && *type != VARCHAROID && *type != NAMEOID)
		return InvalidAttrNumber;
	return attnum;
}

/*
 * Can the registry be read by a scan of its table rather than by SQL, with
 * the same rows?  Not when the rows read would depend on the reader (row
 * security), on tables inheriting from it, or on casts of unusual column
 * types, and not when the SQL would fail: the SQL then reports why.
 */
bool
direct_read_possible(Oid registry)
{
	Relation	rel;
	Oid			type;
	bool		result;

	if (IsInParallelMode() ||
		!may_read(registry) ||
		has_row_security(registry) ||
		has_subclass(registry))
		return false;

	/*
	 * The lock is the one either read takes next, and like theirs it is
	 * held to the end of the transaction.
	 */
	rel = table_open(registry, AccessShareLock);
	result = text_column(rel, "tmp_name", &type) != InvalidAttrNumber &&
		text_column(rel, "on_commit", &type) != InvalidAttrNumber;
	table_close(rel, NoLock);
	return result;
}

char *
column_text(TupleTableSlot *slot, AttrNumber attnum, Oid type)
{
	bool		isnull;
	Datum		value = slot_getattr(slot, attnum, &isnull);

	if (isnull)
		return nullptr;
	if (type == NAMEOID)
		return pstrdup(NameStr(*DatumGetName(value)));
	return TextDatumGetCString(value);
}

/* One registry row naming a possible relation. */
struct RegistryRow
{
	char	   *name;
	bool		preserve;
};

/* A name some registry row gives, and the relation of that name. */
struct NamedRelation
{
	char		name[NAMEDATALEN];	/* hash key */
	Oid			relid;
};

/*
 * The relations of a schema that the rows name, found by one pass over
 * pg_class: for a large registry far cheaper than a catalogue cache look-up
 * per row, each of which a fresh session would have to fill from the index.
 * The map holds only the rows' names, sized for them at the start, so that
 * the schema's other relations (indexes, sequences) cost one probe each.
 */
HTAB *
relations_named(Oid nsp, List *rows)
{
	HASHCTL		ctl;
	HTAB	   *map;
	Relation	pg_class;
	ScanKeyData key;
	SysScanDesc scan;
	HeapTuple	tuple;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = NAMEDATALEN;
	ctl.entrysize = sizeof(NamedRelation);
	ctl.hcxt = CurrentMemoryContext;
	map = hash_create("halvet relations named by a registry", list_length(rows), &ctl,
					  HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
	foreach_ptr(RegistryRow, row, rows)
	{
		NamedRelation *entry = (NamedRelation *)
			hash_search(map, row->name, HASH_ENTER, nullptr);

		entry->relid = InvalidOid;
	}

	pg_class = table_open(RelationRelationId, AccessShareLock);
	ScanKeyInit(&key, Anum_pg_class_relnamespace, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(nsp));
	scan = systable_beginscan(pg_class, InvalidOid, false, nullptr, 1, &key);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);
		NamedRelation *entry = (NamedRelation *)
			hash_search(map, NameStr(form->relname), HASH_FIND, nullptr);

		if (entry != nullptr)
			entry->relid = form->oid;
	}
	systable_endscan(scan);
	table_close(pg_class, AccessShareLock);
	return map;
}

/*
 * Schemas whose large registry this backend has matched by a pass over
 * pg_class.  That pass is the cheap way for a backend whose catalogue cache
 * holds none of the names; the next read of the same registry (a firm
 * switched to again) looks each name up instead, and from the read after
 * that on the cache answers from memory, where the pass would scan pg_class
 * again every time.
 */
constexpr int passed_schemas_max = 8;
Oid			passed_schemas[passed_schemas_max];
int			next_passed_slot = 0;

/* Is this the backend's first read of the schema's large registry?  Noted. */
bool
first_pass(Oid nsp)
{
	for (Oid passed : passed_schemas)
	{
		if (passed == nsp)
			return false;
	}
	passed_schemas[next_passed_slot] = nsp;
	next_passed_slot = (next_passed_slot + 1) % passed_schemas_max;
	return true;
}

/*
 * The registry's rows, each matched with the relation of its name in the
 * registry's schema: what the SQL read returns, without parsing SQL.
 * Returns the number of rows that named a relation.
 */
uint64
read_registry_directly(Oid registry, bool from_shared_schema)
{
	Oid			nsp = get_rel_namespace(registry);
	Relation	rel = table_open(registry, AccessShareLock);
	Oid			name_type = InvalidOid;
	Oid			commit_type = InvalidOid;
	AttrNumber	name_col = text_column(rel, "tmp_name", &name_type);
	AttrNumber	commit_col = text_column(rel, "on_commit", &commit_type);
	Snapshot	snap = RegisterSnapshot(GetTransactionSnapshot());
	TableScanDesc scan = table_beginscan(rel, snap, 0, nullptr);
	TupleTableSlot *slot = table_slot_create(rel, nullptr);
	List	   *rows = NIL;
	HTAB	   *relations = nullptr;
	uint64		named = 0;

	while (table_scan_getnextslot(scan, ForwardScanDirection, slot))
	{
		char	   *name = column_text(slot, name_col, name_type);
		char	   *on_commit;
		RegistryRow *row;

		CHECK_FOR_INTERRUPTS();
		if (name == nullptr || strlen(name) >= NAMEDATALEN)
			continue;
		on_commit = column_text(slot, commit_col, commit_type);
		row = (RegistryRow *) palloc(sizeof(RegistryRow));
		row->name = name;
		row->preserve = on_commit == nullptr || strcmp(on_commit, "PRESERVE") == 0;
		rows = lappend(rows, row);
	}
	ExecDropSingleTupleTableSlot(slot);
	table_endscan(scan);
	UnregisterSnapshot(snap);
	/* Held to the end of the transaction, as the SQL read's lock would be. */
	table_close(rel, NoLock);

	if (list_length(rows) > lookups_per_row_max && first_pass(nsp))
		relations = relations_named(nsp, rows);
	foreach_ptr(RegistryRow, row, rows)
	{
		Oid			relid;

		if (relations == nullptr)
			relid = get_relname_relid(row->name, nsp);
		else
			relid = ((NamedRelation *) hash_search(relations, row->name, HASH_FIND,
												   nullptr))->relid;
		if (relid == InvalidOid)
			continue;
		enter_entry(relid, row->name, row->preserve, from_shared_schema);
		named++;
	}
	if (relations != nullptr)
		hash_destroy(relations);
	list_free_deep(rows);
	return named;
}

}								/* namespace */

/*
 * A firm that halvet.schema names is being loaded, but has no registry (a
 * misspelt name, a firm not set up yet): none of its tables is rerouted,
 * which the user is told rather than left to find out from their rows.
 */
void
warn_if_no_registry(const char *firm)
{
	if (firm == nullptr || firm[0] == '\0' || registry_relid(firm) != InvalidOid)
		return;
	ereport(WARNING,
			(errmsg_internal("halvet: halvet.schema names \"%s\", which has no registry halvet_tables",
							 firm),
			 strlen(firm) < NAMEDATALEN && get_namespace_oid(firm, true) != InvalidOid ?
			 errdetail_internal("No table of that schema is rerouted to a session table.") :
			 errdetail_internal("No schema of that name exists."),
			 errhint("Set halvet.schema to a firm schema with a registry.")));
}

/* Would halvet_load_schema run SQL (and so need an SPI connection)? */
bool
registry_needs_sql(const char *schema)
{
	Oid			registry;

	if (schema == nullptr || schema[0] == '\0')
		return false;
	registry = registry_relid(schema);
	return registry != InvalidOid && unchanged_read(schema, registry) == nullptr &&
		!direct_read_possible(registry);
}

/*
 * Read one schema's registry into the cache, on the caller's SPI connection
 * (needed only when registry_needs_sql says so).  Entries that exist
 * already are left exactly as they are.
 */
bool
halvet_load_schema(const char *schema, bool from_shared_schema)
{
	StringInfoData sql;
	Oid			registry;
	const RegistryRead *last;
	FullTransactionId next_xid;
	bool		quiet;
	int			ret;

	if (schema == nullptr || schema[0] == '\0')
		return false;

	registry = registry_relid(schema);
	if (registry == InvalidOid)
	{
		elog(DEBUG1, "halvet: schema '%s' has no halvet_tables, skipping", schema);
		return false;
	}

	/* Its invalidation will say that it changed. */
	note_registry(from_shared_schema, registry);

	last = unchanged_read(schema, registry);
	if (last != nullptr)
	{
		lock_skipped_read(registry);
		elog(DEBUG1, "halvet: loaded %lu templates from schema '%s'",
			 (unsigned long) last->rows, schema);
		return true;
	}

	if (direct_read_possible(registry))
	{
		uint64		rows;

		quiet = quiet_point(&next_xid);
		rows = read_registry_directly(registry, from_shared_schema);
		count_event(Event::RegistryRead);
		if (quiet)
			remember_read(schema, registry, rows, next_xid);
		else
			forget_read(schema, registry);
		elog(DEBUG1, "halvet: loaded %lu templates from schema '%s'",
			 (unsigned long) rows, schema);
		return true;
	}

	/*
	 * Matched as a name, a tmp_name finds its relation through the index on
	 * pg_class; names too long for a relation match none.
	 */
	initStringInfo(&sql);
	appendStringInfo(&sql,
					 "SELECT c.oid, r.tmp_name,"
					 " COALESCE(r.on_commit::pg_catalog.text, 'PRESERVE')"
					 " FROM %s.halvet_tables r"
					 " JOIN pg_catalog.pg_class c"
					 " ON c.relname OPERATOR(pg_catalog.=) r.tmp_name::pg_catalog.text::pg_catalog.name"
					 " AND c.relnamespace OPERATOR(pg_catalog.=) '%u'::pg_catalog.oid"
					 " WHERE pg_catalog.octet_length(r.tmp_name::pg_catalog.text) OPERATOR(pg_catalog.<) %d",
					 quote_identifier(schema), get_rel_namespace(registry), NAMEDATALEN);
	quiet = quiet_point(&next_xid);
	ret = SPI_exec(sql.data, 0);
	if (ret != SPI_OK_SELECT)
	{
		elog(WARNING, "halvet: failed to load templates from schema '%s' (SPI ret=%d)",
			 schema, ret);
		pfree(sql.data);
		forget_read(schema, registry);
		return false;
	}

	count_event(Event::RegistryRead);
	for (uint64 row = 0; row < SPI_processed; row++)
	{
		HeapTuple	tuple = SPI_tuptable->vals[row];
		TupleDesc	desc = SPI_tuptable->tupdesc;
		char	   *oidtext = SPI_getvalue(tuple, desc, 1);
		char	   *name = SPI_getvalue(tuple, desc, 2);
		char	   *on_commit = SPI_getvalue(tuple, desc, 3);

		enter_entry((Oid) strtoul(oidtext, nullptr, 10), name,
					on_commit != nullptr && strcmp(on_commit, "PRESERVE") == 0,
					from_shared_schema);
	}

	/* With row security the rows read depend on who reads them. */
	if (quiet && !has_row_security(registry))
		remember_read(schema, registry, SPI_processed, next_xid);
	else
		forget_read(schema, registry);
	elog(DEBUG1, "halvet: loaded %lu templates from schema '%s'",
		 (unsigned long) SPI_processed, schema);
	pfree(sql.data);
	return true;
}

/*
 * A relation the cache does not know: if it is an unlogged table of the
 * shared or the loaded firm schema, read that registry again.  Returns true
 * when the relation is a template now.
 */
bool
halvet_refresh_for(Oid relid)
{
	const char *schema;
	bool		shared;
	int			stale;
	bool		found;
	Oid			registry;

	/* User code inside the module's work reads no registry under it. */
	if (!cache_exists() || relid == InvalidOid || nested_in_work())
		return false;
	/* Ordinary tables, and the session's temp tables met again at planning. */
	if (relation_persistence(relid) != RELPERSISTENCE_UNLOGGED)
		return false;
	if (known_nontemplate(relid))
		return false;

	schema = get_namespace_name(get_rel_namespace(relid));
	if (schema == nullptr)
		return false;
	if (strcmp(schema, shared_schema) == 0)
		shared = true;
	else if (loaded_firm()[0] != '\0' && strcmp(schema, loaded_firm()) == 0)
		shared = false;
	else
		return false;

	elog(DEBUG1, "halvet: unknown unlogged table %u in '%s', reloading templates",
		 relid, schema);
	if (!registry_needs_sql(schema))
		halvet_load_schema(schema, shared);
	else
	{
		/* SPI_connect raises rather than fail in PostgreSQL 18; kept for the message. */
		if (SPI_connect() != SPI_OK_CONNECT)
		{
			elog(WARNING, "halvet: cannot connect SPI to reload templates of '%s'", schema);
			return false;
		}
		halvet_load_schema(schema, shared);
		SPI_finish();
	}

	/* Templates dropped since they were loaded leave the cache. */
	stale = remove_dropped_templates();
	found = find_entry(relid) != nullptr;
	elog(DEBUG1, "halvet: templates of '%s' reloaded (%d stale entries removed), table %u %s",
		 schema, stale, relid, found ? "is a template" : "is not registered");
	if (found)
	{
		/* Plans made while it was an ordinary table read it directly. */
		ResetPlanCache();
		return true;
	}
	registry = registry_relid(schema);
	remember_nontemplate(relid, registry,
						 registry != InvalidOid && registry_watched(registry));
	return false;
}

/*
 * The cache entry of a relation a statement names, once it is known to be
 * right: an entry that missed a cache reset asks its registry again first,
 * and a relation without entry may be an unlogged table registered since
 * the last read.  nullptr when the relation is no template.
 */
TemplateCacheEntry *
template_entry(Oid relid)
{
	TemplateCacheEntry *entry = find_entry(relid);

	if (entry != nullptr && missed_reset(entry))
	{
		ask_registry_again(entry);
		verify_registrations();
		entry = find_entry(relid);
	}
	if (entry == nullptr && halvet_refresh_for(relid))
		entry = find_entry(relid);
	return entry;
}

/*
 * Templates whose registry was invalidated since they were loaded may have
 * left it: ask it again and forget those it no longer lists.  The
 * session's temp table of such a template stays, as an ordinary temp
 * table; plans rerouted to it are planned again, now on the template.
 * A template registered meanwhile needs nothing here: its first reference
 * misses the cache and reloads the registry.
 */
void
verify_registrations()
{
	int			removed;

	if (!registrations_pending() || !cache_exists())
		return;
	set_registrations_pending(false);

	/* SPI_connect raises rather than fail in PostgreSQL 18. */
	if (SPI_connect() != SPI_OK_CONNECT)
	{
		set_registrations_pending(true);
		return;
	}
	/* One read of each registry, however many of its entries ask. */
	removed = forget_unlisted(shared_schema, true);
	removed += forget_unlisted(loaded_firm(), false);
	SPI_finish();
	if (removed > 0)
		ResetPlanCache();
}

/*
 * A relation was invalidated: if it was found no template in this
 * transaction, it may have been registered since, so look again at its
 * next reference.  No catalogue access here.
 */
void
halvet_registry_relcache_callback(Datum arg, Oid relid)
{
	(void) arg;

	/*
	 * Not at an invalidation of everything: that comes from a cache reset
	 * (or another session's registry write), at any point of this
	 * transaction, and a table found no template stays one until the
	 * transaction ends, so that its rows are not split between the table
	 * and a session table.  A registration names the template itself.
	 */
	catalog_changes++;
	if (relid != InvalidOid)
		forget_nontemplate(relid);
	else
		end_lasting_nontemplates();
}

/* A schema, relation or role changed: registry answers are asked anew. */
void
halvet_registry_syscache_callback(Datum arg, int cacheid, uint32 hashvalue)
{
	(void) arg;
	(void) cacheid;
	(void) hashvalue;
	catalog_changes++;
}

/*
 * Does the registry of the schema list the table name, and with which
 * ON COMMIT action?  Used when keys are defined, for any schema: the
 * registry is read directly, without SPI and without the reader's
 * privileges on it, so that checking a definition neither runs statements
 * through the module's hooks nor fails for want of a grant.
 */
bool
registry_lists(Oid namespace_oid, const char *relname, bool *preserve)
{
	Oid			registry;
	Relation	rel;
	AttrNumber	name_att = InvalidAttrNumber;
	AttrNumber	on_commit_att = InvalidAttrNumber;
	Snapshot	snapshot;
	TableScanDesc scan;
	TupleTableSlot *slot;
	bool		found = false;

	if (relname == nullptr || namespace_oid == InvalidOid)
		return false;
	registry = get_relname_relid("halvet_tables", namespace_oid);
	if (registry == InvalidOid || get_rel_relkind(registry) != RELKIND_RELATION)
		return false;

	rel = table_open(registry, AccessShareLock);
	name_att = live_column(RelationGetDescr(rel), "tmp_name");
	on_commit_att = live_column(RelationGetDescr(rel), "on_commit");
	if (name_att == InvalidAttrNumber)
	{
		table_close(rel, AccessShareLock);
		return false;
	}

	snapshot = RegisterSnapshot(GetLatestSnapshot());
	scan = table_beginscan(rel, snapshot, 0, nullptr);
	slot = table_slot_create(rel, nullptr);
	while (!found && table_scan_getnextslot(scan, ForwardScanDirection, slot))
	{
		bool		isnull;
		Datum		value = slot_getattr(slot, name_att, &isnull);
		Oid			output;
		bool		varlena;

		if (isnull)
			continue;
		getTypeOutputInfo(TupleDescAttr(RelationGetDescr(rel), name_att - 1)->atttypid,
						  &output, &varlena);
		if (strcmp(OidOutputFunctionCall(output, value), relname) != 0)
			continue;
		found = true;
		*preserve = true;
		if (on_commit_att != InvalidAttrNumber)
		{
			value = slot_getattr(slot, on_commit_att, &isnull);
			if (!isnull)
			{
				getTypeOutputInfo(TupleDescAttr(RelationGetDescr(rel), on_commit_att - 1)->atttypid,
								  &output, &varlena);
				*preserve = strcmp(OidOutputFunctionCall(output, value), "PRESERVE") == 0;
			}
		}
	}
	ExecDropSingleTupleTableSlot(slot);
	table_endscan(scan);
	UnregisterSnapshot(snapshot);
	table_close(rel, AccessShareLock);
	return found;
}

}								/* namespace halvet */
