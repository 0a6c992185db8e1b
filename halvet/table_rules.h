/*
 * table_rules.h
 *		Carrying what LIKE ... INCLUDING ALL leaves behind, the template's
 *		triggers and foreign keys, over to a session table just made.
 *		Knows nothing of the template cache: the caller says which session
 *		table stands for a referenced template.
 */
#ifndef HALVET_TABLE_RULES_H
#define HALVET_TABLE_RULES_H

#include "halvet.h"

namespace halvet
{

/*
 * The session table that stands for a referenced relation, or 0 when the
 * relation is no template of this session; *preserve tells its ON COMMIT
 * action.
 */
using SessionTableFor = Oid (*)(Oid relid, bool *preserve);

extern void copy_template_triggers(Oid template_relid, Oid temp_relid);
extern void sync_template_triggers(Oid template_relid, Oid temp_relid);
extern void copy_template_keys(Oid template_relid, Oid temp_relid, bool preserve,
							   SessionTableFor session_table_for);
extern void sync_template_keys(Oid template_relid, Oid temp_relid, bool preserve,
							   SessionTableFor session_table_for);
extern bool keys_match(Oid template_relid, Oid temp_relid);
extern bool has_foreign_keys(Oid relid);

}								/* namespace halvet */

#endif							/* HALVET_TABLE_RULES_H */
