/*
 * tablespace.cpp
 *		Asking public.get_temp_tablespace() for the tablespace clause of a
 *		new session table.
 *
 * The function is exactly the one of that name in schema public that takes
 * no arguments.  Called by name, it could be made ambiguous by any role with
 * CREATE on public (an overload with a default argument breaks every first
 * use in the database), or replaced by such an overload when it is missing.
 * So it is found by its signature, and the statement that calls it names it
 * by its OID: the one column reference of that statement is resolved by a
 * parser hook to a call of that function.  It is still an SQL statement run
 * as the session's role, so the function runs with the rights it had when
 * called by name: the role's, unless it is SECURITY DEFINER.
 */
#include "tablespace.h"

extern "C"
{
#include "catalog/namespace.h"
#include "catalog/pg_proc.h"
#include "executor/spi.h"
#include "nodes/makefuncs.h"
#include "parser/parse_func.h"
#include "parser/parse_node.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/* The statement as logs and error contexts show it. */
constexpr const char *tablespace_query = "SELECT public.get_temp_tablespace";

/* The function found, for the parser hook. */
struct TablespaceFunction
{
	Oid			funcid;
	Oid			rettype;
	bool		retset;
};

/* The statement's only column reference is the call of the function. */
Node *
call_tablespace_function(ParseState *pstate, ColumnRef *cref)
{
	const TablespaceFunction *fn = (const TablespaceFunction *) pstate->p_ref_hook_state;
	FuncExpr   *call = makeFuncExpr(fn->funcid, fn->rettype, NIL, InvalidOid, InvalidOid,
									COERCE_EXPLICIT_CALL);

	call->funcretset = fn->retset;
	call->location = cref->location;
	if (fn->retset)
	{
		/* As the parser marks a set-returning call in a target list. */
		pstate->p_hasTargetSRFs = true;
		pstate->p_last_srf = (Node *) call;
	}
	return (Node *) call;
}

void
tablespace_parser_setup(ParseState *pstate, void *arg)
{
	pstate->p_pre_columnref_hook = call_tablespace_function;
	pstate->p_ref_hook_state = arg;
}

/*
 * The zero-argument public.get_temp_tablespace(), with the errors a call by
 * name gives when it is missing or a procedure.
 */
void
find_tablespace_function(TablespaceFunction *fn)
{
	List	   *name = list_make2(makeString(pstrdup("public")),
								  makeString(pstrdup("get_temp_tablespace")));
	HeapTuple	tuple;
	Form_pg_proc proc;

	fn->funcid = LookupFuncName(name, 0, nullptr, true);
	if (fn->funcid == InvalidOid)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_FUNCTION),
				 errmsg("halvet: function %s does not exist", "public.get_temp_tablespace()"),
				 errdetail("The module calls it for the tablespace clause of each session table it makes, at a template's first use in a session."),
				 errhint("Create it again, for example: CREATE FUNCTION public.get_temp_tablespace() RETURNS text LANGUAGE sql STABLE AS $$ SELECT ''::text $$ (an empty result means no clause).")));
	tuple = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn->funcid));
	if (!HeapTupleIsValid(tuple))
		elog(ERROR, "cache lookup failed for function %u", fn->funcid);
	proc = (Form_pg_proc) GETSTRUCT(tuple);
	fn->rettype = proc->prorettype;
	fn->retset = proc->proretset;
	if (proc->prokind != PROKIND_FUNCTION)
		ereport(ERROR,
				(errcode(ERRCODE_WRONG_OBJECT_TYPE),
				 errmsg("halvet: %s is not a function", "public.get_temp_tablespace()"),
				 errhint("Make public.get_temp_tablespace() a function returning text.")));
	ReleaseSysCache(tuple);
	if (object_aclcheck(ProcedureRelationId, fn->funcid, GetUserId(), ACL_EXECUTE) != ACLCHECK_OK)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("halvet: permission denied for function public.get_temp_tablespace()"),
				 errdetail("The module calls it for the tablespace clause of each session table it makes, at a template's first use in a session."),
				 errhint("Grant EXECUTE on it: GRANT EXECUTE ON FUNCTION public.get_temp_tablespace() TO %s.",
						 quote_identifier(GetUserNameFromId(GetUserId(), false)))));
}

/*
 * An error of the function itself, passed on in the module's voice: its
 * prefix, a hint where it has none, its SQLSTATE kept.  A cancel is
 * nobody's fault here: it ends the statement as it came.
 */
pg_noreturn void
rethrow_function_error(MemoryContext cxt)
{
	ErrorData  *edata;

	MemoryContextSwitchTo(cxt);
	edata = CopyErrorData();
	if (edata->sqlerrcode == ERRCODE_QUERY_CANCELED)
		PG_RE_THROW();
	FlushErrorState();
	if (strncmp(edata->message, "halvet:", 7) != 0)
		edata->message = psprintf("halvet: the tablespace function public.get_temp_tablespace() failed: %s",
								  edata->message);
	if (edata->hint == nullptr)
		edata->hint = pstrdup("Correct public.get_temp_tablespace(), or make it return '' for no tablespace clause.");
	ReThrowError(edata);
}

}								/* namespace */

/*
 * The clause the function returns for a new temp table, or nullptr when it
 * gives no row, a null or an empty text.  Runs on the caller's SPI
 * connection; an error of the function ends the statement, in the
 * module's voice.
 */
char *
temp_tablespace_clause()
{
	TablespaceFunction fn;
	SPIPlanPtr	plan;
	char	   *volatile clause = nullptr;
	MemoryContext cxt = CurrentMemoryContext;

	find_tablespace_function(&fn);
	plan = SPI_prepare_params(tablespace_query, tablespace_parser_setup, &fn, 0);
	if (plan == nullptr)
		return nullptr;
	PG_TRY();
	{
		if (SPI_execute_plan(plan, nullptr, nullptr, false, 1) == SPI_OK_SELECT &&
			SPI_processed >= 1)
		{
			char	   *value = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

			if (value != nullptr && value[0] != '\0')
				clause = pstrdup(value);
		}
	}
	PG_CATCH();
	{
		rethrow_function_error(cxt);
	}
	PG_END_TRY();
	SPI_freeplan(plan);
	return clause;
}

}								/* namespace halvet */
