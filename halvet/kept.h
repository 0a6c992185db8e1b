/*
 * kept.h
 *		The session tables that firms visited by temporary switches keep
 *		between their visits, emptied: a transaction pool's next transaction
 *		of the same firm finds them made.  Knows nothing of the template
 *		cache: cache.cpp says which tables a firm keeps and links them again.
 */
#ifndef HALVET_KEPT_H
#define HALVET_KEPT_H

#include "settings.h"

namespace halvet
{

/* One kept table: the template it serves, and what the directory says of it. */
struct KeptTable
{
	Oid			template_relid;
	Oid			temp_relid;
	bool		on_commit_preserve;
	char		name[NAMEDATALEN];	/* the template's registered name */
};

/*
 * A temporary switch to the firm: its kept tables, which this transaction
 * uses and empties before it commits.  nullptr when it keeps none.
 */
extern const KeptTable *take_kept_tables(const char *firm, int *count);

/* Before the commit: the firm, left by the transaction, keeps this table. */
extern void keep_table(const char *firm, const KeptTable *table);

/* A table that serves the firm loaded after the commit: no longer kept. */
extern void disown_kept_table(Oid temp_relid);

/* The transaction took or keeps tables: empty_kept_tables has work. */
extern bool kept_tables_touched();

/* Before the commit, last: empty every kept table the transaction wrote. */
extern void empty_kept_tables();

/* Is the table one that the commit under way has emptied? */
extern bool kept_table_emptied(Oid temp_relid);

extern void kept_tables_committed();
extern void kept_tables_aborted();

/*
 * After an abort, at a statement (temp_table.cpp's has_leftovers says when):
 * the kept tables it wrote are emptied.
 */
extern void settle_kept_tables();

/* DISCARD: the tables are gone; so are their directory records. */
extern void forget_kept_tables();

}								/* namespace halvet */

#endif							/* HALVET_KEPT_H */
