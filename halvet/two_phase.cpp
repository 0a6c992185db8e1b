/*
 * two_phase.cpp
 *		The hint of PostgreSQL's refusal to prepare a transaction that used
 *		a template.
 *
 * A template is served by a temporary table of the session, so a
 * transaction that read or wrote one has operated on temporary objects,
 * which PREPARE TRANSACTION (and so XA) refuses at commit.  PostgreSQL's
 * message names no template; the emit-log hook adds a hint to it when the
 * transaction used a session table, as its locks tell (they are still held
 * while the refusal is reported): a temporary table of the user's alone
 * gets PostgreSQL's message as it is.
 */
#include "two_phase.h"

#include "cache.h"

extern "C"
{
#include "storage/lmgr.h"
#include "utils/elog.h"
}

namespace halvet
{

namespace
{

constexpr const char *prepare_refused =
	"cannot PREPARE a transaction that has operated on temporary objects";

emit_log_hook_type prev_emit_log_hook = nullptr;

/* Does the transaction hold a lock on one of the session's tables? */
bool
used_session_table()
{
	EntryScan	scan;
	TemplateCacheEntry *entry;

	if (!cache_exists())
		return false;
	scan_begin(&scan);
	while ((entry = scan_next(&scan)) != nullptr)
	{
		if (has_temp(entry) &&
			CheckRelationOidLockedByMe(entry->temp_relid, AccessShareLock, true))
		{
			scan_end(&scan);
			return true;
		}
	}
	return false;
}

void
hint_prepare_refusal(ErrorData *edata)
{
	if (edata->elevel == ERROR && edata->message_id != nullptr &&
		edata->hint == nullptr && module_active &&
		strcmp(edata->message_id, prepare_refused) == 0 && used_session_table())
		edata->hint = pstrdup("Templates of halvet are served by temporary tables of the session, "
							  "so a transaction that reads or writes one cannot be prepared: "
							  "use templates only in transactions that end with COMMIT.");
	if (prev_emit_log_hook)
		prev_emit_log_hook(edata);
}

}								/* namespace */

void
install_two_phase_hint()
{
	prev_emit_log_hook = emit_log_hook;
	emit_log_hook = hint_prepare_refusal;
}

}								/* namespace halvet */
