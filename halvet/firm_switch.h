/*
 * firm_switch.h
 *		Bringing the template cache up to date for a statement: the first
 *		load of the shared and the firm registry, and the switch to another
 *		firm when halvet.schema changed.
 */
#ifndef HALVET_FIRM_SWITCH_H
#define HALVET_FIRM_SWITCH_H

#include "halvet.h"

namespace halvet
{

extern void halvet_prepare(Query *statement);
extern void halvet_switch_schema(Query *statement);

}								/* namespace halvet */

#endif							/* HALVET_FIRM_SWITCH_H */
