/*
 * template_ddl.cpp
 *		DDL that would strand other sessions' rows is refused while they hold
 *		them: DROP TABLE of a template, and ALTER TABLE that adds, drops,
 *		retypes or renames a template's columns.  A session whose table
 *		holds rows could then only copy them out and drop the table; the
 *		DDL waits for them instead, as the databases that global temporary
 *		tables come from make it wait.
 *
 * Who uses a template comes from the directory of session tables; whether
 * a table holds rows, from the size of its file.  A backend extends a
 * temporary table's file as soon as it adds a page, so a table with a row
 * has a file that is not empty, whatever its local buffers hold; TRUNCATE,
 * ON COMMIT DELETE ROWS and the end of the session empty it.
 *
 * Only the DDL pays: ordinary statements neither read nor write anything
 * of this.
 */
#include "template_ddl.h"
#include "activity.h"

#include "table_directory.h"
#include "temp_table.h"

extern "C"
{
#include <sys/stat.h>

#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_namespace.h"
#include "common/relpath.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "storage/lmgr.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/acl.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
}

namespace halvet
{

namespace
{

/* What a command would do to a template's session tables. */
enum class Strand : uint8
{
	None,
	Columns,					/* their columns no longer match */
	Drop,						/* their template is gone */
};

/*
 * Does the file of a session table of another backend hold anything?  Its
 * pg_class row is read with a dirty snapshot, so that a table made, or
 * truncated, by a transaction still in progress is seen as it is now.
 */
bool
holds_rows(Relation pg_class, const SessionTableRecord *record)
{
	PGPROC	   *proc = ProcNumberGetProc(record->procno);
	ScanKeyData key;
	SysScanDesc scan;
	SnapshotData dirty;
	HeapTuple	tuple;
	bool		rows = false;

	/* A record left by a backend that is gone: its tables went with it. */
	if (proc == nullptr || proc->pid != record->pid)
		return false;

	InitDirtySnapshot(dirty);
	ScanKeyInit(&key, Anum_pg_class_oid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(record->temp_relid));
	scan = systable_beginscan(pg_class, ClassOidIndexId, true, &dirty, 1, &key);
	while (!rows && HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);
		RelFileLocator locator;
		struct stat st;

		if (form->relpersistence != RELPERSISTENCE_TEMP)
			continue;
		locator.spcOid = form->reltablespace != InvalidOid ? form->reltablespace
			: MyDatabaseTableSpace;
		locator.dbOid = MyDatabaseId;
		locator.relNumber = form->relfilenode;
		rows = stat(relpathbackend(locator, record->procno, MAIN_FORKNUM).str, &st) == 0 &&
			st.st_size > 0;
	}
	systable_endscan(scan);
	return rows;
}

/* The PIDs of the other sessions whose table of the template holds rows. */
List *
sessions_with_rows(Oid template_relid)
{
	int			count;
	SessionTableRecord *records = directory_records_for(template_relid, &count);
	List	   *pids = NIL;
	Relation	pg_class;

	if (count == 0)
	{
		pfree(records);
		return NIL;
	}
	pg_class = table_open(RelationRelationId, AccessShareLock);
	for (int i = 0; i < count; i++)
	{
		if (!list_member_int(pids, records[i].pid) && holds_rows(pg_class, &records[i]))
			pids = lappend_int(pids, records[i].pid);
	}
	table_close(pg_class, AccessShareLock);
	pfree(records);
	return pids;
}

pg_noreturn void
refuse_in_use(Oid relid, Strand strand, List *pids)
{
	StringInfoData list;
	char	   *schema = get_namespace_name(get_rel_namespace(relid));
	char	   *name = get_rel_name(relid);

	initStringInfo(&list);
	foreach_int(pid, pids)
		appendStringInfo(&list, "%s%d", list.len > 0 ? ", " : "", pid);
	count_event(Event::Refusal);
	ereport(ERROR,
			(errcode(ERRCODE_OBJECT_IN_USE),
			 errmsg_plural("halvet: template \"%s.%s\" is in use: %d other session holds rows in its table",
						   "halvet: template \"%s.%s\" is in use: %d other sessions hold rows in their tables",
						   list_length(pids), schema, name, list_length(pids)),
			 errdetail("%s would leave their rows behind.  Sessions (PID): %s.",
					   strand == Strand::Drop ? "Dropping the template" :
					   "Changing the template's columns",
					   list.data),
			 errhint("Wait until those sessions empty their tables (TRUNCATE) or end, "
					 "end them with pg_terminate_backend(pid), "
					 "or let a superuser SET halvet.force_template_ddl = on for the command.")));
}

/*
 * Refuse the command if it would strand rows of other sessions.  The
 * command's own lock is taken first, so that no statement of another
 * session can start writing the template's table between the check and
 * the change: a write's parse analysis locks the template too.  Taken only
 * for the template's owner, who may run the command anyway: anyone else's
 * command fails its own privilege check without a lock.
 */
void
check_relation(const RangeVar *rv, Strand strand)
{
	Oid			relid = RangeVarGetRelid(rv, NoLock, true);
	List	   *pids;

	if (relid == InvalidOid || get_rel_persistence(relid) != RELPERSISTENCE_UNLOGGED ||
		get_rel_relkind(relid) != RELKIND_RELATION ||
		!object_ownercheck(RelationRelationId, relid, GetUserId()))
		return;
	LockRelationOid(relid, AccessExclusiveLock);
	pids = sessions_with_rows(relid);
	if (pids == NIL)
		return;
	if (force_template_ddl)
	{
		elog(DEBUG1, "halvet: %d sessions hold rows of template %u; going ahead as halvet.force_template_ddl says",
			 list_length(pids), relid);
		return;
	}
	refuse_in_use(relid, strand, pids);
}

bool
changes_columns(const AlterTableStmt *stmt)
{
	if (stmt->objtype != OBJECT_TABLE)
		return false;
	foreach_node(AlterTableCmd, cmd, stmt->cmds)
	{
		if (cmd->subtype == AT_AddColumn || cmd->subtype == AT_DropColumn ||
			cmd->subtype == AT_AlterColumnType)
			return true;
	}
	return false;
}

}								/* namespace */

/*
 * Before a utility command runs: if it drops a template or changes its
 * columns while other sessions' tables of it hold rows, refuse it.
 */
void
check_template_ddl(Node *parsetree)
{
	switch (nodeTag(parsetree))
	{
		case T_AlterTableStmt:
			if (changes_columns((AlterTableStmt *) parsetree))
				check_relation(((AlterTableStmt *) parsetree)->relation, Strand::Columns);
			break;
		case T_RenameStmt:
			{
				RenameStmt *stmt = (RenameStmt *) parsetree;

				if (stmt->renameType == OBJECT_COLUMN && stmt->relationType == OBJECT_TABLE)
					check_relation(stmt->relation, Strand::Columns);
				break;
			}
		case T_DropStmt:
			{
				DropStmt   *stmt = (DropStmt *) parsetree;

				if (stmt->removeType != OBJECT_TABLE)
					break;
				foreach_node(List, names, stmt->objects)
					check_relation(makeRangeVarFromNameList(names), Strand::Drop);
				break;
			}
		default:
			break;
	}
}

}								/* namespace halvet */
