/*
 * statistics.h
 *		What ANALYZE finds in a session table stays in the session: the
 *		rows it writes to pg_statistic are taken into the session's memory
 *		and deleted in the same transaction, and the planner gets them
 *		through the server's statistics hooks.  A session table that has
 *		changed enough since its last analysis is analyzed by the module
 *		before the next statement that reads it is planned.
 */
#ifndef HALVET_STATISTICS_H
#define HALVET_STATISTICS_H

#include "settings.h"

namespace halvet
{

/* Install the planner's statistics hooks and the callbacks; from _PG_init. */
extern void install_statistics_hooks();

/*
 * The session tables the statement being prepared reads, noted by the
 * rerouting; planning checks each one's change count (analyze_noted_tables)
 * and forgets the notes.
 */
extern int	noted_read_count;
extern void note_session_table_read(Oid temp_relid);
extern void analyze_due_tables();

inline void
analyze_noted_tables()
{
	if (noted_read_count > 0)
		analyze_due_tables();
}

/*
 * A VACUUM or ANALYZE command runs: the session tables it analyzes have
 * their statistics taken when it ends and, for a command that runs in
 * transactions of its own, at each of their commits.  The depth is kept
 * by the utility hook.
 */
extern int	maintenance_command_depth;
extern bool analyze_command_running;
extern void take_analyzed_statistics();

/* A TRUNCATE ran: tables it emptied lose their statistics. */
extern void statistics_after_truncate();

/* Forget everything (DISCARD ALL). */
extern void forget_session_statistics();

}								/* namespace halvet */

#endif							/* HALVET_STATISTICS_H */
