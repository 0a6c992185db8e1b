/*
 * halvet.h
 *		What the files of the halvet module share: the template cache, the
 *		session state behind it and the operations each file offers the others.
 *
 * The module is C++ compiled against the server's C headers; everything the
 * server sees has C linkage.
 */
#ifndef HALVET_H
#define HALVET_H

extern "C"
{
#include "postgres.h"

#include "access/attmap.h"
#include "access/xact.h"
#include "nodes/parsenodes.h"
#include "utils/hsearch.h"
}

#define HALVET_SHARED_SCHEMA "hvadmin"

/*
 * One known template.  The first six fields are the template's identity and
 * its link to the session's temporary table; the rest is bookkeeping that
 * lets the common path skip structure checks and lets the transaction
 * callback decide, without catalogue access, which links an abort broke.
 */
typedef struct TemplateCacheEntry
{
	Oid			template_relid;	/* hash key: the template table */
	Oid			temp_relid;		/* session temp table, 0 if none */
	bool		temp_ready;		/* temp_relid is in use for the template */
	bool		on_commit_preserve; /* PRESERVE ROWS, else DELETE ROWS */
	bool		from_shared_schema; /* created by a load of hvadmin */
	char		tmp_name[NAMEDATALEN];	/* template name = temp table name */

	bool		temp_checked;	/* columns compared since last invalidation */
	bool		temp_conflict;	/* ... and found unlike the template's */
	bool		temp_suspect;	/* temp table invalidated: may have been dropped */
	bool		temp_gone;		/* a committed transaction dropped it */
	uint64		temp_xact;		/* transaction that created it, 0 if earlier */
	AttrMap    *temp_attmap;	/* template attno -> temp attno, NULL if equal */
} TemplateCacheEntry;

/* halvet.cpp */
extern bool halvet_enabled;
extern char *halvet_schema;

/* template_cache.cpp */
extern HTAB *template_cache;
extern bool templates_loaded;
extern bool halvet_recheck_pending;

extern bool halvet_load_schema(const char *schema, bool from_shared_schema);
extern void halvet_prepare(Query *statement);
extern bool halvet_refresh_for(Oid relid);
extern void halvet_switch_schema(Query *statement);
extern void halvet_xact_callback(XactEvent event, void *arg);
extern void halvet_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
									SubTransactionId parentSubid, void *arg);
extern void halvet_relcache_callback(Datum arg, Oid relid);
extern void halvet_link_temp(TemplateCacheEntry *entry, Oid temp_relid,
							 AttrMap *attmap, bool created_in_xact);
extern void halvet_unlink_temp(TemplateCacheEntry *entry);

/* temp_tables.cpp */
extern void halvet_reroute_query(Query *query);
extern void halvet_recheck_plan(const List *rtable);
extern bool halvet_query_walker(Node *node, void *context);
extern void halvet_reroute_rtable(Query *query);
extern Oid	halvet_create_temp(Oid template_relid, bool on_commit_preserve);
extern bool halvet_same_structure(Oid template_relid, Oid other_relid,
								  AttrMap **attmap, bool *created_in_xact);

#endif							/* HALVET_H */
