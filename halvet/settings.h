/*
 * settings.h
 *		The ground floor of the halvet module: the server headers every file
 *		is built on, the shared schema's name, the two settings, the flags
 *		the hooks share, and the firm whose templates are loaded.  It
 *		includes no other header of the module.
 *
 * The module is C++ compiled against the server's C headers.  Everything the
 * server calls by name (the magic block, _PG_init) has C linkage; the rest
 * lives in namespace halvet.  A server error is a longjmp that skips C++
 * destructors, so no object with a non-trivial destructor is kept alive
 * across a call that can raise.
 */
#ifndef HALVET_SETTINGS_H
#define HALVET_SETTINGS_H

extern "C"
{
#include "postgres.h"

#include "access/attmap.h"
#include "access/xact.h"
#include "nodes/parsenodes.h"
#include "utils/hsearch.h"
}

namespace halvet
{

/* The schema whose templates every session sees. */
constexpr const char *shared_schema = "hvadmin";

/* The settings halvet.enabled and halvet.schema; written only by the GUC code. */
extern bool halvet_enabled;
extern char *halvet_schema;

/*
 * halvet.force_template_ddl: a superuser lets DDL go ahead on a template
 * whose session tables in other sessions hold rows.
 */
extern bool force_template_ddl;

/* Define the settings; called once, from _PG_init. */
extern void define_settings();

/*
 * Written only by halvet.cpp: the hooks are installed in this session (the
 * module was not loaded inert, by shared_preload_libraries), and some
 * statement has passed them since.
 */
extern bool module_active;
extern bool statement_seen;

/*
 * True while a hook does the module's work: the module's own SPI statements,
 * and whatever they run, pass every hook untouched.  Set and cleared only by
 * the hooks (halvet.cpp, utility.cpp), on every exit.
 */
extern bool in_hook;

/*
 * The firm schema whose templates are loaded; empty before the first.  Kept
 * here rather than with the template cache because the halvet.schema
 * setting's assign hook compares with it.
 */
extern const char *loaded_firm();
extern void set_loaded_firm(const char *schema);

}								/* namespace halvet */

#endif							/* HALVET_SETTINGS_H */
