/*
 * settings.cpp
 *		The module's shared flags, the name of the loaded firm, and the
 *		settings halvet.enabled and halvet.schema with their assign hooks,
 *		halvet.force_template_ddl, halvet.global_temporary_ddl,
 *		halvet.firm_switch_adopts and halvet.auto_analyze.
 *
 * Everything here is plain state that the files above read and write; it
 * calls nothing of the module's but the publication of the loaded firm
 * for monitoring.
 */
#include "settings.h"

extern "C"
{
#include "catalog/pg_database.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/guc.h"
#include "utils/guc_tables.h"
#include "utils/plancache.h"
}

namespace halvet
{

bool		halvet_enabled = true;
char	   *halvet_schema = nullptr;
bool		module_active = false;
bool		statement_seen = false;
bool		force_template_ddl = false;
bool		global_temporary_ddl = false;
bool		firm_switch_adopts = true;
bool		auto_analyze = true;
int			nesting_level = 0;
int			work_level = -1;
int			work_depth = 0;

namespace
{

/* The firm schema whose templates are loaded; empty before the first. */
char		current_schema[NAMEDATALEN];

/* The server's record of halvet.schema, with its stack of earlier values. */
struct config_generic *schema_record = nullptr;

/*
 * Plans made with the module off read and write the templates themselves,
 * and plans made with it on the session's tables: either kind is planned
 * again when the setting changes.  No catalogue access here.
 */
void
assign_enabled(bool newval, void *extra)
{
	(void) extra;
	if (newval != halvet_enabled)
		ResetPlanCache();
}

/*
 * Plans made for the loaded firm are planned again, and so switch firms
 * before they run, once halvet.schema names another.  The value is not
 * checked: the switch, at the next statement, finds what the schema has.
 */
void
assign_schema(const char *newval, void *extra)
{
	(void) extra;
	if (newval != nullptr && newval[0] != '\0' && strcmp(newval, loaded_firm()) != 0)
		ResetPlanCache();
}

/*
 * halvet.global_temporary_ddl may be turned on only where a superuser or
 * the database's owner decides: the server's configuration, ALTER DATABASE
 * ... SET (which only they may run), ALTER ROLE ... SET (which the utility
 * hook lets only a superuser store, so that a stored value is trusted at
 * login as the server trusts its superuser-only settings), or their own
 * session.  A client's options and other roles' SET may turn it off only.
 */
bool
check_global_temporary_ddl(bool *newval, void **extra, GucSource source)
{
	(void) extra;
	if (!*newval || source <= PGC_S_DATABASE_USER || source == PGC_S_TEST)
		return true;
	if (IsTransactionState() &&
		(superuser() || object_ownercheck(DatabaseRelationId, MyDatabaseId, GetUserId())))
		return true;
	GUC_check_errcode(ERRCODE_INSUFFICIENT_PRIVILEGE);
	GUC_check_errmsg("halvet: permission denied to turn on halvet.global_temporary_ddl");
	GUC_check_errhint("A superuser or the database's owner turns it on, for the database with ALTER DATABASE ... SET halvet.global_temporary_ddl = on, or in their own session.");
	return false;
}

}								/* namespace */

const char *
loaded_firm()
{
	return current_schema;
}

void
store_loaded_firm(const char *schema)
{
	strlcpy(current_schema, schema, NAMEDATALEN);
}

/*
 * The server keeps, for each setting changed in the transaction, a stack of
 * the values to go back to.  Its top entry says what happens next: a plain
 * SET is kept at commit and at a function's exit alike, the other states
 * go back to their prior value (SET after SET LOCAL keeps the SET's value,
 * masked, for the commit).
 */
bool
firm_setting_is_temporary()
{
	return schema_record != nullptr && schema_record->stack != nullptr &&
		schema_record->stack->state != GUC_SET;
}

/*
 * A function's SET clause saves the value it replaces in an entry of its
 * own nest level, of state GUC_SAVE, which the function's return pops.  A
 * plain SET in the body turns that entry into a GUC_SET one, which
 * outlives the return.
 */
int
firm_clause_level()
{
	const GucStack *top = schema_record != nullptr ? schema_record->stack : nullptr;

	return top != nullptr && top->state == GUC_SAVE ? top->nest_level : 0;
}

const char *
firm_clause_replaced()
{
	const GucStack *top = schema_record != nullptr ? schema_record->stack : nullptr;
	const char *value = top != nullptr && top->state == GUC_SAVE ?
		top->prior.val.stringval : nullptr;

	return value != nullptr ? value : "";
}

bool
firm_setting_changed_in_xact()
{
	return schema_record != nullptr && schema_record->stack != nullptr;
}

int
firm_setting_level()
{
	const GucStack *top = schema_record != nullptr ? schema_record->stack : nullptr;

	return top != nullptr ? top->nest_level : 0;
}

const char *
firm_setting_after_commit()
{
	const GucStack *top = schema_record != nullptr ? schema_record->stack : nullptr;
	const char *value;

	if (top == nullptr || top->state == GUC_SET)
		value = halvet_schema;
	else if (top->state == GUC_SET_LOCAL)
		value = top->masked.val.stringval;
	else
		value = top->prior.val.stringval;
	return value != nullptr ? value : "";
}

void
define_settings()
{
	DefineCustomBoolVariable("halvet.enabled",
							 "Enable HV Global Temporary Tables hook",
							 "When disabled, template tables are accessed directly (no temp creation).",
							 &halvet_enabled,
							 true,
							 PGC_USERSET,
							 0,
							 nullptr, assign_enabled, nullptr);

	DefineCustomStringVariable("halvet.schema",
							   "Current firm schema for GTT templates",
							   "Set this when switching firms. The hook will reload templates from this schema.",
							   &halvet_schema,
							   "",
							   PGC_USERSET,
							   0,
							   nullptr, assign_schema, nullptr);

	DefineCustomBoolVariable("halvet.force_template_ddl",
							 "Lets DDL drop a template, or change its columns, while other sessions' tables of it hold rows.",
							 "Those sessions' rows are then left behind: a dropped template's are lost at their next use, and a table with other columns than its template must be copied out and dropped.",
							 &force_template_ddl,
							 false,
							 PGC_SUSET,
							 0,
							 nullptr, nullptr, nullptr);

	DefineCustomBoolVariable("halvet.firm_switch_adopts",
							 "Lets a firm switch hand the old firm's temporary tables, with their rows, to the new firm's templates of the same name and columns.",
							 "Off, a switch by SET or set_config drops the old firm's tables, so that the new firm's templates start empty; for applications that serve several firms from one session.",
							 &firm_switch_adopts,
							 true,
							 PGC_USERSET,
							 0,
							 nullptr, nullptr, nullptr);

	schema_record = find_option("halvet.schema", false, false, ERROR);

	DefineCustomBoolVariable("halvet.global_temporary_ddl",
							 "Makes CREATE GLOBAL TEMPORARY TABLE create and register a template.",
							 "The table is made unlogged in the named schema (unqualified: where CREATE TABLE would make it), which must have a registry; ON COMMIT defaults to DELETE ROWS. Only a superuser or the database owner may turn it on.",
							 &global_temporary_ddl,
							 false,
							 PGC_USERSET,
							 0,
							 check_global_temporary_ddl, nullptr, nullptr);

	DefineCustomBoolVariable("halvet.auto_analyze",
							 "Analyzes a session table that has changed enough since its last analysis before a statement reading it is planned.",
							 "Enough is autovacuum's rule: autovacuum_analyze_threshold + autovacuum_analyze_scale_factor * the rows of the last analysis (none for a table not analyzed yet or emptied since).",
							 &auto_analyze,
							 true,
							 PGC_USERSET,
							 0,
							 nullptr, nullptr, nullptr);

	/* A misspelt halvet.* setting is an error, not a placeholder nobody reads. */
	MarkGUCPrefixReserved("halvet");
}

}								/* namespace halvet */
