/*
 * firm_change.h
 *		When a change of halvet.schema takes effect: at the statement
 *		boundaries that follow the change, before the next statement is
 *		parsed; and DISCARD ALL, after which the module starts again as in
 *		a new session.
 */
#ifndef HALVET_FIRM_CHANGE_H
#define HALVET_FIRM_CHANGE_H

#include "settings.h"

namespace halvet
{

extern void settle_firm_change(bool top_level);

/*
 * The start and the return of a function with a SET clause (or SECURITY
 * DEFINER), from the function manager's hook: a clause that sets
 * halvet.schema switches for the call, and the return goes back to the
 * firm loaded before it.
 */
extern void settle_function_start();
extern void settle_function_end();
extern void install_firm_change_callbacks();
extern void forget_session();

}								/* namespace halvet */

#endif							/* HALVET_FIRM_CHANGE_H */
