/*
 * matview.h
 *		Materialized views refuse templates: a materialized view holds rows
 *		for every session, a template's rows are each session's own.
 */
#ifndef HALVET_MATVIEW_H
#define HALVET_MATVIEW_H

#include "settings.h"

namespace halvet
{

/* Around the run of a materialized-view command; they nest. */
extern void begin_refusing_templates();
extern void end_refusing_templates();
extern bool refusing_templates();
extern void refuse_templates(Query *query);

}								/* namespace halvet */

#endif							/* HALVET_MATVIEW_H */
