/*
 * renumber.h
 *		Carrying a Query's references to one range-table entry over to a
 *		table that numbers its columns differently.  Pure tree work: no
 *		catalogue writes, no module state.
 */
#ifndef HALVET_RENUMBER_H
#define HALVET_RENUMBER_H

#include "settings.h"

namespace halvet
{

extern void renumber_entry(Query *query, int rtindex, Oid temp_relid,
						   const AttrMap *map, const char *name);
extern Oid	map_arbiter_constraint(Oid constraint, Oid temp_relid,
								   const AttrMap *map);

}								/* namespace halvet */

#endif							/* HALVET_RENUMBER_H */
