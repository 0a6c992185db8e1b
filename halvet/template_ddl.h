/*
 * template_ddl.h
 *		DDL on a template that other sessions use: refused while it would
 *		leave their rows behind.
 */
#ifndef HALVET_TEMPLATE_DDL_H
#define HALVET_TEMPLATE_DDL_H

#include "settings.h"

namespace halvet
{

extern void check_template_ddl(Node *parsetree);

}								/* namespace halvet */

#endif							/* HALVET_TEMPLATE_DDL_H */
