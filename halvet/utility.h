/*
 * utility.h
 *		The utility-command hook: commands on a template's rows go to the
 *		session's table, stored definitions keep naming the template, and
 *		materialized-view commands run with templates refused (matview.cpp).
 */
#ifndef HALVET_UTILITY_H
#define HALVET_UTILITY_H

#include "settings.h"

extern "C"
{
#include "parser/parse_node.h"
}

namespace halvet
{

extern void install_utility_hook();
extern bool defining_view(const ParseState *pstate);

}								/* namespace halvet */

#endif							/* HALVET_UTILITY_H */
