/*
 * tablespace.h
 *		The tablespace clause of a new session table, as the deployment's
 *		function public.get_temp_tablespace() gives it.
 */
#ifndef HALVET_TABLESPACE_H
#define HALVET_TABLESPACE_H

#include "settings.h"

namespace halvet
{

extern char *temp_tablespace_clause();

}								/* namespace halvet */

#endif							/* HALVET_TABLESPACE_H */
