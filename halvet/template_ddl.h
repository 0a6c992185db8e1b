/*
 * template_ddl.h
 *		DDL on a template that other sessions use: refused while it would
 *		leave their rows behind, whatever command reaches the template.
 */
#ifndef HALVET_TEMPLATE_DDL_H
#define HALVET_TEMPLATE_DDL_H

#include "settings.h"

namespace halvet
{

/* ALTER DOMAIN reading other sessions' tables, before it runs. */
extern void check_template_ddl(Node *parsetree);

/* The object-access hook that sees every other road; from _PG_init. */
extern void install_template_ddl_hook();

}								/* namespace halvet */

#endif							/* HALVET_TEMPLATE_DDL_H */
