/*
 * prepare.h
 *		Bringing the template cache up to date for a statement: the first
 *		load of the shared and the firm registry, and the switch to another
 *		firm when halvet.schema changed.
 */
#ifndef HALVET_PREPARE_H
#define HALVET_PREPARE_H

#include "settings.h"

namespace halvet
{

extern void halvet_prepare(Query *statement);
extern bool halvet_has_work(Query *statement);
extern void forget_first_load();
extern void install_schema_oids();

}								/* namespace halvet */

#endif							/* HALVET_PREPARE_H */
