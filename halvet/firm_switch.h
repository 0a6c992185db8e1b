/*
 * firm_switch.h
 *		Switching the template cache to the firm now named in halvet.schema:
 *		the old firm's templates leave, the new firm's come in, and the old
 *		firm's temp tables are adopted or dropped.
 */
#ifndef HALVET_FIRM_SWITCH_H
#define HALVET_FIRM_SWITCH_H

#include "settings.h"

namespace halvet
{

extern void halvet_switch_schema(Query *statement);

}								/* namespace halvet */

#endif							/* HALVET_FIRM_SWITCH_H */
