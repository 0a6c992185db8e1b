/*
 * settings.h
 *		The ground floor of the halvet module: the server headers every file
 *		is built on, the shared schema's name, the two settings, the flags
 *		the hooks share, and the firm whose templates are loaded.  It
 *		includes no other header of the module.
 *
 * The module is C++ compiled against the server's C headers.  Everything the
 * server calls by name (the magic block, _PG_init) has C linkage; the rest
 * lives in namespace halvet.  A server error is a longjmp that skips C++
 * destructors, so no object with a non-trivial destructor is kept alive
 * across a call that can raise.
 */
#ifndef HALVET_SETTINGS_H
#define HALVET_SETTINGS_H

extern "C"
{
#include "postgres.h"

#include "access/attmap.h"
#include "access/xact.h"
#include "nodes/parsenodes.h"
#include "utils/hsearch.h"
}

namespace halvet
{

/* The schema whose templates every session sees. */
constexpr const char *shared_schema = "hvadmin";

/*
 * The shared schemas: hvadmin first, then those halvet.shared_schemas
 * lists, in its order and each once.  Every session sees their templates
 * as it sees hvadmin's.  The list a session's first load read stays in
 * force until the session forgets its templates (DISCARD ALL): the setting
 * cannot change under a session that has used them.
 */
constexpr int max_shared_schemas = 64;
extern int	shared_schema_count();
extern const char *shared_schema_at(int index);
extern int	shared_schema_index(const char *schema);	/* -1: not shared */
extern void fix_shared_schemas();
extern void unfix_shared_schemas();

/* The settings halvet.enabled and halvet.schema; written only by the GUC code. */
extern bool halvet_enabled;
extern char *halvet_schema;

/*
 * halvet.force_template_ddl: a superuser lets DDL go ahead on a template
 * whose session tables in other sessions hold rows.
 */
extern bool force_template_ddl;

/*
 * halvet.global_temporary_ddl: CREATE GLOBAL TEMPORARY TABLE makes and
 * registers a template.  Off by default, since PostgreSQL gives that
 * syntax another meaning; only a superuser or the database's owner (by
 * ALTER DATABASE ... SET) may turn it on.
 */
extern bool global_temporary_ddl;

/*
 * halvet.firm_switch_adopts: a permanent firm switch hands the old firm's
 * session tables to the new firm's templates of the same name and
 * structure (on, the default), or drops them so that the new firm starts
 * empty (off).
 */
extern bool firm_switch_adopts;

/*
 * halvet.kept_firms: how many firms visited by temporary switches (SET
 * LOCAL, a function's SET clause) keep their emptied session tables for
 * their next visit; 0 drops them after each transaction.
 */
extern int	kept_firms;

/*
 * halvet.auto_analyze: a session table that has changed enough since its
 * last analysis (autovacuum's rule) is analyzed before a statement that
 * reads it is planned.
 */
extern bool auto_analyze;

/*
 * halvet.shared_schemas: more schemas whose templates every session sees,
 * set only where a superuser or the database's owner decides (see
 * global_temporary_ddl).
 */
extern char *shared_schemas_setting;

/* Define the settings; called once, from _PG_init. */
extern void define_settings();

/*
 * Written only by halvet.cpp: the hooks are installed in this session (the
 * module was not loaded inert, by shared_preload_libraries), and some
 * statement has passed them since.
 */
extern bool module_active;
extern bool statement_seen;

/*
 * How deeply statements nest in this backend, counted as pg_stat_statements
 * counts it: one level more while a statement executes (ExecutorRun,
 * ExecutorFinish, ProcessUtility).  Only the runs that start under the
 * module's work count, since only there may a statement be the module's
 * own; the count is relative to the level at which that work began.  Kept
 * by halvet.cpp and utility.cpp.
 */
extern int	nesting_level;

/*
 * The level at which the module's work runs, while it runs (-1 when it does
 * not), and how many such works are under way.  The module's own SQL is
 * analysed and planned at that very level, and passes every hook untouched.
 * What that SQL executes (an event trigger on the session table's creation,
 * a function it calls) runs deeper: user code, rerouted and checked like any
 * other statement.  Set and restored only by begin_work and end_work.
 */
extern int	work_level;
extern int	work_depth;

inline bool
running_own_sql()
{
	return work_level == nesting_level;
}

/* User code running inside the module's work: the cache may be mid-change. */
inline bool
nested_in_work()
{
	return work_depth > 1;
}

/* The module's work starts at this level; end_work gets back the level given. */
inline int
begin_work()
{
	int			saved = work_level;

	work_level = nesting_level;
	work_depth++;
	return saved;
}

inline void
end_work(int saved)
{
	work_level = saved;
	work_depth--;
}

/*
 * The firm schema whose templates are loaded; empty before the first.  Kept
 * here rather than with the template cache because the halvet.schema
 * setting's assign hook compares with it.  The module changes it through
 * set_loaded_firm (activity.h), which also tells operators; only that
 * stores it here.
 */
extern const char *loaded_firm();
extern void store_loaded_firm(const char *schema);

/*
 * halvet.schema will go back to an earlier value by itself: it was set by
 * SET LOCAL, set_config(..., true) or a function's SET clause, and no plain
 * SET has overridden that since.
 */
extern bool firm_setting_is_temporary();

/*
 * The GUC nest level at which a function's SET clause saved the value of
 * halvet.schema it replaced (0: the innermost value is no such clause's),
 * and the nest level of the innermost value of any kind (0: none).
 */
extern int	firm_clause_level();
/* The value that clause replaced, which its function's return gives back. */
extern const char *firm_clause_replaced();
/* halvet.schema was changed in this transaction: its rollback resets it. */
extern bool firm_setting_changed_in_xact();
extern int	firm_setting_level();

/* The value halvet.schema will have once the current transaction commits. */
extern const char *firm_setting_after_commit();

}								/* namespace halvet */

#endif							/* HALVET_SETTINGS_H */
