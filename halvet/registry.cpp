/*
 * registry.cpp
 *		A schema's registry halvet_tables: reading it into the template
 *		cache, and the refresh on a cache miss with its list of unlogged
 *		tables found not to be templates.
 *
 * A registry belongs to whoever owns its schema, and every session that
 * uses the module reads it, superusers included.  So it is read by a scan
 * of its own table, its values taken with the server's own conversions of
 * text, varchar and name, and each row matched with the relation of its
 * name through the catalogue: no SQL, and so no cast, operator, view,
 * policy or inheritance child of the registry's owner runs with the
 * reader's rights.  A table that could only be read as SQL reads it (other
 * column types, row security, inheritance children) is no registry; a row
 * that names anything but an unlogged ordinary table of the schema gives
 * no template.  Both are reported once a session.
 *
 * Whether a schema has a registry at all is a question for the catalogue
 * caches, not for SQL: most statements of a database without templates ask
 * it.
 *
 * What a read found stays right only as long as something says when it is
 * not.  A registry with the kit's change triggers says so: every change of
 * its rows, by whatever road, invalidates the registry and the tables the
 * rows name, and its read is kept until then.  Any other registry can be
 * written unseen (by hand, by a session without the module), so it is read
 * afresh in each transaction that names an unlogged table of its schema,
 * and nothing of it is kept for the next one.
 */
#include "registry.h"
#include "activity.h"

#include "cache.h"
#include "temp_table.h"

extern "C"
{
#include "access/genam.h"
#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/stratnum.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/transam.h"
#include "access/xlog.h"
#include "catalog/namespace.h"
#include "catalog/pg_am.h"
#include "catalog/pg_class.h"
#include "catalog/pg_index.h"
#include "catalog/pg_inherits.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_opfamily.h"
#include "catalog/pg_type.h"
#include "catalog/pg_trigger.h"
#include "commands/trigger.h"
#include "executor/executor.h"
#include "executor/tuptable.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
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

/* Up to this many registry rows, each finds its relation by a cache look-up. */
constexpr int lookups_per_row_max = 64;

/* The last load listed a template that the read before it did not. */
bool		load_added_templates = false;

/*
 * Unlogged tables of a loaded schema found not to be templates.  One found
 * in the current transaction stays no template until that transaction
 * ends.  One whose registry carries the extension's change triggers stays
 * so across transactions too (lasting), since every change of that
 * registry, by whatever road, sends an invalidation of the registry or of
 * the table registered: it lasts until one of those arrives, or an
 * invalidation of everything: the invalidations PostgreSQL sends for
 * what can make the table a template.  Without it each statement on such a
 * table would read a registry without an index on its names again.  Other
 * registries can be written unseen, by a session without the module: their
 * tables are looked at again in each transaction.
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
	uint64		xact = current_xact_seq();

	for (int i = 0; i < nontemplate_count; i++)
	{
		NonTemplate *known = &nontemplates[i];

		if (known->relid != relid)
			continue;
		if (known->xact != xact && !known->lasting)
			return false;
		known->xact = xact;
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
	/*
	 * A copy: the function-name look-up below may rebuild the relation's
	 * cache entry and free the descriptor it holds.
	 */
	TriggerDesc *desc = CopyTriggerDesc(rel->trigdesc);
	bool		rows = false;
	bool		truncate = false;

	if (desc != nullptr)
	{
		for (int i = 0; i < desc->numtriggers; i++)
		{
			const Trigger *trigger = &desc->triggers[i];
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
		FreeTriggerDesc(desc);
	}
	/* Held to the end of the transaction, as the read's lock is. */
	table_close(rel, NoLock);
	return rows && truncate;
}

bool		may_read(Oid registry);
pg_noreturn void refuse_registry_read(const char *schema, Oid registry);
Oid			registry_relid(const char *schema, char *relkind);

/*
 * A registry's invalidation may have come from its triggers' being dropped
 * or disabled: from then on it is read afresh in each transaction, like
 * one that never had them.
 */
void
recheck_watched(const char *schema, Side side)
{
	Oid			registry;
	char		relkind;

	if (!contents_recheck_watch(side))
		return;
	registry = schema[0] != '\0' ? registry_relid(schema, &relkind) : InvalidOid;
	contents_still_watched(side, registry != InvalidOid && relkind == RELKIND_RELATION &&
						   !IsolationUsesXactSnapshot() && !IsInParallelMode() &&
						   registry_watched(registry));
}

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

/* Where a registry's two columns are, and their types. */
struct RegistryColumns
{
	AttrNumber	name_col;		/* tmp_name, 0 if the table has none */
	AttrNumber	commit_col;		/* on_commit, 0 if the table has none */
	Oid			name_type;
	Oid			commit_type;
};

/* One registry row with a name. */
struct RegistryRow
{
	char	   *name;			/* as stored: it may be too long for a name */
	bool		preserve;		/* on_commit null, missing, or PRESERVE */
	struct NamedRelation *found;	/* what a pass over pg_class found for it */
};

/*
 * The WARNINGs given so far in this session about registries and their
 * rows, so that each is given once: a registry is read again at every
 * refresh and firm switch.  Keys longer than the key size are cut, which at
 * worst keeps back a WARNING about a second name of the same long prefix.
 */
constexpr int warning_key_size = 2 * NAMEDATALEN + 32;
HTAB	   *given_warnings = nullptr;

bool
first_time_warned(Oid registry, const char *what, const char *name)
{
	char		key[warning_key_size];
	bool		found;

	if (given_warnings == nullptr)
	{
		HASHCTL		ctl;

		memset(&ctl, 0, sizeof(ctl));
		ctl.keysize = warning_key_size;
		ctl.entrysize = warning_key_size;
		ctl.hcxt = TopMemoryContext;
		given_warnings = hash_create("halvet registry warnings", 16, &ctl,
									 HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
	}
	snprintf(key, sizeof(key), "%u/%s/%s", registry, what, name != nullptr ? name : "");
	hash_search(given_warnings, key, HASH_ENTER, &found);
	return !found;
}

/* What a relation of that kind is called in a WARNING. */
const char *
relkind_words(char relkind)
{
	switch (relkind)
	{
		case RELKIND_RELATION:
			return "an ordinary table";
		case RELKIND_VIEW:
			return "a view";
		case RELKIND_MATVIEW:
			return "a materialized view";
		case RELKIND_PARTITIONED_TABLE:
			return "a partitioned table";
		case RELKIND_FOREIGN_TABLE:
			return "a foreign table";
		case RELKIND_SEQUENCE:
			return "a sequence";
		case RELKIND_INDEX:
		case RELKIND_PARTITIONED_INDEX:
			return "an index";
		case RELKIND_COMPOSITE_TYPE:
			return "a composite type";
		case RELKIND_TOASTVALUE:
			return "a TOAST table";
		default:
			return "not a table";
	}
}

void
warn_no_registry(Oid registry, const char *schema, const char *why)
{
	if (first_time_warned(registry, why, nullptr))
		elog(WARNING, "halvet: halvet_tables of schema '%s' is no registry: %s; no templates are read from it",
			 schema, why);
}

/* A named relation called halvet_tables that is not a table: WARNING. */
void
warn_registry_kind(Oid registry, const char *schema, char relkind)
{
	char	   *why = psprintf("it is %s, not an ordinary table", relkind_words(relkind));

	warn_no_registry(registry, schema, why);
	pfree(why);
}

/* Can that column be read as text with the server's own conversion? */
bool
text_like(Oid type)
{
	return type == TEXTOID || type == VARCHAROID || type == NAMEOID;
}

/*
 * Why an ordinary table named halvet_tables cannot be read by a scan that
 * gives the rows an SQL read would, or nullptr when it can.
 */
char *
registry_refusal(Relation rel, const RegistryColumns *cols)
{
	if (cols->name_col != InvalidAttrNumber && !text_like(cols->name_type))
		return psprintf("its column tmp_name is of type %s, not text, varchar or name",
						format_type_be(cols->name_type));
	if (cols->commit_col != InvalidAttrNumber && !text_like(cols->commit_type))
		return psprintf("its column on_commit is of type %s, not text, varchar or name",
						format_type_be(cols->commit_type));
	if (rel->rd_rel->relrowsecurity)
		return pstrdup("row security is enabled on it");
	/* The flag may outlive the last child; the catalogue says for sure. */
	if (rel->rd_rel->relhassubclass &&
		find_inheritance_children(RelationGetRelid(rel), NoLock) != NIL)
		return pstrdup("other tables inherit from it");
	return nullptr;
}

/*
 * Open a schema's ordinary table halvet_tables for a read, or return
 * nullptr when it is no registry.  The lock is held to the end of the
 * transaction, as an SQL read's would be.
 *
 * A load reads for the session's role, which needs what an SQL read of the
 * two columns would need, with the server's messages in the same order:
 * USAGE on the schema, both columns present, then SELECT; a table that is
 * no registry gets its WARNING.  Otherwise the module asks on its own
 * behalf (whether a template is still registered, whether a definition
 * names one): that must not fail for want of a grant that the role never
 * needed for its statements, a missing column reads as no rows or as null,
 * and it stays quiet, since when it asks depends on invalidations, not on
 * the session's statements.
 */
Relation
open_registry(Oid registry, const char *schema, bool load, RegistryColumns *cols)
{
	Relation	rel;
	TupleDesc	desc;
	char	   *refused;

	if (load && object_aclcheck(NamespaceRelationId, get_rel_namespace(registry),
								GetUserId(), ACL_USAGE) != ACLCHECK_OK)
		refuse_registry_read(schema, registry);

	rel = table_open(registry, AccessShareLock);
	desc = RelationGetDescr(rel);
	cols->name_col = live_column(desc, "tmp_name");
	cols->commit_col = live_column(desc, "on_commit");
	cols->name_type = cols->name_col != InvalidAttrNumber ?
		TupleDescAttr(desc, cols->name_col - 1)->atttypid : InvalidOid;
	cols->commit_type = cols->commit_col != InvalidAttrNumber ?
		TupleDescAttr(desc, cols->commit_col - 1)->atttypid : InvalidOid;
	if (load)
	{
		const char *missing = cols->name_col == InvalidAttrNumber ? "tmp_name" :
			cols->commit_col == InvalidAttrNumber ? "on_commit" : nullptr;

		if (missing != nullptr)
			ereport(ERROR,
					(errcode(ERRCODE_UNDEFINED_COLUMN),
					 errmsg("halvet: column \"%s\" of relation \"%s\" does not exist",
							missing, RelationGetRelationName(rel)),
					 errhint("A registry halvet_tables has the columns tmp_name and on_commit.")));
	}

	refused = registry_refusal(rel, cols);
	if (refused != nullptr)
	{
		if (load)
			warn_no_registry(registry, schema, refused);
		pfree(refused);
		table_close(rel, NoLock);
		return nullptr;
	}
	if (load && !may_read(registry))
		refuse_registry_read(schema, registry);
	return rel;
}

/* A text-like value as a C string: the server's own conversions only. */
char *
column_text(TupleTableSlot *slot, AttrNumber attnum, Oid type)
{
	bool		isnull;
	Datum		value;

	if (attnum == InvalidAttrNumber)
		return nullptr;
	value = slot_getattr(slot, attnum, &isnull);
	if (isnull)
		return nullptr;
	if (type == NAMEOID)
		return pstrdup(NameStr(*DatumGetName(value)));
	return TextDatumGetCString(value);
}

/*
 * Is a text-like value null (or its column missing) or exactly that word?
 * Compared where it lies, without a copy.
 */
bool
column_is_null_or(TupleTableSlot *slot, AttrNumber attnum, Oid type, const char *word)
{
	bool		isnull;
	Datum		value;
	text	   *detoasted;
	bool		same;

	if (attnum == InvalidAttrNumber)
		return true;
	value = slot_getattr(slot, attnum, &isnull);
	if (isnull)
		return true;
	if (type == NAMEOID)
		return strcmp(NameStr(*DatumGetName(value)), word) == 0;
	detoasted = DatumGetTextPP(value);
	same = VARSIZE_ANY_EXHDR(detoasted) == strlen(word) &&
		memcmp(VARDATA_ANY(detoasted), word, strlen(word)) == 0;
	if ((Pointer) detoasted != DatumGetPointer(value))
		pfree(detoasted);
	return same;
}

/* A scan of an opened registry's rows. */
struct RegistryScan
{
	Relation	rel;
	RegistryColumns cols;
	Snapshot	snap;
	TableScanDesc scan;
	TupleTableSlot *slot;
};

/*
 * Open a registry and start a heap scan of it, or return false when it is
 * no registry (see open_registry).  The snapshot is the current one, as an
 * SQL read would take it (a parallel worker takes the leader's), or with
 * latest the newest one.  Opened unscanned, it is read through an index
 * only (or not at all): no heap scan is set up.
 */
bool
registry_open_unscanned(RegistryScan *rs, Oid registry, const char *schema, bool load,
						bool latest)
{
	Snapshot	snap;

	rs->rel = open_registry(registry, schema, load, &rs->cols);
	if (rs->rel == nullptr)
		return false;
	if (latest)
		snap = GetLatestSnapshot();
	else if (IsInParallelMode() && ActiveSnapshotSet())
		snap = GetActiveSnapshot();
	else
		snap = GetTransactionSnapshot();
	rs->snap = RegisterSnapshot(snap);
	rs->scan = nullptr;
	rs->slot = table_slot_create(rs->rel, nullptr);
	return true;
}

bool
registry_scan_begin(RegistryScan *rs, Oid registry, const char *schema, bool load,
					bool latest)
{
	if (!registry_open_unscanned(rs, registry, schema, load, latest))
		return false;
	rs->scan = table_beginscan(rs->rel, rs->snap, 0, nullptr);
	return true;
}

/*
 * The row in the scan's slot, if it has a tmp_name: the name as stored (it
 * may be too long for a name), and whether its on_commit keeps the rows
 * (null, no such column, or exactly PRESERVE).
 */
bool
slot_row(RegistryScan *rs, char **name, bool *preserve)
{
	/* Both columns at once, rather than one walk of the row for each. */
	slot_getsomeattrs(rs->slot, Max(rs->cols.name_col, rs->cols.commit_col));
	*name = column_text(rs->slot, rs->cols.name_col, rs->cols.name_type);
	if (*name == nullptr)
		return false;
	*preserve = column_is_null_or(rs->slot, rs->cols.commit_col, rs->cols.commit_type,
								  "PRESERVE");
	return true;
}

/* The next row with a tmp_name, as slot_row gives it. */
bool
registry_scan_next(RegistryScan *rs, char **name, bool *preserve)
{
	if (rs->cols.name_col == InvalidAttrNumber)
		return false;
	while (table_scan_getnextslot(rs->scan, ForwardScanDirection, rs->slot))
	{
		CHECK_FOR_INTERRUPTS();
		if (slot_row(rs, name, preserve))
			return true;
	}
	return false;
}

/* End the scan; the lock is released only with release. */
void
registry_scan_end(RegistryScan *rs, bool release)
{
	ExecDropSingleTupleTableSlot(rs->slot);
	if (rs->scan != nullptr)
		table_endscan(rs->scan);
	UnregisterSnapshot(rs->snap);
	table_close(rs->rel, release ? AccessShareLock : NoLock);
}

/* The rows of a registry with a tmp_name, for a load. */
List *
registry_rows(RegistryScan *rs)
{
	List	   *rows = NIL;
	char	   *name;
	bool		preserve;

	while (registry_scan_next(rs, &name, &preserve))
	{
		RegistryRow *row = (RegistryRow *) palloc(sizeof(RegistryRow));

		row->name = name;
		row->preserve = preserve;
		row->found = nullptr;
		rows = lappend(rows, row);
	}
	return rows;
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
 * A unique b-tree index of the registry on tmp_name alone, with the
 * server's own text operators, that any snapshot may use; 0 when it has
 * none.  The kit's registries have one, their primary key.  An index of
 * other operators, on an expression or with a predicate is not used: it
 * could run code of the registry's owner, or miss rows.
 */
Oid
name_index(Relation rel, const RegistryColumns *cols)
{
	List	   *indexes;
	Oid			found = InvalidOid;

	if (cols->name_type != TEXTOID && cols->name_type != VARCHAROID)
		return InvalidOid;
	indexes = RelationGetIndexList(rel);
	foreach_oid(index_oid, indexes)
	{
		Relation	index = index_open(index_oid, AccessShareLock);
		Form_pg_index form = index->rd_index;
		bool		fits = form->indisunique && form->indisvalid && form->indislive &&
			!form->indcheckxmin && form->indnkeyatts == 1 &&
			form->indkey.values[0] == cols->name_col &&
			index->rd_rel->relam == BTREE_AM_OID &&
			index->rd_opfamily[0] == TEXT_BTREE_FAM_OID &&
			heap_attisnull(index->rd_indextuple, Anum_pg_index_indexprs, nullptr) &&
			heap_attisnull(index->rd_indextuple, Anum_pg_index_indpred, nullptr);

		/* Held to the end of the transaction, as the registry's lock is. */
		index_close(index, NoLock);
		if (fits)
		{
			found = index_oid;
			break;
		}
	}
	list_free(indexes);
	return found;
}

/*
 * Mark the asked names that the registry lists, by one look-up of each in
 * the index.  The index's collation may call other names equal, so each
 * row's name is compared as the scan of every row compares it.
 */
void
mark_listed_by_index(RegistryScan *rs, Oid index_oid, HTAB *asked)
{
	Relation	index = index_open(index_oid, AccessShareLock);
	HASH_SEQ_STATUS status;
	AskedName  *asked_name;

	hash_seq_init(&status, asked);
	while ((asked_name = (AskedName *) hash_seq_search(&status)) != nullptr)
	{
		text	   *value = cstring_to_text(asked_name->name);
		ScanKeyData key;
		IndexScanDesc scan;
		char	   *name;
		bool		preserve;

		ScanKeyEntryInitialize(&key, 0, 1, BTEqualStrategyNumber, InvalidOid,
							   index->rd_indcollation[0], F_TEXTEQ,
							   PointerGetDatum(value));
		scan = index_beginscan(rs->rel, index, rs->snap, nullptr, 1, 0);
		index_rescan(scan, &key, 1, nullptr, 0);
		while (!asked_name->listed &&
			   index_getnext_slot(scan, ForwardScanDirection, rs->slot))
		{
			CHECK_FOR_INTERRUPTS();
			if (!slot_row(rs, &name, &preserve))
				continue;
			if (strcmp(name, asked_name->name) == 0)
			{
				asked_name->listed = true;
				asked_name->preserve = preserve;
			}
			pfree(name);
		}
		index_endscan(scan);
		pfree(value);
	}
	index_close(index, AccessShareLock);
}

/*
 * Mark the asked names that the registry lists.  Asked on the module's own
 * behalf (see open_registry).  Only names are compared: after a cache
 * reset a few entries ask, and matching every row with its relation would
 * cost a catalogue look-up per row of a large registry.  With an index on
 * the names each is looked up there, so that the cost is that of the
 * entries asking; else the scan stops once every asked name is found.
 */
void
mark_listed_names(Oid registry, const char *schema, HTAB *asked, long count)
{
	RegistryScan rs;
	char	   *name;
	bool		preserve;
	long		found = 0;
	Oid			index_oid;

	if (!registry_scan_begin(&rs, registry, schema, false, false))
		return;
	index_oid = rs.cols.name_col != InvalidAttrNumber ? name_index(rs.rel, &rs.cols) : InvalidOid;
	if (index_oid != InvalidOid)
	{
		mark_listed_by_index(&rs, index_oid, asked);
		found = count;
	}
	while (found < count && registry_scan_next(&rs, &name, &preserve))
	{
		if (strlen(name) < NAMEDATALEN)
		{
			AskedName  *asked_name = (AskedName *) hash_search(asked, name, HASH_FIND, nullptr);

			if (asked_name != nullptr && !asked_name->listed)
			{
				asked_name->listed = true;
				asked_name->preserve = preserve;
				found++;
			}
		}
		pfree(name);
	}
	registry_scan_end(&rs, true);
}

/*
 * The templates without entry that a load of the schema's registry found
 * keep only the names it still lists, read on the module's own behalf.
 */
void
verify_loaded_contents(const char *schema, Side side)
{
	Oid			registry;
	char		relkind;
	RegistryScan rs;
	HTAB	   *listed = nullptr;

	registry = schema[0] != '\0' ? registry_relid(schema, &relkind) : InvalidOid;
	if (registry != InvalidOid && relkind == RELKIND_RELATION &&
		registry_scan_begin(&rs, registry, schema, false, false))
	{
		HASHCTL		ctl;
		char	   *name;
		bool		preserve;

		memset(&ctl, 0, sizeof(ctl));
		ctl.keysize = NAMEDATALEN;
		ctl.entrysize = sizeof(ListedName);
		ctl.hcxt = CurrentMemoryContext;
		listed = hash_create("halvet names a registry lists", 64, &ctl,
							 HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
		while (registry_scan_next(&rs, &name, &preserve))
		{
			bool		found;
			ListedName *listed_name;

			if (strlen(name) < NAMEDATALEN)
			{
				listed_name = (ListedName *) hash_search(listed, name, HASH_ENTER, &found);
				if (!found)
				{
					listed_name->listed = true;
					listed_name->preserve = preserve;
				}
			}
			pfree(name);
		}
		registry_scan_end(&rs, true);
	}
	verify_contents(side, listed);
	if (listed != nullptr)
		hash_destroy(listed);
}

/*
 * Forget the entries of one schema (a shared one or the firm) that verification
 * was asked for and that its registry no longer lists.  Returns how many.
 * An entry stays listed while a row names it and that name in the
 * registry's schema is still its template.
 */
int
forget_unlisted(const char *schema, Side side)
{
	TemplateCacheEntry *entry;
	List	   *asking = take_registration_asks(side);
	HASHCTL		ctl;
	HTAB	   *asked;
	Oid			registry;
	char		relkind;
	Oid			registry_namespace = InvalidOid;
	int			removed = 0;
	Oid			firm_registry = side != Side::Firm ? InvalidOid : firm_registry_relid();
	Oid			firm_namespace;

	if (contents_need_verifying(side))
		verify_loaded_contents(schema, side);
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
			hash_search(asked, find_entry(template_relid)->registered_name, HASH_ENTER, &found);

		asked_name->listed = false;
	}
	registry = schema[0] != '\0' ? registry_relid(schema, &relkind) : InvalidOid;
	if (registry != InvalidOid && relkind == RELKIND_RELATION)
	{
		mark_listed_names(registry, schema, asked, hash_get_num_entries(asked));
		registry_namespace = get_rel_namespace(registry);
	}
	firm_namespace = firm_registry != InvalidOid ? get_rel_namespace(firm_registry) : InvalidOid;

	foreach_oid(template_relid, asking)
	{
		AskedName  *asked_name;

		entry = find_entry(template_relid);
		asked_name = (AskedName *) hash_search(asked, entry->registered_name, HASH_FIND, nullptr);
		if (asked_name->listed &&
			get_relname_relid(entry->registered_name, registry_namespace) == template_relid)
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
			 template_relid, entry->registered_name);
		remove_entry(entry);
		forget_registered_template(template_relid);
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
	char		relkind;
	uint64		changes;		/* catalog_changes before the look-up */
};

RegistryLookup lookups[2];
int			next_lookup_slot = 0;

/*
 * The schema's relation named halvet_tables, of whatever kind (its kind in
 * *relkind), or 0 when it has none.
 */
Oid
registry_relid(const char *schema, char *relkind)
{
	Oid			nsp;
	Oid			relid = InvalidOid;
	uint64		changes;
	RegistryLookup *slot;

	*relkind = '\0';

	/*
	 * No schema has a name this long; looking it up would truncate it and
	 * could find a schema of another name.
	 */
	if (strlen(schema) >= NAMEDATALEN)
		return InvalidOid;
	for (RegistryLookup &lookup : lookups)
	{
		if (strcmp(lookup.schema, schema) == 0 && lookup.changes == catalog_changes)
		{
			*relkind = lookup.relkind;
			return lookup.registry;
		}
	}

	/* Counted before: a change taken in during the look-up spoils it. */
	changes = catalog_changes;
	nsp = get_namespace_oid(schema, true);
	if (nsp != InvalidOid)
		relid = get_relname_relid("halvet_tables", nsp);
	if (relid != InvalidOid)
		*relkind = get_rel_relkind(relid);

	slot = &lookups[next_lookup_slot];
	next_lookup_slot = (next_lookup_slot + 1) % lengthof(lookups);
	strlcpy(slot->schema, schema, NAMEDATALEN);
	slot->registry = relid;
	slot->relkind = *relkind;
	slot->changes = changes;
	return relid;
}

/*
 * A read the current user has not the rights for fails in the module's
 * voice, its SQLSTATE that of PostgreSQL's refusal, the hint naming the
 * right that is missing.
 */
pg_noreturn void
refuse_registry_read(const char *schema, Oid registry)
{
	Oid			user = GetUserId();
	const char *role = quote_identifier(GetUserNameFromId(user, false));
	bool		no_usage = object_aclcheck(NamespaceRelationId, get_rel_namespace(registry),
										   user, ACL_USAGE) != ACLCHECK_OK;

	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("halvet: permission denied to read the registry %s.halvet_tables",
					quote_identifier(schema)),
			 errdetail("The module reads the registries of the shared schema and of the loaded firm (halvet.schema) at a session's first statement that may reach a template."),
			 no_usage ?
			 errhint("Grant USAGE on the registry's schema: GRANT USAGE ON SCHEMA %s TO %s.",
					 quote_identifier(schema), role) :
			 errhint("Grant SELECT on the registry: GRANT SELECT ON %s.halvet_tables TO %s.",
					 quote_identifier(schema), role)));
}

bool
may_read_column(Oid registry, const char *column, Oid user)
{
	AttrNumber	attnum = get_attnum(registry, column);

	return attnum != InvalidAttrNumber &&
		pg_attribute_aclcheck(registry, attnum, user, ACL_SELECT) == ACLCHECK_OK;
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
 * May the current user read the registry: USAGE on its schema and SELECT
 * on the table, or on both its columns?  These are the rights an SQL read
 * of the two columns would need.  A grant or revoke, or a change of role
 * membership, is a catalogue change like any other; a change of the
 * current user is part of the question.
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
		(pg_class_aclcheck(registry, user, ACL_SELECT) == ACLCHECK_OK ||
		 (may_read_column(registry, "tmp_name", user) &&
		  may_read_column(registry, "on_commit", user)));
	slot = &read_rights[next_right_slot];
	next_right_slot = (next_right_slot + 1) % lengthof(read_rights);
	slot->registry = registry;
	slot->user = user;
	slot->allowed = allowed;
	slot->changes = changes;
	return allowed;
}

/* A name some registry row gives, and the relation of that name. */
struct NamedRelation
{
	char		name[NAMEDATALEN];	/* hash key */
	Oid			relid;
	char		relkind;
	char		relpersistence;
	bool		relispartition;
};

/*
 * The relations of a schema that the rows name, found by one pass over
 * pg_class: for a large registry far cheaper than a catalogue cache look-up
 * per row, each of which a fresh session would have to fill from the index.
 * The map holds only the rows' names, sized for them at the start.  Only a
 * relation that can be a template is looked for in it, so that the
 * schema's other relations (indexes, sequences) cost a test each; a row
 * whose name the pass leaves without relation is looked up by itself
 * (row_template), to say what it names.  Names too long for a relation
 * stay out: cut to the key's size they could match another.
 */
HTAB *
relations_named(Oid nsp, List *rows)
{
	HASHCTL		ctl;
	HTAB	   *map;
	Relation	pg_class;
	TableScanDesc scan;
	HeapTuple	tuple;

	memset(&ctl, 0, sizeof(ctl));
	ctl.keysize = NAMEDATALEN;
	ctl.entrysize = sizeof(NamedRelation);
	ctl.hcxt = CurrentMemoryContext;
	map = hash_create("halvet relations named by a registry", list_length(rows), &ctl,
					  HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
	foreach_ptr(RegistryRow, row, rows)
	{
		NamedRelation *entry;

		bool		found;

		if (strlen(row->name) >= NAMEDATALEN)
			continue;
		entry = (NamedRelation *) hash_search(map, row->name, HASH_ENTER, &found);
		if (!found)
			entry->relid = InvalidOid;
		row->found = entry;
	}

	pg_class = table_open(RelationRelationId, AccessShareLock);
	scan = table_beginscan_catalog(pg_class, 0, nullptr);
	while (HeapTupleIsValid(tuple = heap_getnext(scan, ForwardScanDirection)))
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);
		NamedRelation *entry;

		if (form->relnamespace != nsp || form->relkind != RELKIND_RELATION ||
			form->relpersistence != RELPERSISTENCE_UNLOGGED || form->relispartition)
			continue;
		entry = (NamedRelation *) hash_search(map, NameStr(form->relname), HASH_FIND, nullptr);
		if (entry == nullptr)
			continue;
		entry->relid = form->oid;
		entry->relkind = form->relkind;
		entry->relpersistence = form->relpersistence;
		entry->relispartition = form->relispartition;
	}
	table_endscan(scan);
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

void
warn_row(Oid registry, const char *schema, const char *name, const char *why)
{
	if (first_time_warned(registry, why, name))
		elog(WARNING, "halvet: row '%s' of the registry of schema '%s' skipped: %s",
			 name, schema, why);
}

/*
 * The template a registry row names, or 0 (after its WARNING, once a
 * session): only an unlogged ordinary table of the registry's own schema
 * can be one.  Made
 * the template of a logged table, a session would hide that table's rows
 * behind an empty copy; of a partition, rows written through its parent
 * would land in the shared table; a view or a sequence has no rows of its
 * own to keep apart.
 */
Oid
row_template(Oid registry, Oid nsp, const char *schema, const char *name,
			 const NamedRelation *passed)
{
	NamedRelation found;
	const char *kind = nullptr;

	if (strlen(name) >= NAMEDATALEN)
	{
		warn_row(registry, schema, name, "the name is longer than 63 bytes");
		return InvalidOid;
	}
	found.relid = InvalidOid;
	if (passed != nullptr)
		found = *passed;
	if (found.relid == InvalidOid)
	{
		HeapTuple	tuple = SearchSysCache2(RELNAMENSP, PointerGetDatum(name),
											ObjectIdGetDatum(nsp));

		if (HeapTupleIsValid(tuple))
		{
			Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

			found.relid = form->oid;
			found.relkind = form->relkind;
			found.relpersistence = form->relpersistence;
			found.relispartition = form->relispartition;
			ReleaseSysCache(tuple);
		}
	}

	if (found.relid == InvalidOid)
	{
		warn_row(registry, schema, name, "no relation of that name is in the schema");
		return InvalidOid;
	}
	if (found.relkind != RELKIND_RELATION)
		kind = relkind_words(found.relkind);
	else if (found.relispartition)
		kind = "a partition";
	else if (found.relpersistence == RELPERSISTENCE_PERMANENT)
		kind = "a logged table";
	else if (found.relpersistence != RELPERSISTENCE_UNLOGGED)
		kind = "a temporary table";
	if (kind != nullptr)
	{
		char	   *why = psprintf("it names %s, not an unlogged table", kind);

		warn_row(registry, schema, name, why);
		pfree(why);
		return InvalidOid;
	}
	return found.relid;
}

/*
 * Note the templates that a load's rows name, warning about the others
 * (once a session each, see first_time_warned).
 * Returns the number of rows that named one (a template listed twice
 * counts twice).
 */
int
note_templates(List *rows, Oid registry, Oid nsp, const char *schema,
			   RegistryContents *contents)
{
	HTAB	   *relations = nullptr;
	int			count = 0;

	if (list_length(rows) > lookups_per_row_max && first_pass(nsp))
		relations = relations_named(nsp, rows);
	foreach_ptr(RegistryRow, row, rows)
	{
		Oid			relid = row_template(registry, nsp, schema, row->name, row->found);

		if (relid == InvalidOid)
			continue;
		contents_add(contents, relid, row->name, row->preserve);
		count++;
	}
	if (relations != nullptr)
		hash_destroy(relations);
	return count;
}

/*
 * The rows of the registry open in the scan, counted for the load's
 * DEBUG1 message (a load by name reads none of them otherwise).
 */
long
count_rows(RegistryScan *rs)
{
	long		rows = 0;
	char	   *name;
	bool		preserve;

	while (registry_scan_next(rs, &name, &preserve))
	{
		rows++;
		pfree(name);
	}
	return rows;
}

bool		look_up_listing(Oid relid);
void		read_registry_afresh(Side side);

/*
 * Load a registry that has a unique index on tmp_name (name_index) by
 * name: no row is read now; each relation of its schema that a statement
 * names is looked up in the index when first needed (look_up_listing), so
 * that a session reads what it uses, not the whole registry.  The
 * registry is opened as for a read (for_role: see load_registry), and its
 * lock taken.  False when the registry has no such index (the caller reads
 * every row) or is no registry.  What the look-ups find lasts, as a read
 * does, while the registry is watched (see load_registry).
 */
bool
load_by_name(const char *schema, Side side, Oid registry, bool for_role)
{
	RegistryScan rs;
	Oid			index_oid;
	RegistryContents *contents;
	bool		watched;

	if (!registry_open_unscanned(&rs, registry, schema, for_role, false))
		return false;
	index_oid = name_index(rs.rel, &rs.cols);
	if (index_oid == InvalidOid)
	{
		registry_scan_end(&rs, false);
		return false;
	}
	watched = !IsolationUsesXactSnapshot() && !IsInParallelMode() && registry_watched(registry);
	contents = contents_create_by_name(registry, schema, RelationGetNamespace(rs.rel));
	contents_read(contents, watched);
	set_listing_lookup(look_up_listing);
	load_added_templates = false;
	set_loaded_contents(side, contents, false);
	/* Counting the rows costs a scan: only for a message that is shown. */
	if (message_level_is_interesting(DEBUG1))
	{
		rs.scan = table_beginscan(rs.rel, rs.snap, 0, nullptr);
		elog(DEBUG1, "halvet: loaded %ld templates from schema '%s'", count_rows(&rs), schema);
	}
	registry_scan_end(&rs, false);
	count_event(Event::RegistryRead);
	return true;
}

/*
 * Does the registry open in the scan list the name, by the index?  The
 * index's collation may call other names equal: each row's name is
 * compared as a scan of every row compares it.
 */
bool
index_lists(RegistryScan *rs, Oid index_oid, const char *relname, bool *preserve)
{
	Relation	index = index_open(index_oid, AccessShareLock);
	text	   *value = cstring_to_text(relname);
	ScanKeyData key;
	IndexScanDesc scan;
	char	   *name;
	bool		row_preserve;
	bool		listed = false;

	ScanKeyEntryInitialize(&key, 0, 1, BTEqualStrategyNumber, InvalidOid,
						   index->rd_indcollation[0], F_TEXTEQ, PointerGetDatum(value));
	scan = index_beginscan(rs->rel, index, rs->snap, nullptr, 1, 0);
	index_rescan(scan, &key, 1, nullptr, 0);
	while (!listed && index_getnext_slot(scan, ForwardScanDirection, rs->slot))
	{
		CHECK_FOR_INTERRUPTS();
		if (!slot_row(rs, &name, &row_preserve))
			continue;
		if (strcmp(name, relname) == 0)
		{
			listed = true;
			*preserve = row_preserve;
		}
		pfree(name);
	}
	index_endscan(scan);
	index_close(index, AccessShareLock);
	pfree(value);
	return listed;
}

/*
 * Look the relation up in the by-name registry of its schema (on the
 * module's own behalf, see open_registry) and note the answer in the
 * contents.  A row that names it while it cannot be a template (a
 * partition) is warned about here, at its first use, as a load that reads
 * every row warns at the load.  The snapshot is the newest: every change
 * whose invalidation came before is in it, so that the answer can be kept
 * until the next.
 * A registry that can no longer be looked up by name (its index gone, its
 * columns changed) is read again as at a load.
 */
bool
look_up_in(RegistryContents *contents, Side side, Oid relid, Form_pg_class form)
{
	char		schema[NAMEDATALEN];
	Oid			registry = contents_registry(contents);
	RegistryScan rs;
	Oid			index_oid = InvalidOid;
	uint64		forgotten;
	bool		listed;
	bool		preserve = true;
	bool		settled = false;
	char		relname[NAMEDATALEN];
	NamedRelation named;

	strlcpy(schema, contents_schema(contents), NAMEDATALEN);
	strlcpy(relname, NameStr(form->relname), NAMEDATALEN);
	if (SearchSysCacheExists1(RELOID, ObjectIdGetDatum(registry)) &&
		registry_open_unscanned(&rs, registry, schema, false, true))
	{
		if (rs.cols.name_col != InvalidAttrNumber)
			index_oid = name_index(rs.rel, &rs.cols);
		if (index_oid == InvalidOid)
			registry_scan_end(&rs, false);
	}
	if (index_oid == InvalidOid)
	{
		/*
		 * A shared schema whose registry is gone keeps what it had: the
		 * relation stays unknown to it for this transaction.
		 */
		contents_hold(contents);
		read_registry_afresh(side);
		if (loaded_contents(side) == contents)
			contents_add_unlisted(contents, relid, true);
		contents_release(contents);
		return false;
	}

	/*
	 * The registry and its indexes are locked now, so the look-up itself
	 * takes in no invalidation but by chance (a TOASTed name).  One taken
	 * in between the snapshot and the answer may be of a change the
	 * snapshot missed: the look-up is made again, and after a few tries
	 * (under a flood of invalidations) its answer is trusted for the
	 * transaction only.
	 */
	for (int attempt = 0; attempt < 3 && !settled; attempt++)
	{
		forgotten = answers_forgotten_count();
		UnregisterSnapshot(rs.snap);
		rs.snap = RegisterSnapshot(IsInParallelMode() && ActiveSnapshotSet() ?
								   GetActiveSnapshot() : GetLatestSnapshot());
		preserve = true;
		listed = index_lists(&rs, index_oid, relname, &preserve);
		settled = answers_forgotten_count() == forgotten;
	}
	strlcpy(named.name, relname, NAMEDATALEN);
	named.relid = relid;
	named.relkind = form->relkind;
	named.relpersistence = form->relpersistence;
	named.relispartition = form->relispartition;
	if (listed &&
		row_template(registry, contents_namespace(contents), schema, relname, &named) != relid)
		listed = false;
	/* Held to the end of the transaction, as a read's lock is. */
	registry_scan_end(&rs, false);
	settled = settled && !IsInParallelMode();
	if (listed)
		contents_add(contents, relid, relname, preserve);
	else
		contents_add_unlisted(contents, relid, !settled);
	return !settled;
}

/*
 * Look the relation up in each loaded registry that is looked up by name,
 * where it is a relation of that registry's schema and not asked yet.
 * Only an unlogged table can be a template, and every statement that
 * names one outside the loaded schemas comes here: its schema is taken
 * from the catalogue cache (unlogged_relation_namespace), and nothing
 * else is fetched for it.  True when an answer is trusted for the
 * transaction only (see look_up_in): an entry made from it asks its
 * registry again at the next statement.
 */
bool
look_up_listing(Oid relid)
{
	Oid			nsp = unlogged_relation_namespace(relid);
	HeapTuple	tuple = nullptr;
	bool		provisional = false;

	if (nsp == InvalidOid)
		return false;
	for (int i = 0; i <= shared_schema_count(); i++)
	{
		Side		side = i < shared_schema_count() ? shared_side(i) : Side::Firm;
		RegistryContents *contents = loaded_contents(side);

		if (!contents_by_name(contents) || contents_namespace(contents) != nsp ||
			contents_listing(contents, relid) != Listing::Unknown)
			continue;
		/* Pinned: an invalidation while looking leaves it in place. */
		if (tuple == nullptr)
		{
			tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
			if (!HeapTupleIsValid(tuple))
				return false;
		}
		if (look_up_in(contents, side, relid, (Form_pg_class) GETSTRUCT(tuple)))
			provisional = true;
	}
	if (tuple != nullptr)
		ReleaseSysCache(tuple);
	return provisional;
}

/*
 * Is the relation listed by the loaded registry of that side?  Looked up
 * first where it is looked up by name.
 */
bool
listed_by(Side side, Oid relid)
{
	return contents_listing(loaded_contents(side), relid) == Listing::Listed;
}

/*
 * A firm template and a shared template of one name share one session
 * table (see warn_same_names, which compares them at a load of the firm
 * whose registry is read in full).  Where the firm's registry is looked up
 * by name, the pair is found when either template gets its entry.
 */
void
warn_same_name_pair(const TemplateCacheEntry *entry)
{
	const char *firm = loaded_firm();
	Oid			firm_namespace;
	Oid			firm_relid;

	if (!contents_by_name(loaded_contents(Side::Firm)) || firm[0] == '\0' || strlen(firm) >= NAMEDATALEN ||
		(firm_namespace = get_namespace_oid(firm, true)) == InvalidOid ||
		(firm_relid = get_relname_relid(entry->registered_name, firm_namespace)) == InvalidOid)
		return;
	look_up_listing(firm_relid);
	if (!listed_by(Side::Firm, firm_relid))
		return;
	for (int i = 0; i < shared_schema_count(); i++)
	{
		Oid			shared_namespace = get_namespace_oid(shared_schema_at(i), true);
		Oid			shared_relid;

		if (shared_namespace == InvalidOid ||
			(shared_relid = get_relname_relid(entry->registered_name, shared_namespace)) == InvalidOid)
			continue;
		/* The firm may be a shared schema itself: a template is no pair. */
		if (shared_relid == firm_relid)
			return;
		look_up_listing(shared_relid);
		if (!listed_by(shared_side(i), shared_relid))
			continue;
		ereport(WARNING,
				(errmsg_internal("halvet: firm template %s.%s and shared template %s.%s have the same name",
								 firm, entry->registered_name, shared_schema_at(i),
								 entry->registered_name),
				 errdetail_internal("Both use the session table \"%s\": what one writes the other reads, or its use fails if their columns differ.",
									entry->registered_name),
				 errhint("Rename one of the two tables and its registry row.")));
		return;
	}
}

}								/* namespace */

/*
 * The entry of a template that a loaded registry lists, made at its first
 * need, after a look-up by name where the registry is looked up so.
 * nullptr when no loaded registry lists the relation.
 */
TemplateCacheEntry *
enter_listed(Oid relid)
{
	TemplateCacheEntry *entry = find_entry(relid);

	bool		provisional;

	if (entry != nullptr || !cache_exists())
		return entry;
	provisional = look_up_listing(relid);
	entry = enter_registered(relid);
	if (entry != nullptr && provisional)
		ask_registry_again(entry);
	if (entry != nullptr)
		warn_same_name_pair(entry);
	return entry;
}

/* The same for a template of the loaded firm's registry only. */
TemplateCacheEntry *
enter_listed_firm(Oid relid)
{
	bool		known = find_entry(relid) != nullptr;
	TemplateCacheEntry *entry;

	bool		provisional;

	if (!cache_exists())
		return nullptr;
	provisional = look_up_listing(relid);
	entry = enter_registered_firm(relid);
	if (entry != nullptr && !known && provisional)
		ask_registry_again(entry);
	if (entry != nullptr && !known)
		warn_same_name_pair(entry);
	return entry;
}

/* Does a loaded registry list the relation (looked up by name if need be)? */
bool
listed_template(Oid relid)
{
	if (!cache_exists())
		return false;
	look_up_listing(relid);
	return is_registered(relid);
}

/*
 * Every template of the loaded registries gets its entry (the monitor):
 * those looked up by name are read in full first, with the WARNINGs of a
 * load for the rows that give no template.
 */
void
enter_every_listed()
{
	for (int i = 0; i <= shared_schema_count(); i++)
	{
		Side		side = i < shared_schema_count() ? shared_side(i) : Side::Firm;
		RegistryContents *contents = loaded_contents(side);
		RegistryScan rs;
		List	   *rows;
		RegistryContents *read;

		if (!contents_by_name(contents) ||
			!SearchSysCacheExists1(RELOID, ObjectIdGetDatum(contents_registry(contents))) ||
			!registry_scan_begin(&rs, contents_registry(contents), contents_schema(contents),
								 false, false))
			continue;
		rows = registry_rows(&rs);
		read = contents_create(contents_registry(contents), contents_schema(contents),
							   list_length(rows));
		(void) note_templates(rows, contents_registry(contents), contents_namespace(contents),
							  contents_schema(contents), read);
		list_free_deep(rows);
		registry_scan_end(&rs, false);
		enter_all_read(read, side);
		contents_hold(read);
		contents_release(read);
	}
	enter_all_registered();
}

/*
 * A firm that halvet.schema names is being loaded, but has no registry (a
 * misspelt name, a firm not set up yet): none of its tables is rerouted,
 * which the user is told rather than left to find out from their rows.  A
 * relation of that name that is no registry has had its own WARNING.
 */
void
warn_if_no_registry(const char *firm)
{
	char		relkind;

	if (firm == nullptr || firm[0] == '\0' || registry_relid(firm, &relkind) != InvalidOid)
		return;
	ereport(WARNING,
			(errmsg_internal("halvet: halvet.schema names \"%s\", which has no registry halvet_tables",
							 firm),
			 strlen(firm) < NAMEDATALEN && get_namespace_oid(firm, true) != InvalidOid ?
			 errdetail_internal("No table of that schema is rerouted to a session table.") :
			 errdetail_internal("No schema of that name exists."),
			 errhint("Set halvet.schema to a firm schema with a registry.")));
}

namespace
{

/*
 * Read one schema's registry into the cache.  Entries that exist already
 * are left exactly as they are.  Runs no SQL: it needs no SPI connection.
 * A load for the session's role needs its rights on the registry; a read
 * again of one loaded already is the module's own (see open_registry),
 * as a check of registrations after an invalidation is.
 *
 * A read under a snapshot older than the statement's (a repeatable read,
 * a parallel worker) may miss a change whose invalidation came already: it
 * is trusted for its transaction only, as the read of a registry without
 * the change triggers is.
 */
bool
load_registry(const char *schema, bool from_shared_schema, bool for_role)
{
	Side		side;
	Oid			registry;
	char		relkind;
	RegistryScan rs;
	Oid			nsp;
	List	   *rows;
	int			count;
	RegistryContents *contents;
	bool		watched;

	load_added_templates = false;
	if (schema == nullptr || schema[0] == '\0')
		return false;
	side = from_shared_schema ? shared_side(shared_schema_index(schema)) : Side::Firm;
	Assert(side != Side::Firm || !from_shared_schema);

	registry = registry_relid(schema, &relkind);
	if (registry != InvalidOid && relkind != RELKIND_RELATION)
	{
		warn_registry_kind(registry, schema, relkind);
		registry = InvalidOid;
	}
	if (registry == InvalidOid)
	{
		if (!from_shared_schema)
			set_loaded_contents(Side::Firm, nullptr);
		elog(DEBUG1, "halvet: schema '%s' has no halvet_tables, skipping", schema);
		return false;
	}

	/* Its invalidation will say that it changed. */
	note_registry(side, registry);

	if (load_by_name(schema, side, registry, for_role))
		return true;

	if (!registry_scan_begin(&rs, registry, schema, for_role, false))
	{
		if (!from_shared_schema)
			set_loaded_contents(Side::Firm, nullptr);
		elog(DEBUG1, "halvet: schema '%s' has no halvet_tables, skipping", schema);
		return false;
	}

	watched = !IsolationUsesXactSnapshot() && !IsInParallelMode() && registry_watched(registry);
	nsp = RelationGetNamespace(rs.rel);
	rows = registry_rows(&rs);
	contents = contents_create(registry, schema, list_length(rows));
	count = note_templates(rows, registry, nsp, schema, contents);
	list_free_deep(rows);
	contents_read(contents, watched);
	load_added_templates = contents_add_templates(contents, loaded_contents(side));
	set_loaded_contents(side, contents);
	registry_scan_end(&rs, false);
	count_event(Event::RegistryRead);
	elog(DEBUG1, "halvet: loaded %lu templates from schema '%s'",
		 (unsigned long) count, schema);
	return true;
}

/*
 * The loaded side whose templates a relation may be: the side of its
 * entry, or for an unlogged table the loaded schema it is in.  False when
 * it is of none.
 */
bool
side_of_relation(Oid relid, Side *side)
{
	TemplateCacheEntry *entry = find_entry(relid);
	const char *schema;
	int			shared;

	if (entry != nullptr)
	{
		*side = entry->from_shared_schema ? shared_side(entry->shared_index) : Side::Firm;
		return true;
	}
	/* A plan's relations may have been dropped since it was made. */
	if (!relation_exists(relid))
		return false;
	/* No schema for a relation that is not unlogged. */
	schema = get_namespace_name(unlogged_relation_namespace(relid));
	if (schema == nullptr)
		return false;
	shared = shared_schema_index(schema);
	if (shared >= 0)
		*side = shared_side(shared);
	else if (loaded_firm()[0] != '\0' && strcmp(schema, loaded_firm()) == 0)
		*side = Side::Firm;
	else
		return false;
	return true;
}

/*
 * Read the side's registry afresh: what it lists now replaces what the
 * last read found, the entries it no longer lists are forgotten, and plans
 * are made anew if either changed what a plan may name.
 */
void
read_registry_afresh(Side side)
{
	const char *schema = side == Side::Firm ? loaded_firm() :
		shared_schema_at(static_cast<int>(side));
	int			removed;

	/* Templates dropped since they were loaded leave the cache. */
	removed = remove_dropped_registered();
	/* A registry gone, or no longer one that can be read, lists nothing. */
	if (!load_registry(schema, side != Side::Firm, false))
		set_loaded_contents(side, nullptr);
	removed += remove_dropped_templates();
	removed += forget_unread_entries(side, get_namespace_oid(schema, true));
	if (removed > 0 || load_added_templates)
		ResetPlanCache();
}

}								/* namespace */

bool
halvet_load_schema(const char *schema, bool from_shared_schema)
{
	return load_registry(schema, from_shared_schema, true);
}

/*
 * A statement or a plan names the relation: if it may be a template of a
 * registry to be read afresh in this transaction, read that registry now.
 * True when it was read.
 */
bool
read_registry_of(Oid relid)
{
	Side		side;

	if (!cache_exists() || relid == InvalidOid || nested_in_work() ||
		!any_registry_needs_reading())
		return false;
	if (!side_of_relation(relid, &side) || !registry_needs_reading(side))
		return false;
	read_registry_afresh(side);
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
	char		relkind;
	RegistryContents *contents;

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
	if (shared_schema_index(schema) >= 0)
		shared = true;
	else if (loaded_firm()[0] != '\0' && strcmp(schema, loaded_firm()) == 0)
		shared = false;
	else
		return false;

	/* Its registry was just asked by name: reading it again finds the same. */
	contents = loaded_contents(shared ? shared_side(shared_schema_index(schema)) : Side::Firm);
	if (contents_by_name(contents) &&
		contents_of(contents, registry_relid(schema, &relkind), schema))
		return false;

	elog(DEBUG1, "halvet: unknown unlogged table %u in '%s', reloading templates",
		 relid, schema);

	/* Templates dropped since they were loaded leave the cache. */
	stale = remove_dropped_registered();
	halvet_load_schema(schema, shared);
	stale += remove_dropped_templates();
	found = find_entry(relid) != nullptr || enter_listed(relid) != nullptr;
	elog(DEBUG1, "halvet: templates of '%s' reloaded (%d stale entries removed), table %u %s",
		 schema, stale, relid, found ? "is a template" : "is not registered");
	/*
	 * Plans made while it was an ordinary table were invalidated with it:
	 * the change of a watched registry invalidates each table it names.
	 */
	if (found)
		return true;
	registry = registry_relid(schema, &relkind);
	if (relkind != RELKIND_RELATION)
		registry = InvalidOid;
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
	bool		read_now = read_registry_of(relid);
	TemplateCacheEntry *entry = find_entry(relid);

	/*
	 * A template the loads found, or a look-up by name finds, met for the
	 * first time.  Not a table found no template in this transaction: a
	 * reload since, for another table, may list it now, but its rows are
	 * not to be split between the table and a session table.
	 */
	if (entry == nullptr && !known_nontemplate(relid))
		entry = enter_listed(relid);
	if (entry != nullptr && missed_reset(entry))
	{
		ask_registry_again(entry);
		verify_registrations();
		entry = find_entry(relid);
	}
	/* Read just now, its registry does not list it: no template here. */
	if (entry == nullptr && read_now)
		remember_nontemplate(relid, InvalidOid, false);
	else if (entry == nullptr && halvet_refresh_for(relid))
		entry = find_entry(relid);
	return entry;
}

/* Was the relation found no template, and is it one still (see NonTemplate)? */
bool
noted_no_template(Oid relid)
{
	return known_nontemplate(relid);
}

/*
 * Would template_entry answer nullptr for the relation, reading nothing?
 * The hooks ask this of every relation a statement names before they enter
 * the module's work, so it must answer as template_entry and
 * halvet_refresh_for do: a relation with no entry, none to be made from
 * what the loads found, and no refresh to be tried for it.
 */
bool
known_no_template(Oid relid)
{
	if (find_entry(relid) != nullptr)
		return false;
	if (!cache_exists() || relid == InvalidOid)
		return true;
	if (!nested_in_work() && relation_persistence(relid) == RELPERSISTENCE_UNLOGGED &&
		!known_nontemplate(relid) && !known_unlisted(relid))
		return false;
	return !is_registered(relid);
}

/*
 * Templates whose registry was invalidated since they were loaded may have
 * left it: ask it again and forget those it no longer lists.  The
 * session's temp table of such a template stays, as an ordinary temp
 * table; plans rerouted to it depend on the template, whose invalidation
 * (sent with the registry's change) plans them again, now on the template.
 * A template registered meanwhile needs nothing here: its first reference
 * misses the cache and reloads the registry.
 */
void
verify_registrations()
{
	if (!registrations_pending() || !cache_exists())
		return;
	set_registrations_pending(false);

	/* One read of each registry, however many of its entries ask. */
	for (int i = 0; i < shared_schema_count(); i++)
	{
		recheck_watched(shared_schema_at(i), shared_side(i));
		forget_unlisted(shared_schema_at(i), shared_side(i));
	}
	recheck_watched(loaded_firm(), Side::Firm);
	forget_unlisted(loaded_firm(), Side::Firm);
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
 * ON COMMIT action?  Used when keys are defined, for any schema, and for a
 * table that may not exist yet, so by name alone; read like every registry,
 * but on the module's own behalf: checking a definition must not fail for
 * want of a grant on the registry.
 */
bool
registry_lists(Oid namespace_oid, const char *relname, bool *preserve)
{
	Oid			registry;
	RegistryScan rs;
	char	   *name;
	bool		row_preserve;
	bool		found = false;

	if (relname == nullptr || namespace_oid == InvalidOid)
		return false;
	registry = get_relname_relid("halvet_tables", namespace_oid);
	if (registry == InvalidOid || get_rel_relkind(registry) != RELKIND_RELATION)
		return false;
	if (!registry_scan_begin(&rs, registry, get_namespace_name(namespace_oid), false, true))
		return false;
	while (!found && registry_scan_next(&rs, &name, &row_preserve))
	{
		if (strcmp(name, relname) == 0)
		{
			*preserve = row_preserve;
			found = true;
		}
		pfree(name);
	}
	registry_scan_end(&rs, true);
	return found;
}

}								/* namespace halvet */
