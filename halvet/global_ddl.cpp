/*
 * global_ddl.cpp
 *		CREATE GLOBAL TEMPORARY TABLE as the former databases of migrating
 *		applications mean it: a template every session gets its own rows
 *		of.
 *
 * PostgreSQL's grammar forgets GLOBAL (it makes a local temporary table,
 * with a WARNING that GLOBAL is deprecated), so the statement's own text
 * is scanned for it.  With the setting on, that WARNING is held back at
 * the parse and raised again for the GLOBAL statements the module does not
 * take (views, sequences, CREATE TABLE AS), since the parse cannot tell
 * which statement it will be.
 */
#include "global_ddl.h"

extern "C"
{
#include "catalog/namespace.h"
#include "commands/extension.h"
#include "common/keywords.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "parser/scanner.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/elog.h"
#include "utils/lsyscache.h"
}

namespace halvet
{

namespace
{

constexpr const char *deprecated_global = "GLOBAL is deprecated in temporary table creation";

emit_log_hook_type prev_emit_log_hook = nullptr;

bool
global_ddl_on()
{
	return global_temporary_ddl && halvet_enabled && module_active;
}

/* The statement's text: its own part of a string of several. */
char *
statement_text(const PlannedStmt *pstmt, const char *queryString)
{
	int			start = pstmt->stmt_location >= 0 ? pstmt->stmt_location : 0;
	int			len = pstmt->stmt_len > 0 ? pstmt->stmt_len : (int) strlen(queryString + start);

	return pnstrdup(queryString + start, len);
}

int
keyword_token(const char *keyword)
{
	int			kwnum = ScanKeywordLookup(keyword, &ScanKeywords);

	return kwnum >= 0 ? ScanKeywordTokens[kwnum] : -1;
}

/* Is the statement's second word GLOBAL (CREATE GLOBAL TEMP ...)? */
bool
says_global(const PlannedStmt *pstmt, const char *queryString)
{
	core_yy_extra_type extra;
	core_yyscan_t scanner;
	core_YYSTYPE value;
	YYLTYPE		location;
	int			first;
	int			second;

	if (queryString == nullptr)
		return false;
	scanner = scanner_init(statement_text(pstmt, queryString), &extra,
						   &ScanKeywords, ScanKeywordTokens);
	first = core_yylex(&value, &location, scanner);
	second = first == keyword_token("create") ? core_yylex(&value, &location, scanner) : 0;
	scanner_finish(scanner);
	return second == keyword_token("global");
}

/* Hold back the parser's WARNING while the module may take the statement. */
void
hold_back_deprecation(ErrorData *edata)
{
	if (prev_emit_log_hook)
		prev_emit_log_hook(edata);
	if (edata->elevel == WARNING && edata->message_id != nullptr &&
		strcmp(edata->message_id, deprecated_global) == 0 && global_ddl_on())
	{
		edata->output_to_client = false;
		edata->output_to_server = false;
	}
}

/* The schema the template goes to: named, or where CREATE TABLE puts it. */
char *
template_schema(RangeVar *relation)
{
	RangeVar   *plain;
	Oid			nsp;

	if (relation->schemaname != nullptr &&
		(strcmp(relation->schemaname, "pg_temp") == 0 ||
		 strncmp(relation->schemaname, "pg_temp_", 8) == 0))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_SCHEMA_NAME),
				 errmsg("halvet: a global temporary table cannot be created in schema \"%s\"",
						relation->schemaname),
				 errhint("Name a schema with a registry halvet_tables, or use CREATE TEMPORARY TABLE for a table of this session only.")));
	if (relation->schemaname != nullptr)
		return pstrdup(relation->schemaname);
	/* Asked as a temporary table, the answer would be pg_temp. */
	plain = copyObject(relation);
	plain->relpersistence = RELPERSISTENCE_UNLOGGED;
	nsp = RangeVarGetCreationNamespace(plain);
	return get_namespace_name(nsp);
}

/*
 * With the module not taking CREATE GLOBAL TEMPORARY TABLE, PostgreSQL's
 * meaning stands: a local temporary table, gone with the session, which a
 * migrated script would not expect.  Say so, and why; a schema-qualified
 * name, which PostgreSQL would refuse with its own words, is refused in
 * the module's.
 */
void
explain_global_not_taken(const CreateStmt *stmt)
{
	const char *reason = !halvet_enabled ? "halvet.enabled is off" :
		"halvet.global_temporary_ddl is off in this session";
	const char *hint = !halvet_enabled ? "SET halvet.enabled = on first." :
		"Set with ALTER DATABASE ... SET, it applies from the next connection; "
		"SET halvet.global_temporary_ddl = on turns it on in this session (a superuser or the database's owner).";
	const RangeVar *rel = stmt->relation;

	if (rel->schemaname != nullptr && strcmp(rel->schemaname, "pg_temp") != 0 &&
		strncmp(rel->schemaname, "pg_temp_", 8) != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_TABLE_DEFINITION),
				 errmsg("halvet: global temporary table \"%s.%s\" was not created: %s",
						rel->schemaname, rel->relname, reason),
				 errdetail("PostgreSQL makes a local temporary table of it, which cannot be created in schema \"%s\".",
						   rel->schemaname),
				 errhint("%s", hint)));
	ereport(NOTICE,
			(errmsg("halvet: CREATE GLOBAL TEMPORARY TABLE \"%s\" makes a local temporary table of this session, not a global temporary table: %s",
					rel->relname, reason),
			 errhint("%s", hint)));
}

}								/* namespace */

bool
takes_global_create(const PlannedStmt *pstmt, const char *queryString)
{
	const CreateStmt *stmt;

	if (!global_ddl_on() || !IsA(pstmt->utilityStmt, CreateStmt))
		return false;
	stmt = (const CreateStmt *) pstmt->utilityStmt;
	return stmt->relation->relpersistence == RELPERSISTENCE_TEMP &&
		says_global(pstmt, queryString);
}

void
prepare_global_create(CreateStmt *stmt, GlobalCreate *create)
{
	Oid			nsp;

	if (stmt->oncommit == ONCOMMIT_DROP)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("halvet: ON COMMIT DROP is not supported for a global temporary table"),
				 errhint("Use ON COMMIT DELETE ROWS or ON COMMIT PRESERVE ROWS.")));
	if (stmt->partspec != nullptr || stmt->inhRelations != NIL || stmt->partbound != nullptr)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("halvet: a global temporary table cannot be partitioned or inherit"),
				 errhint("Templates are ordinary unlogged tables.")));
	if (get_extension_oid("halvet", true) == InvalidOid)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_OBJECT),
				 errmsg("halvet: CREATE GLOBAL TEMPORARY TABLE needs the extension halvet in this database"),
				 errhint("Run CREATE EXTENSION halvet, or turn halvet.global_temporary_ddl off.")));

	create->schema = template_schema(stmt->relation);
	create->name = pstrdup(stmt->relation->relname);
	nsp = get_namespace_oid(create->schema, false);
	if (get_relname_relid("halvet_tables", nsp) == InvalidOid)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("halvet: schema \"%s\" has no registry halvet_tables for global temporary table \"%s\"",
						create->schema, create->name),
				 errhint("Run SELECT %s.halvet_setup_firm(%s) first, or qualify the table's name with a schema that has one.",
						 quote_identifier(get_namespace_name(get_extension_schema(get_extension_oid("halvet", false)))),
						 quote_literal_cstr(create->schema))));
	create->existed = get_relname_relid(create->name, nsp) != InvalidOid;

	/* An ON COMMIT clause left out means what the former databases mean. */
	create->on_commit = stmt->oncommit == ONCOMMIT_PRESERVE_ROWS ? "PRESERVE" : "DELETE";
	stmt->oncommit = ONCOMMIT_NOOP;
	stmt->relation->schemaname = create->schema;
	stmt->relation->relpersistence = RELPERSISTENCE_UNLOGGED;
}

/*
 * Registered through the kit's function, as the statement's role: the
 * same checks (the right to write the registry, a name not taken by the
 * shared schema) as registering by hand, and the same invalidations.
 */
void
register_global_create(const GlobalCreate *create)
{
	StringInfoData sql;
	Oid			extschema;
	int			saved;

	if (create->existed)
		return;
	extschema = get_extension_schema(get_extension_oid("halvet", false));
	initStringInfo(&sql);
	appendStringInfo(&sql, "SELECT %s.halvet_register_template(%s::pg_catalog.regclass, %s)",
					 quote_identifier(get_namespace_name(extschema)),
					 quote_literal_cstr(quote_qualified_identifier(create->schema, create->name)),
					 quote_literal_cstr(create->on_commit));
	saved = begin_work();
	PG_TRY();
	{
		SPI_connect();
		if (SPI_exec(sql.data, 0) != SPI_OK_SELECT)
			elog(ERROR, "halvet: could not register %s.%s", create->schema, create->name);
		SPI_finish();
	}
	PG_FINALLY();
	{
		end_work(saved);
	}
	PG_END_TRY();
	pfree(sql.data);
}

void
warn_global_not_taken(const PlannedStmt *pstmt, const char *queryString)
{
	if (pstmt->utilityStmt == nullptr || !module_active)
		return;
	if (!global_ddl_on())
	{
		if (IsA(pstmt->utilityStmt, CreateStmt) &&
			((const CreateStmt *) pstmt->utilityStmt)->relation->relpersistence == RELPERSISTENCE_TEMP &&
			says_global(pstmt, queryString))
			explain_global_not_taken((const CreateStmt *) pstmt->utilityStmt);
		return;
	}
	switch (nodeTag(pstmt->utilityStmt))
	{
		case T_CreateStmt:
		case T_CreateTableAsStmt:
		case T_ViewStmt:
		case T_CreateSeqStmt:
			break;
		default:
			return;
	}
	if (says_global(pstmt, queryString))
		ereport(WARNING, (errmsg("%s", deprecated_global)));
}

/*
 * ALTER ROLE ... SET halvet.global_temporary_ddl = on, or a non-empty
 * halvet.shared_schemas, is stored only for a superuser, as the server
 * does for its superuser-only settings, so that what is stored is
 * honoured at login rather than refused there.
 */
void
refuse_role_global_ddl(const Node *stmt)
{
	const VariableSetStmt *set;
	char	   *value;
	bool		on = false;
	bool		ddl;

	if (!IsA(stmt, AlterRoleSetStmt))
		return;
	set = ((const AlterRoleSetStmt *) stmt)->setstmt;
	if (set == nullptr || set->kind != VAR_SET_VALUE || set->name == nullptr)
		return;
	ddl = strcmp(set->name, "halvet.global_temporary_ddl") == 0;
	if (!ddl && strcmp(set->name, "halvet.shared_schemas") != 0)
		return;
	value = ExtractSetVariableArgs(const_cast<VariableSetStmt *>(set));
	if (superuser())
		return;
	if (ddl ? value == nullptr || !parse_bool(value, &on) || !on :
		value == nullptr || value[0] == '\0')
		return;
	if (!ddl)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("halvet: permission denied to set halvet.shared_schemas for a role"),
				 errhint("A superuser sets it for a role; the database's owner sets it for the database, with ALTER DATABASE ... SET halvet.shared_schemas.")));
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("halvet: permission denied to turn on halvet.global_temporary_ddl for a role"),
			 errhint("A superuser turns it on for a role; the database's owner turns it on for the database, with ALTER DATABASE ... SET halvet.global_temporary_ddl = on.")));
}

void
install_global_ddl_hooks()
{
	prev_emit_log_hook = emit_log_hook;
	emit_log_hook = hold_back_deprecation;
}

}								/* namespace halvet */
