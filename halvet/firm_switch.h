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

/* Back to the firm loaded before a temporary switch: see firm_change.cpp. */
extern bool return_to_firm(const char *outer);

/* Drop the tables set aside that no firm will take back, where they can go. */
extern void retry_leftovers();

}								/* namespace halvet */

#endif							/* HALVET_FIRM_SWITCH_H */
