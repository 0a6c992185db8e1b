/*
 * kept.cpp
 *		The session tables that firms visited by temporary switches keep
 *		between their visits.
 *
 * Behind a transaction pool, each transaction names its firm with SET
 * LOCAL halvet.schema.  The tables such a transaction makes would be
 * dropped after it and made again by the firm's next transaction: a
 * catalogue write of every row of every table, twice, per transaction.
 * Instead they are set aside once, under their halvet_aside_<oid> names,
 * and kept for the firm, empty; the firm's next temporary visit links them
 * again, without a write to the catalogue.  No row passes from one
 * transaction to the next: a transaction that took or kept tables empties
 * them just before it commits, in place, as the server empties an ON
 * COMMIT DELETE ROWS table; an aborted one wrote only rows nobody sees,
 * and the session's next statement gives their pages back.
 *
 * A firm keeps one table per template it used, and the session keeps the
 * tables of halvet.kept_firms firms, the most recently visited: the others
 * become leftovers, dropped at the next statement.  Kept tables stay in
 * the directory, so that DDL on their templates in other sessions finds
 * them (empty, they hold no rows) and the monitors show them.
 */
#include "kept.h"

#include "table_directory.h"
#include "temp_table.h"

extern "C"
{
#include "access/table.h"
#include "catalog/heap.h"
#include "miscadmin.h"
#include "storage/bufmgr.h"
#include "storage/lmgr.h"
#include "utils/memutils.h"
#include "utils/rel.h"
}

namespace halvet
{

namespace
{

/* A firm's kept tables, and those its visit in this transaction leaves. */
struct KeptFirm
{
	char		firm[NAMEDATALEN];
	KeptTable  *tables;
	int			count;
	int			capacity;
	KeptTable  *staged;			/* what the commit keeps instead */
	int			staged_count;
	int			staged_capacity;
	bool		has_staged;		/* the commit replaces tables by staged */
	bool		taken;			/* linked again in this transaction */
	bool		fresh;			/* made in this transaction */
	bool		unsettled;		/* an abort left its tables to empty */
	uint64		last_visit;
};

MemoryContext kept_context = nullptr;
KeptFirm   *firms = nullptr;
int			firm_total = 0;
int			firm_capacity = 0;
uint64		visits = 0;

/* Some firm is taken, staged, or unsettled: the callbacks have work. */
bool		touched = false;
bool		unsettled = false;

KeptFirm *
find_firm(const char *firm)
{
	for (int i = 0; i < firm_total; i++)
	{
		if (strcmp(firms[i].firm, firm) == 0)
			return &firms[i];
	}
	return nullptr;
}

KeptFirm *
add_firm(const char *firm)
{
	KeptFirm   *kept;

	if (kept_context == nullptr)
		kept_context = AllocSetContextCreate(TopMemoryContext, "halvet kept tables",
											 ALLOCSET_SMALL_SIZES);
	if (firm_total == firm_capacity)
	{
		/* The capacity changes only once the memory is there. */
		int			capacity = firm_capacity == 0 ? 8 : firm_capacity * 2;

		if (firms == nullptr)
			firms = (KeptFirm *) MemoryContextAlloc(kept_context, capacity * sizeof(KeptFirm));
		else
			firms = (KeptFirm *) repalloc(firms, capacity * sizeof(KeptFirm));
		firm_capacity = capacity;
	}
	kept = &firms[firm_total++];
	memset(kept, 0, sizeof(KeptFirm));
	strlcpy(kept->firm, firm, NAMEDATALEN);
	kept->fresh = true;
	return kept;
}

void
append_table(KeptTable **tables, int *count, int *capacity, const KeptTable *table)
{
	if (*count == *capacity)
	{
		int			grown = *capacity == 0 ? 4 : *capacity * 2;

		if (*tables == nullptr)
			*tables = (KeptTable *) MemoryContextAlloc(kept_context, grown * sizeof(KeptTable));
		else
			*tables = (KeptTable *) repalloc(*tables, grown * sizeof(KeptTable));
		*capacity = grown;
	}
	(*tables)[(*count)++] = *table;
}

bool
lists_table(const KeptTable *tables, int count, Oid temp_relid)
{
	for (int i = 0; i < count; i++)
	{
		if (tables[i].temp_relid == temp_relid)
			return true;
	}
	return false;
}

/* A table no firm keeps any more: dropped at the next statement. */
void
give_up(Oid temp_relid)
{
	directory_remove(temp_relid);
	note_leftover(temp_relid);
}

void
free_firm_tables(KeptFirm *kept)
{
	if (kept->tables != nullptr)
		pfree(kept->tables);
	if (kept->staged != nullptr)
		pfree(kept->staged);
}

/* Take the firm out of the list; the last firm fills its place. */
void
remove_firm(KeptFirm *kept)
{
	free_firm_tables(kept);
	*kept = firms[--firm_total];
}

/*
 * Empty the table in place, as the commit empties an ON COMMIT DELETE ROWS
 * table, if it has pages: an untouched kept table costs a look at its size.
 * A cancel waits, so that the table is not left with indexes that point
 * past its end.
 */
void
empty_table(Oid relid)
{
	Relation	rel = try_table_open(relid, AccessShareLock);

	if (rel == nullptr)
		return;
	if (rel->rd_rel->relkind == RELKIND_RELATION &&
		rel->rd_rel->relpersistence == RELPERSISTENCE_TEMP &&
		!RELATION_IS_OTHER_TEMP(rel) &&
		RelationGetNumberOfBlocks(rel) > 0)
	{
		LockRelationOid(relid, AccessExclusiveLock);
		HOLD_INTERRUPTS();
		heap_truncate_one_rel(rel);
		RESUME_INTERRUPTS();
	}
	table_close(rel, NoLock);
}

/* The least recently visited firm beyond the bound gives its tables up. */
void
enforce_bound()
{
	while (firm_total > kept_firms)
	{
		KeptFirm   *oldest = &firms[0];

		for (int i = 1; i < firm_total; i++)
		{
			if (firms[i].last_visit < oldest->last_visit)
				oldest = &firms[i];
		}
		for (int i = 0; i < oldest->count; i++)
			give_up(oldest->tables[i].temp_relid);
		remove_firm(oldest);
	}
}

}								/* namespace */

const KeptTable *
take_kept_tables(const char *firm, int *count)
{
	KeptFirm   *kept = find_firm(firm);

	*count = 0;
	if (kept == nullptr || kept->count == 0)
		return nullptr;
	kept->taken = true;
	kept->last_visit = ++visits;
	touched = true;
	*count = kept->count;
	return kept->tables;
}

void
keep_table(const char *firm, const KeptTable *table)
{
	KeptFirm   *kept = find_firm(firm);

	if (kept == nullptr)
		kept = add_firm(firm);
	/* Two tables for one template (a firm visited twice): one is kept. */
	for (int i = 0; i < kept->staged_count; i++)
	{
		if (kept->staged[i].template_relid == table->template_relid)
		{
			if (kept->staged[i].temp_relid != table->temp_relid)
				give_up(table->temp_relid);
			return;
		}
	}
	append_table(&kept->staged, &kept->staged_count, &kept->staged_capacity, table);
	kept->has_staged = true;
	kept->last_visit = ++visits;
	touched = true;
}

void
disown_kept_table(Oid temp_relid)
{
	for (int i = 0; i < firm_total; i++)
	{
		KeptFirm   *kept = &firms[i];

		for (int j = 0; j < kept->count; j++)
		{
			if (kept->tables[j].temp_relid == temp_relid)
			{
				kept->tables[j] = kept->tables[--kept->count];
				return;
			}
		}
	}
}

bool
kept_tables_touched()
{
	return touched;
}

bool
kept_table_emptied(Oid temp_relid)
{
	if (!touched)
		return false;
	for (int i = 0; i < firm_total; i++)
	{
		const KeptFirm *kept = &firms[i];

		if ((kept->taken && lists_table(kept->tables, kept->count, temp_relid)) ||
			(kept->has_staged && lists_table(kept->staged, kept->staged_count, temp_relid)))
			return true;
	}
	return false;
}

void
empty_kept_tables()
{
	for (int i = 0; i < firm_total; i++)
	{
		const KeptFirm *kept = &firms[i];

		if (kept->taken)
			for (int j = 0; j < kept->count; j++)
			{
				const KeptTable *table = &kept->tables[j];

				empty_table(table->temp_relid);

				/*
				 * A visit that a rollback to a savepoint undid unlinked the
				 * tables it took, and their directory records went: the
				 * tables are the firm's still.
				 */
				if (!kept->has_staged && relation_exists(table->temp_relid))
					directory_add(table->temp_relid, table->template_relid, table->name,
								  table->on_commit_preserve);
			}
		if (kept->has_staged)
			for (int j = 0; j < kept->staged_count; j++)
			{
				if (!kept->taken ||
					!lists_table(kept->tables, kept->count, kept->staged[j].temp_relid))
					empty_table(kept->staged[j].temp_relid);
			}
	}
}

/*
 * The commit keeps what was staged: a firm's tables that its visit no
 * longer used (a template it left, a table made again) are given up.
 */
void
kept_tables_committed()
{
	if (!touched)
		return;
	for (int i = 0; i < firm_total; i++)
	{
		KeptFirm   *kept = &firms[i];

		if (kept->has_staged)
		{
			KeptTable  *tables = kept->tables;
			int			capacity = kept->capacity;

			for (int j = 0; j < kept->count; j++)
			{
				if (!lists_table(kept->staged, kept->staged_count, kept->tables[j].temp_relid))
					give_up(kept->tables[j].temp_relid);
			}
			/* The arrays trade places, so that each cycle reuses them. */
			kept->tables = kept->staged;
			kept->count = kept->staged_count;
			kept->capacity = kept->staged_capacity;
			kept->staged = tables;
			kept->staged_capacity = capacity;
		}
		kept->staged_count = 0;
		kept->has_staged = false;
		kept->taken = false;
		kept->fresh = false;
	}
	/* A firm that keeps nothing now is no firm to remember. */
	for (int i = firm_total - 1; i >= 0; i--)
	{
		if (firms[i].count == 0 && !firms[i].unsettled)
			remove_firm(&firms[i]);
	}
	enforce_bound();
	touched = false;
}

/*
 * An abort keeps the tables as they were before the transaction: those
 * made in it are gone, and so is anything it did to the others but the
 * rows it wrote, which nobody sees and the next statement empties.
 */
void
kept_tables_aborted()
{
	if (!touched)
		return;
	for (int i = firm_total - 1; i >= 0; i--)
	{
		KeptFirm   *kept = &firms[i];

		if (kept->taken)
		{
			kept->unsettled = true;
			unsettled = true;
			note_kept_unsettled(true);
		}
		kept->staged_count = 0;
		kept->has_staged = false;
		kept->taken = false;
		if (kept->fresh && !kept->unsettled)
			remove_firm(kept);
		else
			kept->fresh = false;
	}
	touched = false;
}

/*
 * After an abort, in a transaction: the firms that it had taken empty their
 * tables, and tell the directory of them again (the abort's undo of the
 * switch unlinked them); a table gone meanwhile is forgotten.
 */
void
settle_kept_tables()
{
	if (!unsettled || !IsTransactionState())
		return;
	for (int i = firm_total - 1; i >= 0; i--)
	{
		KeptFirm   *kept = &firms[i];

		if (!kept->unsettled)
			continue;
		kept->unsettled = false;
		for (int j = kept->count - 1; j >= 0; j--)
		{
			const KeptTable *table = &kept->tables[j];

			if (!relation_exists(table->temp_relid) || !is_set_aside(table->temp_relid))
			{
				directory_remove(table->temp_relid);
				kept->tables[j] = kept->tables[--kept->count];
				continue;
			}
			empty_table(table->temp_relid);
			directory_add(table->temp_relid, table->template_relid, table->name,
						  table->on_commit_preserve);
		}
		if (kept->count == 0)
			remove_firm(kept);
	}
	unsettled = false;
	note_kept_unsettled(false);
}

void
forget_kept_tables()
{
	for (int i = 0; i < firm_total; i++)
		for (int j = 0; j < firms[i].count; j++)
			directory_remove(firms[i].tables[j].temp_relid);
	if (kept_context != nullptr)
		MemoryContextDelete(kept_context);
	kept_context = nullptr;
	firms = nullptr;
	firm_total = 0;
	firm_capacity = 0;
	touched = false;
	unsettled = false;
	note_kept_unsettled(false);
}

}								/* namespace halvet */
