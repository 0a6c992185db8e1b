/*
 * halvet_events.cpp
 *		The extension's event triggers on ALTER TABLE and on dropped objects,
 *		which look at the command before they run the PL/pgSQL that checks
 *		it: a library of its own, apart from the module.
 *
 * The triggers fire for every such command of the database, on any table,
 * in every session, and their checks are queries over the command's
 * objects that cost more than most ALTER TABLEs do.  Only a few kinds of
 * command can do what a check looks for (rename or move a table, attach a
 * partition, drop a table), and the parse tree says which kind it is
 * before any query runs; for the others the trigger returns at once.  A
 * command of a kind not named here is checked, as before.
 *
 * This is a library of its own because calling a C function of the module
 * loads the module, which then reroutes the session's statements: a
 * session that does not load it (a maintenance connection) must stay so
 * when it alters a table.  The library has no state and installs no hook.
 */
extern "C"
{
#include "postgres.h"

#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/event_trigger.h"
#include "executor/executor.h"
#include "executor/tuptable.h"
#include "funcapi.h"
#include "fmgr.h"
#include "nodes/parsenodes.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"

PG_MODULE_MAGIC_EXT(.name = "halvet_events", .version = "1.2");

PG_FUNCTION_INFO_V1(halvet_filter_names);
PG_FUNCTION_INFO_V1(halvet_filter_unattached);
PG_FUNCTION_INFO_V1(halvet_filter_dropped);
}

namespace
{

/* Columns of pg_event_trigger_dropped_objects(), from 1. */
constexpr AttrNumber dropped_is_temporary = 6;
constexpr AttrNumber dropped_object_type = 7;

/* What a command tagged ALTER TABLE is, as far as the checks care. */
enum class AlterKind
{
	alter,						/* ALTER TABLE with subcommands */
	attach,						/* ... ATTACH PARTITION */
	rename_table,				/* ALTER TABLE ... RENAME TO */
	rename_part,				/* RENAME COLUMN or CONSTRAINT */
	move_schema,				/* ALTER TABLE ... SET SCHEMA */
	move_tablespace,			/* ALTER TABLE ALL IN TABLESPACE */
	other
};

AlterKind
alter_kind(Node *parsetree)
{
	if (parsetree == nullptr)
		return AlterKind::other;
	switch (nodeTag(parsetree))
	{
		case T_AlterTableStmt:
			{
				ListCell   *lc;

				foreach(lc, ((AlterTableStmt *) parsetree)->cmds)
				{
					if (((AlterTableCmd *) lfirst(lc))->subtype == AT_AttachPartition)
						return AlterKind::attach;
				}
				return AlterKind::alter;
			}
		case T_RenameStmt:
			return ((RenameStmt *) parsetree)->renameType == OBJECT_TABLE ?
				AlterKind::rename_table : AlterKind::rename_part;
		case T_AlterObjectSchemaStmt:
			return AlterKind::move_schema;
		case T_AlterTableMoveAllStmt:
			return AlterKind::move_tablespace;
		default:
			return AlterKind::other;
	}
}

EventTriggerData *
trigger_data(FunctionCallInfo fcinfo, const char *name)
{
	if (!CALLED_AS_EVENT_TRIGGER(fcinfo))
		ereport(ERROR,
				(errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
				 errmsg("halvet: %s runs only as an event trigger", name)));
	return (EventTriggerData *) fcinfo->context;
}

/*
 * Run the check: the PL/pgSQL event trigger function of that name in this
 * function's own schema, called as the event trigger would have called it
 * (its SET clause and rights included).  Found by OID, not by a qualified
 * name, which would need USAGE on the schema: a role without it still
 * alters its own tables, as the trigger calls the check by OID too.
 */
void
run_check(FunctionCallInfo fcinfo, const char *check)
{
	Oid			nsp = get_func_namespace(fcinfo->flinfo->fn_oid);
	Oid			check_oid;
	FmgrInfo	flinfo;

	check_oid = GetSysCacheOid3(PROCNAMEARGSNSP, Anum_pg_proc_oid,
								CStringGetDatum(check),
								PointerGetDatum(buildoidvector(nullptr, 0)),
								ObjectIdGetDatum(nsp));
	if (!OidIsValid(check_oid))
		elog(ERROR, "halvet: event trigger check %s not found", check);

	fmgr_info(check_oid, &flinfo);
	LOCAL_FCINFO(check_fcinfo, 0);
	InitFunctionCallInfoData(*check_fcinfo, &flinfo, 0, InvalidOid, fcinfo->context, nullptr);
	(void) FunctionCallInvoke(check_fcinfo);
}

/*
 * Whether the table that a command altered without renaming it is neither
 * partitioned nor a partition: no template can then be attached to it or
 * through it.  The command found it by this name a moment ago and holds
 * its lock; one not found (IF EXISTS) was not altered.
 */
bool
outside_partitions(RangeVar *relation)
{
	Oid			relid;
	HeapTuple	tuple;
	bool		outside;

	if (relation == nullptr)
		return false;
	relid = RangeVarGetRelidExtended(relation, NoLock, RVR_MISSING_OK, nullptr, nullptr);
	if (!OidIsValid(relid))
		return true;
	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	if (!HeapTupleIsValid(tuple))
		return true;
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

		outside = form->relkind != RELKIND_PARTITIONED_TABLE && !form->relispartition;
	}
	ReleaseSysCache(tuple);
	return outside;
}

RangeVar *
altered_relation(Node *parsetree)
{
	if (IsA(parsetree, AlterTableStmt))
		return ((AlterTableStmt *) parsetree)->relation;
	if (IsA(parsetree, RenameStmt))
		return ((RenameStmt *) parsetree)->relation;
	return nullptr;
}

/*
 * Whether the objects the command dropped include a table that is not
 * temporary: the rows of pg_event_trigger_dropped_objects(), read as its
 * SQL caller would.
 */
bool
drops_lasting_table()
{
	FmgrInfo	flinfo;
	ReturnSetInfo rsinfo;
	TupleTableSlot *slot;
	bool		found = false;

	fmgr_info(F_PG_EVENT_TRIGGER_DROPPED_OBJECTS, &flinfo);
	memset(&rsinfo, 0, sizeof(rsinfo));
	rsinfo.type = T_ReturnSetInfo;
	rsinfo.econtext = CreateStandaloneExprContext();
	rsinfo.allowedModes = SFRM_Materialize;
	rsinfo.returnMode = SFRM_ValuePerCall;
	LOCAL_FCINFO(dropped, 0);
	InitFunctionCallInfoData(*dropped, &flinfo, 0, InvalidOid, nullptr, (Node *) &rsinfo);
	(void) FunctionCallInvoke(dropped);

	if (rsinfo.setResult != nullptr)
	{
		slot = MakeSingleTupleTableSlot(rsinfo.setDesc, &TTSOpsMinimalTuple);
		while (!found && tuplestore_gettupleslot(rsinfo.setResult, true, false, slot))
		{
			bool		temp_null;
			bool		type_null;
			Datum		temporary = slot_getattr(slot, dropped_is_temporary, &temp_null);
			Datum		type = slot_getattr(slot, dropped_object_type, &type_null);

			found = !type_null && strcmp(TextDatumGetCString(type), "table") == 0 &&
				(temp_null || !DatumGetBool(temporary));
		}
		ExecDropSingleTupleTableSlot(slot);
		tuplestore_end(rsinfo.setResult);
	}
	FreeExprContext(rsinfo.econtext, true);
	return found;
}

}								/* namespace */

/*
 * ddl_command_end of ALTER TABLE: a table's name or schema changes only by
 * RENAME TO and SET SCHEMA.
 */
extern "C" Datum
halvet_filter_names(PG_FUNCTION_ARGS)
{
	EventTriggerData *data = trigger_data(fcinfo, "halvet_internal_filter_names");

	switch (alter_kind(data->parsetree))
	{
		case AlterKind::alter:
		case AlterKind::attach:
		case AlterKind::rename_part:
		case AlterKind::move_tablespace:
			break;
		default:
			run_check(fcinfo, "halvet_internal_keep_names");
	}
	PG_RETURN_VOID();
}

/*
 * ddl_command_end of ALTER TABLE: the check refuses ATTACH PARTITION of a
 * template, and any command on a partitioned table that holds one or on a
 * template attached before the check existed.  A command of another kind,
 * on a table that is neither partitioned nor a partition, has nothing for
 * it to find.
 */
extern "C" Datum
halvet_filter_unattached(PG_FUNCTION_ARGS)
{
	EventTriggerData *data = trigger_data(fcinfo, "halvet_internal_filter_unattached");

	switch (alter_kind(data->parsetree))
	{
		case AlterKind::alter:
		case AlterKind::rename_part:
			if (outside_partitions(altered_relation(data->parsetree)))
				break;
			run_check(fcinfo, "halvet_internal_keep_unattached");
			break;
		default:
			run_check(fcinfo, "halvet_internal_keep_unattached");
	}
	PG_RETURN_VOID();
}

/*
 * sql_drop: ALTER TABLE drops columns, defaults, constraints and what
 * depends on them, never a table (a typed table's type is a composite type
 * of its own, not another table's row type); any other command is checked
 * when it dropped a table that is not temporary, as
 * pg_event_trigger_dropped_objects() lists them: a temporary table is no
 * template.
 */
extern "C" Datum
halvet_filter_dropped(PG_FUNCTION_ARGS)
{
	EventTriggerData *data = trigger_data(fcinfo, "halvet_internal_filter_dropped");

	if (data->parsetree != nullptr && IsA(data->parsetree, AlterTableStmt))
		PG_RETURN_VOID();
	if (drops_lasting_table())
		run_check(fcinfo, "halvet_internal_forget_dropped");
	PG_RETURN_VOID();
}
