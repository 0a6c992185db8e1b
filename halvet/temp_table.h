/*
 * temp_table.h
 *		The session's temporary tables themselves: finding, creating and
 *		dropping them, and comparing their columns with a template's.
 *		Knows nothing of the template cache.
 */
#ifndef HALVET_TEMP_TABLE_H
#define HALVET_TEMP_TABLE_H

#include "settings.h"

extern "C"
{
#include "catalog/pg_class.h"
}

namespace halvet
{

extern bool relation_exists(Oid relid);
/* The fixed part of the relation's pg_class row; false when there is none. */
extern bool relation_class(Oid relid, FormData_pg_class *form);
/* Facts of the relation's pg_class row, from the catalogue cache. */
extern char relation_persistence(Oid relid);
extern Oid unlogged_relation_namespace(Oid relid);
extern bool relation_has_rules(Oid relid);
extern Oid	find_session_table(const char *name);
extern HTAB *noted_session_tables(long names);
extern Oid	noted_session_table(HTAB *tables, const char *name);
extern Oid	relation_owner(Oid relid);
extern Oid	halvet_create_temp(Oid template_relid, const char *table_name,
							   bool on_commit_preserve);
/* A plan reads nothing of a template for want of a table: replan it once there is one. */
extern void note_plan_reads_nothing();
extern void drop_session_table(const char *name);
extern bool drop_session_tables(const Oid *relids, int count);
extern bool drop_session_table_alone(Oid relid, char **dependents);

/* Session tables set aside keep their rows under a name of this prefix. */
constexpr const char *aside_prefix = "halvet_aside_";
extern void set_table_aside(Oid relid);
extern bool take_table_back(Oid relid, const char *name);
extern bool is_set_aside(Oid relid);

/* Tables set aside that no firm will take back: dropped when they can be. */
extern void note_leftover(Oid relid);
extern List *take_leftovers();
extern bool has_leftovers();
extern void note_kept_unsettled(bool unsettled);
extern void forget_leftovers();
extern void forget_temp_notes();
extern void note_temp_table(Oid relid, bool delete_rows, Oid made_for);
/* Notes of dropped tables go: marked at an invalidation, removed at commit. */
extern void note_maybe_dropped(Oid relid);
extern void forget_dropped_notes();
extern bool deletes_rows_at_commit(Oid relid);
extern Oid	made_for_template(Oid relid);
/*
 * The noted tables, as a list of OIDs in the caller's context: those
 * emptied at commit only, or those the module made only.  Some may be gone.
 */
extern List *noted_temp_tables(bool delete_rows_only, bool made_only);
/* Some table noted in this session is emptied at commit (or was). */
extern bool has_delete_rows_notes();

/*
 * Counts the session's utility statements and rolled-back
 * (sub)transactions, the only ways its own tables' structure changes.
 */
extern void note_session_ddl();
extern uint64 session_ddl_count();
/*
 * The stamp of the template's rules a table was last given: 0 unknown (a
 * table adopted as found), rules_stamp_stale when it must be compared again.
 */
constexpr uint64 rules_stamp_stale = 1;
extern uint64 noted_rules_stamp(Oid relid);
extern void note_rules_stamp(Oid relid, uint64 stamp);
extern void rules_stamps_rolled_back();
extern void rules_stamps_committed();
extern bool halvet_same_structure(Oid template_relid, Oid other_relid,
								  AttrMap **attmap, bool *created_in_xact);

}								/* namespace halvet */

#endif							/* HALVET_TEMP_TABLE_H */
