/*
 * keys.h
 *		Foreign keys that involve templates, checked when they are defined.
 */
#ifndef HALVET_KEYS_H
#define HALVET_KEYS_H

#include "settings.h"

namespace halvet
{

extern void check_key_definition(Node *parsetree);

/*
 * The table CREATE GLOBAL TEMPORARY TABLE is making counts as a template of
 * its schema, with its ON COMMIT action, until it is registered: its keys
 * to other templates are a template's.
 */
extern void note_template_in_making(Oid namespace_oid, const char *name, bool preserve);
extern void forget_template_in_making();

}								/* namespace halvet */

#endif							/* HALVET_KEYS_H */
