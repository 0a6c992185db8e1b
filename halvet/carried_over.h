/*
 * carried_over.h
 *		What a session table carries over from its template besides what
 *		LIKE ... INCLUDING ALL copies: the template's triggers and foreign
 *		keys.  Knows nothing of the template cache: the caller says which
 *		session table a key to another template references.
 */
#ifndef HALVET_CARRIED_OVER_H
#define HALVET_CARRIED_OVER_H

#include "settings.h"

extern "C"
{
#include "utils/reltrigger.h"
}

namespace halvet
{

/* One of the extension's write-guard triggers on a template's own table? */
extern bool is_template_guard(const Trigger *trigger);
/* The same in two steps: the trigger's name, then its function. */
extern bool names_template_guard(const char *tgname);
extern bool is_guard_function(Oid funcid);

extern void copy_template_triggers(Oid template_relid, Oid temp_relid);
extern void sync_template_triggers(Oid template_relid, Oid temp_relid);

/* Foreign keys: the caller walks the keys to make and finds each its target. */
extern List *template_keys(Oid template_relid);
extern List *drop_stale_keys(Oid template_relid, Oid temp_relid);
extern Oid	key_referenced(Oid conoid);
extern void make_key(Oid template_relid, Oid temp_relid, Oid conoid, bool preserve,
					 Oid target, bool target_preserve);
extern bool keys_match(Oid template_relid, Oid temp_relid);

}								/* namespace halvet */

#endif							/* HALVET_CARRIED_OVER_H */
