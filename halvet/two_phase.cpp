/*
 * two_phase.cpp
 *		The hint of PostgreSQL's refusal to prepare a transaction that used
 *		a template.
 *
 * A template is served by a temporary table of the session, so a
 * transaction that read or wrote one has operated on temporary objects,
 * which PREPARE TRANSACTION (and so XA) refuses at commit.  PostgreSQL's
 * message names no template; the emit-log hook adds a hint to it while the
 * module is active in the session.
 */
#include "two_phase.h"

extern "C"
{
#include "utils/elog.h"
}

namespace halvet
{

namespace
{

constexpr const char *prepare_refused =
	"cannot PREPARE a transaction that has operated on temporary objects";

emit_log_hook_type prev_emit_log_hook = nullptr;

void
hint_prepare_refusal(ErrorData *edata)
{
	if (edata->elevel == ERROR && edata->message_id != nullptr &&
		edata->hint == nullptr && module_active &&
		strcmp(edata->message_id, prepare_refused) == 0)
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
