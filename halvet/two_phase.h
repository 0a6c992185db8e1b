/*
 * two_phase.h
 *		PREPARE TRANSACTION of a transaction that used a template: PostgreSQL
 *		refuses two-phase commit for any transaction that touched temporary
 *		tables, and session tables are temporary tables; its refusal gets a
 *		hint saying so.
 */
#ifndef HALVET_TWO_PHASE_H
#define HALVET_TWO_PHASE_H

#include "settings.h"

namespace halvet
{

extern void install_two_phase_hint();

}								/* namespace halvet */

#endif							/* HALVET_TWO_PHASE_H */
