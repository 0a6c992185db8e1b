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
 */
#include "firm_change.h"

#include "activity.h"
#include "cache.h"
#include "firm_switch.h"
#include "prepare.h"
#include "temp_table.h"

extern "C"
{
#include "utils/resowner.h"
#include "utils/snapmgr.h"
}

namespace halvet
{

namespace
{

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

}								/* namespace */

/*
 * A statement boundary: switch now if the setting changed.  Before the
 * module's first statement there is nothing to switch; that statement
 * loads the firm the setting names.
 */
void
settle_firm_change(bool top_level)
{
	bool		pushed;
	int			saved_work;

	/* Not inside the module's own work: a switch may be under way there. */
	if (!halvet_enabled || work_depth > 0 || !cache_exists())
		return;
	if (!firm_setting_changed() && !(top_level && has_leftovers()))
		return;
	if (!IsTransactionState())
		return;

	/*
	 * After SET or at a function's start no snapshot may be active; the
	 * switch changes the catalogue (triggers carried over to an adopted
	 * table, for one) as a command would.  An error pops it with the abort.
	 */
	pushed = !ActiveSnapshotSet();
	if (pushed)
		PushActiveSnapshot(GetTransactionSnapshot());
	saved_work = begin_work();
	PG_TRY();
	{
		if (firm_setting_changed())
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
	forget_first_load();
	forget_leftovers();
	forget_temp_notes();
	set_loaded_firm("");
}

}								/* namespace halvet */
