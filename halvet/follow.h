/*
 * follow.h
 *		A session table follows its template: the indexes, constraints,
 *		defaults and NOT NULL the template gained or lost since the table was
 *		made reach the table, and a table that holds no row can be made
 *		again.  Knows nothing of the template cache.
 */
#ifndef HALVET_FOLLOW_H
#define HALVET_FOLLOW_H

#include "settings.h"

namespace halvet
{

/* A digest of the template's indexes, constraints, defaults and NOT NULL. */
extern uint64 template_rules_stamp(Oid template_relid);

/* Bring the table's rules in line with the template's, if they changed. */
extern void follow_template_rules(Oid template_relid, Oid temp_relid);

/*
 * Give a table just made without indexes the template's indexes and keys,
 * and remember that it has the template's rules as they are now.
 */
extern void give_template_rules(Oid template_relid, Oid temp_relid);

extern bool session_table_empty(Oid temp_relid);

/*
 * Run work(arg) with the session table its template's owner's and as that
 * owner in a security-restricted operation, as a rule that evaluates the
 * owner's expressions is made (follow.cpp): for maintenance, such as an
 * analysis, that evaluates them over the session's rows.
 */
extern void as_template_owner(Oid template_relid, Oid temp_relid,
							  void (*work) (void *arg), void *arg);

/*
 * A session table's defaults that call nextval() of a template's sequence
 * keep calling it, but no longer depend on it, so that no session's table
 * keeps the template from being dropped.
 */
extern void release_sequence_dependencies(Oid temp_relid);

}								/* namespace halvet */

#endif							/* HALVET_FOLLOW_H */
