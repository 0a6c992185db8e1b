/*
 * registry.h
 *		Reading a schema's registry halvet_tables into the template cache,
 *		and reading it again when a statement meets an unknown unlogged
 *		table of a loaded schema, when a template's invalidation says that
 *		it may have been registered or unregistered, or, for a registry
 *		without the change triggers, in each transaction that uses it.
 */
#ifndef HALVET_REGISTRY_H
#define HALVET_REGISTRY_H

#include "settings.h"

namespace halvet
{

extern bool halvet_load_schema(const char *schema, bool from_shared_schema);
extern void warn_if_no_registry(const char *firm);
extern bool halvet_refresh_for(Oid relid);
extern bool read_registry_of(Oid relid);
extern struct TemplateCacheEntry *template_entry(Oid relid);
extern struct TemplateCacheEntry *enter_listed(Oid relid);
extern struct TemplateCacheEntry *enter_listed_firm(Oid relid);
extern bool listed_template(Oid relid);
extern void enter_every_listed();
extern bool known_no_template(Oid relid);
extern bool noted_no_template(Oid relid);
extern void verify_registrations();
extern void halvet_registry_relcache_callback(Datum arg, Oid relid);
extern void halvet_registry_syscache_callback(Datum arg, int cacheid, uint32 hashvalue);
extern bool registry_lists(Oid namespace_oid, const char *relname, bool *preserve);

}								/* namespace halvet */

#endif							/* HALVET_REGISTRY_H */
