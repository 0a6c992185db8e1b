/*
 * global_ddl.h
 *		CREATE GLOBAL TEMPORARY TABLE, where halvet.global_temporary_ddl is
 *		on: the statement makes an unlogged template in a schema with a
 *		registry and registers it with its ON COMMIT action, instead of the
 *		local temporary table PostgreSQL makes of it.
 */
#ifndef HALVET_GLOBAL_DDL_H
#define HALVET_GLOBAL_DDL_H

#include "settings.h"

extern "C"
{
#include "nodes/plannodes.h"
}

namespace halvet
{

/* What a taken statement makes, between its preparation and its run. */
struct GlobalCreate
{
	char	   *schema;
	char	   *name;
	const char *on_commit;		/* "PRESERVE" or "DELETE" */
	bool		existed;		/* IF NOT EXISTS met a table of that name */
};

/* Does the module take this statement (a copy the caller may change)? */
extern bool takes_global_create(const PlannedStmt *pstmt, const char *queryString);

/*
 * Turn the statement into the template's CREATE UNLOGGED TABLE, after
 * checking that the template can be registered where it goes.
 */
extern void prepare_global_create(CreateStmt *stmt, GlobalCreate *create);

/* Register the template the statement made. */
extern void register_global_create(const GlobalCreate *create);

/*
 * A GLOBAL TEMPORARY statement that the module did not take gets the
 * parser's warning, which the module held back in case it took it; with
 * the setting off, CREATE GLOBAL TEMPORARY TABLE is told that it made a
 * local temporary table, or refused in a schema PostgreSQL would refuse.
 * For the top statement only, not for the commands it runs.
 */
extern void warn_global_not_taken(const PlannedStmt *pstmt, const char *queryString);

/*
 * ALTER ROLE ... SET halvet.global_temporary_ddl = on, or of a non-empty
 * halvet.shared_schemas, by other than a superuser.
 */
extern void refuse_role_global_ddl(const Node *stmt);

extern void install_global_ddl_hooks();

}								/* namespace halvet */

#endif							/* HALVET_GLOBAL_DDL_H */
