/*
 * settings.cpp
 *		The module's shared flags, the name of the loaded firm, and the
 *		settings halvet.enabled and halvet.schema with their assign hooks,
 *		halvet.force_template_ddl, halvet.global_temporary_ddl,
 *		halvet.firm_switch_adopts, halvet.kept_firms, halvet.auto_analyze and
 *		halvet.shared_schemas, with the list of shared schemas in force.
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
#include "utils/varlena.h"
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
int			kept_firms = 16;
bool		auto_analyze = true;
char	   *shared_schemas_setting = nullptr;
int			nesting_level = 0;
int			work_level = -1;
int			work_depth = 0;

namespace
{

/* The firm schema whose templates are loaded; empty before the first. */
char		current_schema[NAMEDATALEN];

/* The server's record of halvet.schema, with its stack of earlier values. */
struct config_generic *schema_record = nullptr;

/* The shared schemas, hvadmin first: the setting's parsed value. */
struct SharedSchemaList
{
	int			count;
	char		names[max_shared_schemas][NAMEDATALEN];
};

/* The setting's value now, and the list in force once a load fixed it. */
const SharedSchemaList *shared_setting_list = nullptr;
SharedSchemaList fixed_list;
bool		shared_list_fixed = false;

bool
same_lists(const SharedSchemaList *a, const SharedSchemaList *b)
{
	if (a->count != b->count)
		return false;
	for (int i = 0; i < a->count; i++)
	{
		if (strcmp(a->names[i], b->names[i]) != 0)
			return false;
	}
	return true;
}

const SharedSchemaList *
shared_list()
{
	static SharedSchemaList hvadmin_only = {1, {"hvadmin"}};

	if (shared_list_fixed)
		return &fixed_list;
	return shared_setting_list != nullptr ? shared_setting_list : &hvadmin_only;
}

bool
may_decide_database_settings(GucSource source)
{
	if (source <= PGC_S_DATABASE_USER || source == PGC_S_TEST)
		return true;
	return IsTransactionState() &&
		(superuser() || object_ownercheck(DatabaseRelationId, MyDatabaseId, GetUserId()));
}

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
	if (!*newval || may_decide_database_settings(source))
		return true;
	GUC_check_errcode(ERRCODE_INSUFFICIENT_PRIVILEGE);
	GUC_check_errmsg("halvet: permission denied to turn on halvet.global_temporary_ddl");
	GUC_check_errhint("A superuser or the database's owner turns it on, for the database with ALTER DATABASE ... SET halvet.global_temporary_ddl = on, or in their own session.");
	return false;
}

/*
 * halvet.shared_schemas: a list of schema names, parsed as search_path is.
 * Naming a schema lets the session's templates come from it, and every
 * session reads its registry, so only a superuser or the database's owner
 * decides it, as for halvet.global_temporary_ddl; anyone may empty it.  A
 * session that has used templates keeps the list it read them with: a new
 * value would leave session tables of templates it no longer sees, or give
 * templates it saw as ordinary tables a session table midway.
 */
bool
check_shared_schemas(char **newval, void **extra, GucSource source)
{
	char	   *raw = pstrdup(*newval != nullptr ? *newval : "");
	List	   *names;
	SharedSchemaList *list;

	if (!SplitIdentifierString(raw, ',', &names))
	{
		GUC_check_errmsg("halvet: halvet.shared_schemas is not a list of schema names");
		GUC_check_errhint("Separate the names with commas, as in search_path.");
		return false;
	}
	list = (SharedSchemaList *) guc_malloc(LOG, sizeof(SharedSchemaList));
	if (list == nullptr)
		return false;
	list->count = 1;
	strlcpy(list->names[0], shared_schema, NAMEDATALEN);
	foreach_ptr(char, name, names)
	{
		bool		seen = false;

		if (strncmp(name, "pg_", 3) == 0 || strcmp(name, "information_schema") == 0)
		{
			GUC_check_errmsg("halvet: system schema \"%s\" cannot be a shared schema", name);
			guc_free(list);
			return false;
		}
		for (int i = 0; i < list->count && !seen; i++)
			seen = strcmp(list->names[i], name) == 0;
		if (seen)
			continue;
		if (list->count == max_shared_schemas)
		{
			GUC_check_errmsg("halvet: halvet.shared_schemas lists more than %d schemas",
							 max_shared_schemas - 1);
			guc_free(list);
			return false;
		}
		strlcpy(list->names[list->count++], name, NAMEDATALEN);
	}
	if (list->count > 1 && !may_decide_database_settings(source))
	{
		GUC_check_errcode(ERRCODE_INSUFFICIENT_PRIVILEGE);
		GUC_check_errmsg("halvet: permission denied to set halvet.shared_schemas");
		GUC_check_errhint("A superuser or the database's owner sets it, for the database with ALTER DATABASE ... SET halvet.shared_schemas, or in their own session.");
		guc_free(list);
		return false;
	}
	if (shared_list_fixed && source != PGC_S_TEST && !same_lists(list, &fixed_list))
	{
		GUC_check_errcode(ERRCODE_CANT_CHANGE_RUNTIME_PARAM);
		GUC_check_errmsg("halvet: halvet.shared_schemas cannot change in a session that has used templates");
		GUC_check_errdetail("This session's templates were read with the list \"%s\".",
							shared_schemas_setting != nullptr ? shared_schemas_setting : "");
		GUC_check_errhint("Set it before the session first uses a template, or per database or role (ALTER DATABASE or ALTER ROLE ... SET), from the next connection; DISCARD ALL lets a session read it again.");
		guc_free(list);
		return false;
	}
	*extra = list;
	return true;
}

void
assign_shared_schemas(const char *newval, void *extra)
{
	(void) newval;
	shared_setting_list = (const SharedSchemaList *) extra;
}

}								/* namespace */

int
shared_schema_count()
{
	return shared_list()->count;
}

const char *
shared_schema_at(int index)
{
	return shared_list()->names[index];
}

int
shared_schema_index(const char *schema)
{
	const SharedSchemaList *list = shared_list();

	if (schema == nullptr)
		return -1;
	for (int i = 0; i < list->count; i++)
	{
		if (strcmp(list->names[i], schema) == 0)
			return i;
	}
	return -1;
}

/* The list in force from the session's first load of its templates. */
void
fix_shared_schemas()
{
	if (shared_list_fixed)
		return;
	fixed_list = *shared_list();
	shared_list_fixed = true;
}

void
unfix_shared_schemas()
{
	shared_list_fixed = false;
}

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

	DefineCustomIntVariable("halvet.kept_firms",
							"Sets how many firms visited by a temporary switch keep their emptied session tables for their next visit.",
							"A transaction that switches with SET LOCAL (or calls a function whose SET clause switches) keeps the tables it made for the firm, emptied, so that the firm's next such transaction makes none; beyond this many firms, the least recently visited firm's tables are dropped. 0 drops them after each transaction.",
							&kept_firms,
							16,
							0, 1000,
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

	DefineCustomStringVariable("halvet.shared_schemas",
							   "Schemas whose templates every session sees, as it sees hvadmin's.",
							   "A list of schema names, as search_path. Only a superuser or the database owner may set it; a session keeps the list it first used templates with.",
							   &shared_schemas_setting,
							   "",
							   PGC_USERSET,
							   GUC_LIST_INPUT,
							   check_shared_schemas, assign_shared_schemas, nullptr);

	/* A misspelt halvet.* setting is an error, not a placeholder nobody reads. */
	MarkGUCPrefixReserved("halvet");
}

}								/* namespace halvet */
