/*
 * firm_change.cpp
 *		Bringing the change of halvet.schema into effect at the statement
 *		boundaries after it, so that the next statement is parsed against
 *		the new firm's tables.
 *
 * The setting's assign hook may not touch the catalogue, and a statement's
 * names are resolved before the module sees it: an unqualified name finds
 * the session's temporary schema first, so a switch made only once the
 * next statement reached the module would leave that statement on the old
 * firm's tables.  The switch therefore runs where SQL may run and before
 * the next statement is parsed: at the end of each utility command (SET,
 * RESET, DISCARD, CALL, DO) and at the end of each executor run (a
 * statement that called set_config).  The statement hooks still switch
 * for a change that reached no boundary.
 *
 * A function's SET clause is a temporary switch whose end is the
 * function's return, where the server gives the setting its outer value
 * back.  That value alone cannot say where to go: an empty one means "the
 * firm loaded before", and a firm named but never loaded must start afresh
 * rather than adopt the tables of the function's firm.  So each call whose
 * clause set halvet.schema remembers the firm loaded when it started, and
 * its return brings that firm back before anything else.
 */
#include "firm_change.h"
#include "table_directory.h"

#include "activity.h"
#include "cache.h"
#include "firm_switch.h"
#include "kept.h"
#include "prepare.h"
#include "temp_table.h"

extern "C"
{
#include "access/xact.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
#include "utils/snapmgr.h"
}

namespace halvet
{

namespace
{

/* A running function whose SET clause set halvet.schema. */
struct ClauseCall
{
	int			level;			/* the GUC nest level of its clause */
	SubTransactionId subid;		/* the subtransaction it started in */
	char		outer[NAMEDATALEN]; /* the firm loaded when it started */
	char	   *replaced;		/* the value its clause replaced */
};

/* Such calls, outermost first, in TopMemoryContext. */
ClauseCall *clause_calls = nullptr;
int			clause_count = 0;
int			clause_capacity = 0;

void
push_clause_call(int level, const char *outer, const char *replaced)
{
	ClauseCall *call;

	if (clause_count == clause_capacity)
	{
		/* The capacity changes only once the memory is there. */
		int			capacity = clause_capacity == 0 ? 8 : clause_capacity * 2;

		if (clause_calls == nullptr)
			clause_calls = (ClauseCall *)
				MemoryContextAlloc(TopMemoryContext, capacity * sizeof(ClauseCall));
		else
			clause_calls = (ClauseCall *)
				repalloc(clause_calls, capacity * sizeof(ClauseCall));
		clause_capacity = capacity;
	}
	call = &clause_calls[clause_count++];
	call->level = level;
	call->subid = GetCurrentSubTransactionId();
	strlcpy(call->outer, outer, NAMEDATALEN);
	call->replaced = MemoryContextStrdup(TopMemoryContext, replaced);
}

/* Forget the innermost call. */
void
pop_clause_call()
{
	clause_count--;
	pfree(clause_calls[clause_count].replaced);
}

/*
 * The setting names a firm other than the loaded one.  A name too long for
 * a schema, whose first 63 bytes are loaded and which left no firm entry,
 * would only repeat its messages: the statement hooks keep doing that.
 */
bool
firm_setting_changed()
{
	if (halvet_schema == nullptr || halvet_schema[0] == '\0' ||
		strcmp(loaded_firm(), halvet_schema) == 0)
		return false;
	return !(strlen(halvet_schema) >= NAMEDATALEN &&
			 strncmp(loaded_firm(), halvet_schema, NAMEDATALEN - 1) == 0 &&
			 !has_firm_entries());
}

/*
 * Run the switch in a subtransaction of its own.  A switch that fails (a
 * registry that cannot be read, a right that is missing) leaves the command
 * that changed the setting alone: its subtransaction takes back whatever
 * the switch had done, and the next statement tries again and reports the
 * error, as it would have without this boundary.  A cancel passes through.
 */
void
switch_guarded()
{
	MemoryContext cxt = CurrentMemoryContext;
	ResourceOwner owner = CurrentResourceOwner;

	BeginInternalSubTransaction(nullptr);
	MemoryContextSwitchTo(cxt);
	PG_TRY();
	{
		halvet_prepare(nullptr);
		ReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(cxt);
		CurrentResourceOwner = owner;
	}
	PG_CATCH();
	{
		ErrorData  *edata;

		MemoryContextSwitchTo(cxt);
		edata = CopyErrorData();
		FlushErrorState();
		RollbackAndReleaseCurrentSubTransaction();
		MemoryContextSwitchTo(cxt);
		CurrentResourceOwner = owner;
		if (edata->sqlerrcode == ERRCODE_QUERY_CANCELED ||
			ERRCODE_TO_CATEGORY(edata->sqlerrcode) == ERRCODE_OPERATOR_INTERVENTION)
			ReThrowError(edata);
		elog(DEBUG1, "halvet: switch to schema '%s' left to the next statement: %s",
			 halvet_schema, edata->message);
		FreeErrorData(edata);
	}
	PG_END_TRY();
}

/*
 * Run a change of firm as the module's own work: back to the firm
 * return_to when one is given, else the switch the setting asks for, else
 * another try at the tables a switch left over.  After SET or at a
 * function's start no snapshot may be active; the change writes the
 * catalogue (triggers carried over to an adopted table, for one) as a
 * command would.  An error pops the snapshot with the abort.
 */
void
run_firm_change(const char *return_to)
{
	bool		pushed = !ActiveSnapshotSet();
	int			saved_work;

	if (pushed)
		PushActiveSnapshot(GetTransactionSnapshot());
	saved_work = begin_work();
	PG_TRY();
	{
		if (return_to != nullptr)
			(void) return_to_firm(return_to);
		else if (firm_setting_changed())
			switch_guarded();
		else
			retry_leftovers();
	}
	PG_FINALLY();
	{
		end_work(saved_work);
	}
	PG_END_TRY();
	if (pushed)
		PopActiveSnapshot();
}

}								/* namespace */

/*
 * A statement boundary: switch now if the setting changed.  Before the
 * module's first statement there is nothing to switch; that statement
 * loads the firm the setting names.
 */
void
settle_firm_change(bool top_level)
{
	/* Not inside the module's own work: a switch may be under way there. */
	if (!halvet_enabled || work_depth > 0 || !cache_exists())
		return;
	if (!firm_setting_changed() && !(top_level && has_leftovers()))
		return;
	if (!IsTransactionState())
		return;
	run_firm_change(nullptr);
}

namespace
{

/*
 * Back to the firm loaded when the function started; the switch the outer
 * value asks for, if any, follows as after any statement.  Not when a plain
 * SET in the body changed the setting for good (it outlives the return)
 * and the firm it named is the loaded one.  An error here fails the call:
 * staying on the function's firm would put the caller's rows in its tables.
 */
void
return_from_clause(const char *outer, const char *replaced)
{
	const char *value = halvet_schema != nullptr ? halvet_schema : "";

	if (!halvet_enabled || work_depth > 0 || !cache_exists() || !IsTransactionState())
		return;
	if (strcmp(loaded_firm(), outer) == 0)
		return;
	if (strcmp(value, replaced) != 0 && value[0] != '\0' &&
		strncmp(loaded_firm(), value, NAMEDATALEN - 1) == 0)
		return;
	run_firm_change(outer);
}

}								/* namespace */

/*
 * A function with a SET clause or SECURITY DEFINER starts, its clause
 * applied.  A clause that set halvet.schema is remembered with the firm
 * loaded until now, once the switch it asks for is made.
 */
void
settle_function_start()
{
	int			level = firm_clause_level();
	bool		own_clause;
	char		outer[NAMEDATALEN] = "";

	own_clause = level > 0 &&
		(clause_count == 0 || clause_calls[clause_count - 1].level < level);
	if (own_clause)
		strlcpy(outer, loaded_firm(), NAMEDATALEN);
	settle_firm_change(false);
	if (own_clause)
		push_clause_call(level, outer, firm_clause_replaced());
}

/*
 * Such a function has returned, and the server has popped its settings.
 * The calls whose clause's nest level is gone have ended: the outermost of
 * them names the firm to go back to.
 */
void
settle_function_end()
{
	int			level = firm_setting_level();
	char		outer[NAMEDATALEN] = "";
	char	   *replaced = nullptr;

	while (clause_count > 0 && clause_calls[clause_count - 1].level > level)
	{
		const ClauseCall *call = &clause_calls[clause_count - 1];

		strlcpy(outer, call->outer, NAMEDATALEN);
		if (replaced != nullptr)
			pfree(replaced);
		replaced = pstrdup(call->replaced);
		pop_clause_call();
	}
	if (replaced != nullptr)
	{
		return_from_clause(outer, replaced);
		pfree(replaced);
	}
	settle_firm_change(false);
}

namespace
{

/*
 * Calls a rollback cut short never return: a subtransaction's abort forgets
 * those that started in it, the end of the transaction every one.  The
 * rollback itself brings back the firm loaded before its switches.
 */
void
clause_calls_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
							  SubTransactionId parentSubid, void *arg)
{
	(void) parentSubid;
	(void) arg;
	if (event != SUBXACT_EVENT_ABORT_SUB)
		return;
	while (clause_count > 0 && clause_calls[clause_count - 1].subid >= mySubid)
		pop_clause_call();
}

void
clause_calls_xact_callback(XactEvent event, void *arg)
{
	(void) arg;
	if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT ||
		event == XACT_EVENT_PREPARE || event == XACT_EVENT_PARALLEL_ABORT)
	{
		while (clause_count > 0)
			pop_clause_call();
	}
}

}								/* namespace */

void
install_firm_change_callbacks()
{
	RegisterSubXactCallback(clause_calls_subxact_callback, nullptr);
	RegisterXactCallback(clause_calls_xact_callback, nullptr);
}

/*
 * DISCARD ALL dropped every temporary table and reset every setting: the
 * module forgets its templates, the firm and what it knew of the session's
 * tables, and the next statement loads the registries as a new session's
 * first statement does.
 */
void
forget_session()
{
	forget_all_entries();
	directory_remove_all();
	forget_first_load();
	forget_leftovers();
	forget_kept_tables();
	forget_temp_notes();
	set_loaded_firm("");
}

}								/* namespace halvet */
