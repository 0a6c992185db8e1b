/*
 * firm_switch.cpp
 *		Switching firms: the old firm's templates leave the cache, the new
 *		firm's come in, and the old firm's temp tables are adopted by a new
 *		template of the same name and columns or dropped.
 */
#include "firm_switch.h"
#include "activity.h"

#include "cache.h"
#include "registry.h"
#include "carried_over.h"
#include "kept.h"
#include "temp_table.h"

extern "C"
{
#include "catalog/namespace.h"
#include "executor/spi.h"
#include "nodes/nodeFuncs.h"
#include "access/relation.h"
#include "storage/lmgr.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/relcache.h"
#include "utils/plancache.h"
}

namespace halvet
{

namespace
{

constexpr int first_old_capacity = 32;

/* One usable temp table of the old firm, remembered during a switch. */
struct OldTempItem
{
	char		tmp_name[NAMEDATALEN];	/* empty once consumed */
	Oid			temp_relid;
};

/* The old firm's usable temp tables, in the order the cache returned them. */
struct OldTemps
{
	OldTempItem *items;
	int			count;
	int			capacity;
};

/* A temp table, and the row type and array type that come with it. */
struct UsedTable
{
	Oid			relid;
	Oid			rowtype;
	Oid			arraytype;
};

bool
is_table_type(Oid type, const UsedTable *table)
{
	return type != InvalidOid && (type == table->rowtype || type == table->arraytype);
}

/*
 * Does the statement, at any depth, name the table: as a relation, or
 * through its row type (a cast, a row constructor, a column definition)?
 */
bool
statement_uses_walker(Node *node, UsedTable *table)
{
	if (node == nullptr)
		return false;
	switch (nodeTag(node))
	{
		case T_RangeTblEntry:
			{
				RangeTblEntry *rte = (RangeTblEntry *) node;

				if (rte->rtekind == RTE_RELATION && rte->relid == table->relid)
					return true;
				foreach_oid(type, rte->coltypes)
				{
					if (is_table_type(type, table))
						return true;
				}
				foreach_node(RangeTblFunction, func, rte->functions)
				{
					foreach_oid(type, func->funccoltypes)
					{
						if (is_table_type(type, table))
							return true;
					}
				}
				return false;
			}
		case T_Query:
			return query_tree_walker((Query *) node, statement_uses_walker, table,
									 QTW_EXAMINE_RTES_BEFORE);
		case T_Var:
		case T_Const:
		case T_Param:
		case T_FuncExpr:
		case T_RowExpr:
		case T_ArrayExpr:
		case T_RelabelType:
		case T_CoerceViaIO:
		case T_ArrayCoerceExpr:
		case T_ConvertRowtypeExpr:
		case T_CoerceToDomain:
		case T_FieldSelect:
			if (is_table_type(exprType(node), table))
				return true;
			break;
		default:
			break;
	}
	return expression_tree_walker(node, statement_uses_walker, table);
}

bool
statement_uses(Query *statement, Oid relid)
{
	UsedTable	table;

	table.relid = relid;
	table.rowtype = get_rel_type_id(relid);
	table.arraytype = table.rowtype != InvalidOid ? get_array_type(table.rowtype) : InvalidOid;
	return statement_uses_walker((Node *) statement, &table);
}

/*
 * A template of the shared schema that bears the same name as a firm's
 * template shares its session table; the switch must leave that table be.
 */
bool
linked_by_shared(Oid relid)
{
	EntryScan	scan;
	TemplateCacheEntry *entry;

	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (entry->from_shared_schema && has_temp(entry) && entry->temp_relid == relid)
		{
			scan_end(&scan);
			return true;
		}
	}
	return false;
}

/* The old firm's tables that the switch drops, gathered to go in one statement. */
struct Doomed
{
	Oid		   *relids;
	int			count;
	int			capacity;
};

bool
is_doomed(const Doomed *doomed, Oid relid)
{
	for (int i = 0; i < doomed->count; i++)
		if (doomed->relids[i] == relid)
			return true;
	return false;
}

void
add_doomed(Doomed *doomed, Oid relid)
{
	if (is_doomed(doomed, relid))
		return;
	if (doomed->count == doomed->capacity)
	{
		doomed->capacity = doomed->capacity == 0 ? first_old_capacity : doomed->capacity * 2;
		if (doomed->relids == nullptr)
			doomed->relids = (Oid *) palloc(doomed->capacity * sizeof(Oid));
		else
			doomed->relids = (Oid *) repalloc(doomed->relids, doomed->capacity * sizeof(Oid));
	}
	doomed->relids[doomed->count++] = relid;
}

/*
 * Mark an old firm's temp table to be dropped, but only while its name
 * still denotes the table we mean (a table dropped meanwhile, or another
 * one that took its name, is left alone), and only if the module made it:
 * a table of the user's that bears a template's name stays, whatever its
 * columns.
 */
void
drop_old_temp(const char *name, Oid relid, Query *statement, const char *newname,
			  Doomed *doomed)
{
	if (find_session_table(name) != relid || linked_by_shared(relid) ||
		made_for_template(relid) == InvalidOid)
		return;

	/*
	 * The statement being prepared was analysed before the switch: if it
	 * names this table itself (an unqualified name finds the temp table
	 * first), dropping it would leave the statement on a missing relation.
	 * Only a change of the setting that no statement boundary saw (one a
	 * configuration reload made) comes here with a statement; the refusal
	 * undoes the switch with the statement's transaction.
	 */
	if (statement != nullptr && statement_uses(statement, relid))
	{
		count_event(Event::Refusal);
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_IN_USE),
				 errmsg("halvet: cannot switch to schema '%s' while this statement uses temporary table \"%s\" of schema '%s'",
						newname, name, loaded_firm()),
				 errdetail("The statement was analysed before the switch and names the temporary table itself."),
				 errhint("Run a statement that names no temporary table of schema '%s' (SELECT 1, for example), which makes the switch; or change halvet.schema with SET, which switches at once.", loaded_firm())));
	}

	add_doomed(doomed, relid);
}

/* Does this table have a foreign key to one of the doomed tables? */
bool
references_doomed(Oid relid, const Doomed *doomed)
{
	Relation	rel = relation_open(relid, AccessShareLock);
	bool		found = false;

	foreach_node(ForeignKeyCacheInfo, key, RelationGetFKeyList(rel))
	{
		if (is_doomed(doomed, key->confrelid))
		{
			found = true;
			break;
		}
	}
	relation_close(rel, AccessShareLock);
	return found;
}

/*
 * Without CASCADE, a key from an adopted table to a doomed one would keep
 * the doomed table.  Such a table goes too, to be made anew, keys and all,
 * at first use; that may doom others, so repeat until none is left.
 */
void
doom_referencing_adopted(Query *statement, const char *newname, Doomed *doomed)
{
	bool		added;

	/*
	 * With nothing doomed no key can point at it: opening the session's
	 * tables to look would mark the transaction as one that used temporary
	 * tables, which PREPARE TRANSACTION refuses.
	 */
	if (doomed->count == 0)
		return;
	do
	{
		EntryScan	scan;
		TemplateCacheEntry *entry;

		added = false;
		scan_begin(&scan);
		while ((entry = scan_next(&scan)) != nullptr)
		{
			int			before = doomed->count;

			if (entry->from_shared_schema || !has_temp(entry) ||
				is_doomed(doomed, entry->temp_relid) ||
				!relation_exists(entry->temp_relid) ||
				!references_doomed(entry->temp_relid, doomed))
				continue;
			drop_old_temp(entry->tmp_name, entry->temp_relid, statement, newname, doomed);
			unlink_temp(entry);
			added = added || doomed->count > before;
		}
	} while (added);
}

/*
 * Drop the doomed tables together, so that keys between them are no
 * obstacle.  A table that cannot go now is set aside instead: it leaves its
 * name, so that the new firm's statements do not find it, and is dropped
 * later.
 */
void
drop_doomed(const Doomed *doomed)
{
	if (doomed->count == 0)
		return;
	if (drop_session_tables(doomed->relids, doomed->count))
	{
		for (int i = 0; i < doomed->count; i++)
			count_event(Event::SwitchDrop);
		return;
	}
	for (int i = 0; i < doomed->count; i++)
	{
		Oid			relid = doomed->relids[i];

		if (!relation_exists(relid))
			continue;
		if (drop_session_tables(&relid, 1))
		{
			count_event(Event::SwitchDrop);
			continue;
		}
		set_table_aside(relid);
		note_leftover(relid);
	}
}

/*
 * Try again to drop the tables set aside earlier, on the caller's SPI
 * connection.  A table that an aborted transaction gave its name back is
 * the session's again and stays.
 */
void
drop_leftovers()
{
	List	   *tried;

	settle_kept_tables();
	tried = take_leftovers();

	foreach_oid(relid, tried)
	{
		if (!relation_exists(relid) || !is_set_aside(relid))
			continue;
		/* Still some entry's table, under another name: it stays. */
		if (first_linked_to(relid) != nullptr)
			continue;
		if (!drop_session_tables(&relid, 1))
			note_leftover(relid);
	}
	list_free(tried);
}

void
collect_old_temps(OldTemps *old)
{
	EntryScan	scan;
	TemplateCacheEntry *entry;

	old->items = nullptr;
	old->count = 0;
	old->capacity = 0;
	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (entry->from_shared_schema || !has_temp(entry))
			continue;
		if (old->count == old->capacity)
		{
			old->capacity = old->capacity == 0 ? first_old_capacity : old->capacity * 2;
			if (old->items == nullptr)
				old->items = (OldTempItem *) palloc(old->capacity * sizeof(OldTempItem));
			else
				old->items = (OldTempItem *) repalloc(old->items, old->capacity * sizeof(OldTempItem));
		}
		strlcpy(old->items[old->count].tmp_name, entry->tmp_name, NAMEDATALEN);
		old->items[old->count].temp_relid = entry->temp_relid;
		old->count++;
	}
}

/*
 * With halvet.firm_switch_adopts off, a table the module made for another
 * template (the old firm's) is never handed on, so that no firm reads
 * another's rows; a table the session made by hand, or one made for this
 * very template, is the session's own choice and may still serve.
 */
bool
may_adopt(const TemplateCacheEntry *entry, Oid candidate)
{
	Oid			made_for;

	if (firm_switch_adopts)
		return true;
	made_for = made_for_template(candidate);
	return made_for == InvalidOid || made_for == entry->template_relid;
}

/*
 * Give a new firm entry a temp table: the old firm's table of its name, or a
 * table of its name in the session's temp schema, when the columns, the ON
 * COMMIT action and the foreign keys match.  Another candidate is dropped
 * when the module made it and no shared template uses it; the entry then
 * stays without table, and its first use reports a table that remains.
 */
void
resolve_new_entry(TemplateCacheEntry *entry, OldTemps *old, HTAB *noted,
				  Query *statement, const char *newname, Doomed *doomed)
{
	Oid			candidate = InvalidOid;
	AttrMap    *attmap = nullptr;
	bool		created_in_xact = false;

	for (int i = 0; i < old->count; i++)
	{
		OldTempItem *item = &old->items[i];

		if (strcmp(item->tmp_name, entry->tmp_name) == 0)
		{
			item->tmp_name[0] = '\0';
			if (relation_exists(item->temp_relid))
				candidate = item->temp_relid;
			break;
		}
	}
	if (candidate == InvalidOid)
		candidate = noted != nullptr ? noted_session_table(noted, entry->tmp_name) :
			find_session_table(entry->tmp_name);
	if (candidate == InvalidOid)
		return;

	/*
	 * Another session may be dropping the template while this one switches
	 * to its firm: wait for it, as a statement on the template would, and
	 * forget a template that is gone; the candidate goes as one that does
	 * not match.  The hold is this comparison's own.
	 */
	LockRelationOid(entry->template_relid, AccessShareLock);
	if (!relation_exists(entry->template_relid))
	{
		UnlockRelationOid(entry->template_relid, AccessShareLock);
		elog(DEBUG1, "halvet: template %u (%s) was dropped during the switch",
			 entry->template_relid, entry->tmp_name);
		drop_old_temp(entry->tmp_name, candidate, statement, newname, doomed);
		remove_entry(entry);
		return;
	}

	/*
	 * A table emptied at commit cannot serve a template whose rows are kept,
	 * nor the reverse: it is dropped like one of other columns.  One the
	 * module made for this very template keeps the action it was made
	 * with, whatever halvet_alter_template set since.
	 */
	if (may_adopt(entry, candidate) &&
		halvet_same_structure(entry->template_relid, candidate, &attmap,
							  &created_in_xact) &&
		(deletes_rows_at_commit(candidate) == !entry->on_commit_preserve ||
		 made_for_template(candidate) == entry->template_relid) &&
		keys_match(entry->template_relid, candidate))
	{
		link_temp(entry, candidate, attmap, created_in_xact);
		count_event(Event::Adoption);
		/* The old firm's template may have had other triggers. */
		sync_template_triggers(entry->template_relid, candidate);
	}
	else
	{
		drop_old_temp(entry->tmp_name, candidate, statement, newname, doomed);
		unlink_temp(entry);
	}
	UnlockRelationOid(entry->template_relid, AccessShareLock);
}

/*
 * The new firm's template of that name, if its registry lists one that
 * has no table yet: give it one (resolve_new_entry).
 */
void
resolve_named(const char *name, Oid firm_namespace, OldTemps *old, HTAB *noted,
			  Query *statement, const char *newname, Doomed *doomed)
{
	Oid			relid = get_relname_relid(name, firm_namespace);
	TemplateCacheEntry *entry;

	if (relid == InvalidOid)
		return;
	entry = enter_listed_firm(relid);
	if (entry != nullptr && !entry->from_shared_schema && !has_temp(entry))
		resolve_new_entry(entry, old, noted, statement, newname, doomed);
}

/*
 * A switch that can change nothing: to a name too long for any schema,
 * whose first 63 bytes are already the loaded firm's, while no firm entry
 * is left.  It would collect no tables, load nothing, drop nothing and end
 * where it began; only its messages remain.
 */
bool
switch_is_idle(const char *newname)
{
	return strlen(newname) >= NAMEDATALEN &&
		strncmp(loaded_firm(), newname, NAMEDATALEN - 1) == 0 &&
		!has_firm_entries();
}

}								/* namespace */

/*
 * Back to a firm that a temporary switch set aside: the firm loaded when a
 * function with a SET clause started, at its return, or the firm loaded
 * before the transaction's temporary switches, at a plain SET.  The firm
 * loaded now is set aside in turn, not adopted or dropped: a later call in
 * the transaction finds its tables as this one left them, and they go after
 * the transaction.  False when that firm holds no frame to come back from
 * (it was never switched from, or a rollback undid that).
 */
bool
return_to_firm(const char *outer)
{
	AsideFrame *frame;

	if (strcmp(loaded_firm(), outer) == 0)
		return true;
	frame = find_aside(outer);
	if (frame == nullptr)
		return false;
	elog(DEBUG1, "halvet: switching schema from '%s' back to '%s'",
		 loaded_firm(), outer);
	remember_firm_for_undo();
	set_firm_aside();
	remove_firm_entries();
	give_back_firm(frame);
	ResetPlanCache();
	return true;
}

/*
 * Replace the old firm's templates by those of the firm now named in
 * halvet.schema, adopting or dropping the old firm's temp tables, or, for a
 * temporary switch, setting them aside.
 */
void
halvet_switch_schema(Query *statement)
{
	const char *newname;
	bool		new_firm;
	OldTemps	old;
	Doomed		doomed = {nullptr, 0, 0};
	bool		temporary;
	AsideFrame *frame;
	HTAB	   *noted;
	Oid			firm_namespace;

	if (halvet_schema == nullptr || halvet_schema[0] == '\0' ||
		strcmp(loaded_firm(), halvet_schema) == 0)
		return;
	/* A private copy: the statements run below may change the setting. */
	newname = pstrdup(halvet_schema);
	/* A name too long for a schema keeps "switching" to what it loaded. */
	new_firm = strncmp(loaded_firm(), newname, NAMEDATALEN - 1) != 0;

	elog(DEBUG1, "halvet: switching schema from '%s' to '%s'", loaded_firm(), newname);
	if (switch_is_idle(newname))
	{
		halvet_load_schema(newname, false);
		elog(DEBUG1, "halvet: switched to schema '%s' (%d old temps processed)", newname, 0);
		return;
	}
	/* SPI_connect raises rather than fail in PostgreSQL 18; kept for the message. */
	if (SPI_connect() != SPI_OK_CONNECT)
	{
		elog(WARNING, "halvet: cannot connect SPI for schema switch");
		return;
	}
	remember_firm_for_undo();
	if (has_leftovers())
		drop_leftovers();

	/*
	 * A setting that will go back by itself (SET LOCAL, a function's SET
	 * clause) switches for a while only: the loaded firm's tables are set
	 * aside with their rows, not adopted or dropped.  A firm set aside
	 * earlier in the transaction gets its own back, and the firm it
	 * replaces is set aside in turn: until the transaction ends, a firm
	 * visited for a while keeps its tables.  What no firm took back by then
	 * is dropped after the commit.
	 */
	temporary = firm_setting_is_temporary();
	frame = find_aside(newname);

	/*
	 * A plain SET while a temporary switch is in force (in a function's
	 * body, or after SET LOCAL) changes the session's own firm: it is the
	 * firm loaded before the temporary switches that meets the new one, as
	 * if the SET came before them.  The tables of the firms visited for a
	 * while stay aside, the new firm's own among them, to be dropped after
	 * the transaction: their rows never pass to another firm.
	 */
	if (!temporary)
	{
		const char *first = firm_before_temporary_switches();

		if (first != nullptr)
		{
			(void) return_to_firm(first);
			frame = nullptr;
			if (strcmp(loaded_firm(), newname) == 0)
			{
				SPI_finish();
				return;
			}
		}
	}
	if (temporary || frame != nullptr)
	{
		set_firm_aside();
		old = {nullptr, 0, 0};
	}
	else
		collect_old_temps(&old);
	remove_firm_entries();
	if (frame != nullptr)
		give_back_firm(frame);
	else
	{
		halvet_load_schema(newname, false);
		if (new_firm)
		{
			warn_if_no_registry(newname);
			warn_same_names(newname);
		}
		/* A firm visited for a while finds the tables its last visit kept. */
		if (temporary)
			restore_kept_firm(newname);
	}

	/*
	 * Only a new template that bears the name of one of the session's temp
	 * tables can take one: those of the old firm, and the others the
	 * session's own record of its temp tables knows.  So the work is that
	 * of the tables, not of the new registry; the other templates get their
	 * entries when first used.
	 */
	noted = noted_session_tables(LONG_MAX);
	firm_namespace = strlen(newname) < NAMEDATALEN ? get_namespace_oid(newname, true) : InvalidOid;
	for (int i = 0; i < old.count && firm_namespace != InvalidOid; i++)
	{
		char		name[NAMEDATALEN];

		/* Resolving an entry may consume this item: work on a copy. */
		strlcpy(name, old.items[i].tmp_name, NAMEDATALEN);
		if (name[0] != '\0')
			resolve_named(name, firm_namespace, &old, noted, statement, newname, &doomed);
	}
	if (noted != nullptr && firm_namespace != InvalidOid)
	{
		HASH_SEQ_STATUS status;
		const char *name;
		List	   *names = NIL;

		/* An entry of that table begins with its name, the key. */
		hash_seq_init(&status, noted);
		while ((name = (const char *) hash_seq_search(&status)) != nullptr)
		{
			/* A table set aside bears no template's name. */
			if (strncmp(name, aside_prefix, strlen(aside_prefix)) != 0)
				names = lappend(names, pstrdup(name));
		}
		foreach_ptr(char, table_name, names)
			resolve_named(table_name, firm_namespace, &old, noted, statement, newname, &doomed);
		list_free_deep(names);
	}
	if (noted != nullptr)
		hash_destroy(noted);

	for (int i = 0; i < old.count; i++)
	{
		if (old.items[i].tmp_name[0] != '\0')
			drop_old_temp(old.items[i].tmp_name, old.items[i].temp_relid, statement,
						  newname, &doomed);
	}
	doom_referencing_adopted(statement, newname, &doomed);
	drop_doomed(&doomed);
	if (old.items != nullptr)
		pfree(old.items);
	if (doomed.relids != nullptr)
		pfree(doomed.relids);
	SPI_finish();

	set_loaded_firm(newname);

	/*
	 * Cached plans were rerouted for the old firm, or read tables that are
	 * templates only now: plan them again at their next use.
	 */
	ResetPlanCache();
	elog(DEBUG1, "halvet: switched to schema '%s' (%d old temps processed)", newname, old.count);
}

/* Drop the tables set aside earlier, where they are no longer in use. */
void
retry_leftovers()
{
	if (!has_leftovers())
		return;
	/* SPI_connect raises rather than fail in PostgreSQL 18. */
	SPI_connect();
	drop_leftovers();
	SPI_finish();
}

}								/* namespace halvet */
