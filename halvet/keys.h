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

}								/* namespace halvet */

#endif							/* HALVET_KEYS_H */
