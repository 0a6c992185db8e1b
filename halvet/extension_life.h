/*
 * extension_life.h
 *		DROP EXTENSION halvet: the deployment (the registries, the templates,
 *		the firms) stays, and the module goes on rerouting in the sessions
 *		that load it, but the templates' write guards go with the extension.
 *		The statement says which; CREATE EXTENSION halvet gives them back.
 */
#ifndef HALVET_EXTENSION_LIFE_H
#define HALVET_EXTENSION_LIFE_H

#include "settings.h"

namespace halvet
{

/* Does the statement drop the extension halvet? */
extern bool drops_halvet(const Node *stmt);

/* The templates guarded now, as a list for a message, or nullptr for none. */
extern char *guarded_templates();

/* Tell the session that these templates lost their guards. */
extern void report_lost_guards(const char *templates);

}								/* namespace halvet */

#endif							/* HALVET_EXTENSION_LIFE_H */
