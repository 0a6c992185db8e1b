/*
 * commit_repair.h
 *		ON COMMIT DELETE ROWS tables made sound again after a COMMIT that
 *		failed while PostgreSQL was emptying them.
 *
 * PostgreSQL empties those tables in place during COMMIT, table and
 * indexes one after another, without a way back; a cancel or an error that
 * lands in between leaves an index without pages while the transaction
 * aborts, and the next insert fails.  Such a table is empty at the start of
 * every transaction, so the module empties it again, whole, before the
 * session's next statement.
 */
#ifndef HALVET_COMMIT_REPAIR_H
#define HALVET_COMMIT_REPAIR_H

#include "settings.h"

namespace halvet
{

/*
 * A COMMIT that was emptying tables ended in an abort: the session's
 * DELETE ROWS tables are emptied again before its next statement.  Written
 * by commit_repair.cpp only, read here so that the per-statement test is
 * inline.
 */
extern bool repair_pending;

extern void repair_emptied_tables();

/* The transaction callback that watches COMMITs; called once, from _PG_init. */
extern void install_commit_watch();

}								/* namespace halvet */

#endif							/* HALVET_COMMIT_REPAIR_H */
