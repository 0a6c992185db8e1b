/*
 * table_directory.h
 *		A directory, shared by every backend of the server, of the session
 *		tables the module has linked to templates: which backend has a table
 *		for which template.  DDL on a template asks it who else uses the
 *		template; a monitoring view can list it.
 *
 * Knows nothing of the template cache.  Kept in a dynamic shared memory
 * area found by name, made by the first backend that needs it, so the
 * module needs no preloading.
 */
#ifndef HALVET_TABLE_DIRECTORY_H
#define HALVET_TABLE_DIRECTORY_H

#include "settings.h"

extern "C"
{
#include "datatype/timestamp.h"
}

namespace halvet
{

/* One session table of one backend. */
struct SessionTableRecord
{
	Oid			database;		/* key, with temp_relid */
	Oid			temp_relid;
	int			pid;			/* the backend whose table it is */
	int			procno;			/* its ProcNumber: names its temp schema */
	Oid			template_relid;
	char		template_schema[NAMEDATALEN];	/* the firm, or the shared schema */
	char		template_name[NAMEDATALEN];
	bool		on_commit_preserve; /* the ON COMMIT action the session loaded */
	TimestampTz linked_at;		/* when the table was linked to the template */
	TimestampTz analyzed_at;	/* its statistics' analysis, 0 if it has none */
	bool		analyzed_by_module; /* that analysis was the module's own */
};

extern void directory_add(Oid temp_relid, Oid template_relid, const char *template_name,
						  bool on_commit_preserve);
extern void directory_remove(Oid temp_relid);
extern void directory_remove_all();

/*
 * The analysis whose statistics the session holds for its table now
 * (analyzed_at 0: none).  No catalogue access: called at an abort too.
 */
extern void directory_note_analysis(Oid temp_relid, TimestampTz analyzed_at,
									bool by_module);

/*
 * The records of other backends in this database for a template, palloc'd
 * in the caller's context; *count tells how many.
 */
extern SessionTableRecord *directory_records_for(Oid template_relid, int *count);

/* Every record of every backend, for monitoring. */
extern SessionTableRecord *directory_all_records(int *count);

}								/* namespace halvet */

#endif							/* HALVET_TABLE_DIRECTORY_H */
