/*
 * utility.h
 *		The utility-command hook: commands on a template's rows go to the
 *		session's table, stored definitions keep naming the template, and
 *		materialized views refuse templates.
 */
#ifndef HALVET_UTILITY_H
#define HALVET_UTILITY_H

#include "halvet.h"

extern "C"
{
#include "parser/parse_node.h"
}

namespace halvet
{

extern void install_utility_hook();
extern bool defining_view(const ParseState *pstate);
extern bool refusing_templates();
extern void refuse_templates(Query *query);

}								/* namespace halvet */

#endif							/* HALVET_UTILITY_H */
