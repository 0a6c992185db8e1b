/*
 * template_ddl.cpp
 *		DDL that would strand other sessions' rows is refused while they hold
 *		them: whatever drops a template, or adds, drops, retypes or renames
 *		one of its columns.  A session whose table holds rows could then only
 *		copy them out and drop the table; the DDL waits for them instead, as
 *		the databases that global temporary tables come from make it wait.
 *
 * The roads are found as PostgreSQL finds what a command reaches: through
 * the object-access hook, called for every relation and column that a
 * command drops, adds or alters, by name or by recursion and CASCADE.  One
 * command fails before any hook: ALTER DOMAIN that checks stored values
 * would read other sessions' tables; it is refused in the utility hook.
 *
 * Who uses a template comes from the directory of session tables (tables
 * set aside by a temporary firm switch included); whether a table holds
 * rows, from the size of its file.  A backend extends a temporary table's
 * file as soon as it adds a page, so a table with a row has a file that is
 * not empty, whatever its local buffers hold; TRUNCATE, ON COMMIT DELETE
 * ROWS, a VACUUM that frees every page and the end of the session empty
 * it.  Rows deleted otherwise still count: another session's rows cannot
 * be read, so dead ones cannot be told from live ones.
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
#include "catalog/objectaccess.h"
#include "catalog/pg_attribute.h"
#include "catalog/pg_class.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_type.h"
#include "common/relpath.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_type.h"
#include "storage/lmgr.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/acl.h"
#include "utils/fmgroids.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/* What the refusals say is counted. */
constexpr const char *counted_text =
	"A table counts while its file is not empty: rows deleted from it without "
	"TRUNCATE count until a VACUUM of it in its session frees its pages.";

/* What a command would do to a template's session tables. */
enum class Strand : uint8
{
	Columns,					/* their columns no longer match */
	Drop,						/* their template is gone */
};

/*
 * Has another backend this session table, and, when rows_only, does its
 * file hold anything?  Its pg_class row is read with a dirty snapshot, so
 * that a table made, or truncated, by a transaction still in progress is
 * seen as it is now.
 */
bool
has_table(Relation pg_class, const SessionTableRecord *record, bool rows_only)
{
	PGPROC	   *proc = ProcNumberGetProc(record->procno);
	ScanKeyData key;
	SysScanDesc scan;
	SnapshotData dirty;
	HeapTuple	tuple;
	bool		found = false;

	/* A record left by a backend that is gone: its tables went with it. */
	if (proc == nullptr || proc->pid != record->pid)
		return false;

	InitDirtySnapshot(dirty);
	ScanKeyInit(&key, Anum_pg_class_oid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(record->temp_relid));
	scan = systable_beginscan(pg_class, ClassOidIndexId, true, &dirty, 1, &key);
	while (!found && HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);
		RelFileLocator locator;
		struct stat st;

		if (form->relpersistence != RELPERSISTENCE_TEMP)
			continue;
		if (!rows_only)
		{
			found = true;
			continue;
		}
		locator.spcOid = form->reltablespace != InvalidOid ? form->reltablespace
			: MyDatabaseTableSpace;
		locator.dbOid = MyDatabaseId;
		locator.relNumber = form->relfilenode;
		found = stat(relpathbackend(locator, record->procno, MAIN_FORKNUM).str, &st) == 0 &&
			st.st_size > 0;
	}
	systable_endscan(scan);
	return found;
}

/*
 * The PIDs of the other sessions that have a table of the template, or,
 * when rows_only, whose table of it holds rows.
 */
List *
sessions_now(Oid template_relid, bool rows_only)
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
		if (!list_member_int(pids, records[i].pid) &&
			has_table(pg_class, &records[i], rows_only))
			pids = lappend_int(pids, records[i].pid);
	}
	table_close(pg_class, AccessShareLock);
	pfree(records);
	return pids;
}

/* How long a refusal waits for sessions that may be ending. */
constexpr int ending_wait_ms = 1000;
constexpr int ending_poll_ms = 5;

/*
 * The same, after a short wait for sessions that are ending.  A client
 * that closes one connection and runs DDL on another at once (psql's \c,
 * a pool) may find its old backend not yet started on its exit, which
 * takes its directory records out first; no one can tell such a backend
 * from an idle one, so before a refusal the sessions are looked at again
 * for up to a second, which a loaded machine may need.  Only a refusal
 * pays.
 */
List *
other_sessions(Oid template_relid, bool rows_only)
{
	List	   *pids = sessions_now(template_relid, rows_only);

	for (int waited = 0; pids != NIL && waited < ending_wait_ms; waited += ending_poll_ms)
	{
		pg_usleep(ending_poll_ms * 1000L);
		CHECK_FOR_INTERRUPTS();
		list_free(pids);
		pids = sessions_now(template_relid, rows_only);
	}
	return pids;
}

char *
pid_list(List *pids)
{
	StringInfoData list;

	initStringInfo(&list);
	foreach_int(pid, pids)
		appendStringInfo(&list, "%s%d", list.len > 0 ? ", " : "", pid);
	return list.data;
}

pg_noreturn void
refuse_in_use(Oid relid, Strand strand, List *pids)
{
	char	   *schema = get_namespace_name(get_rel_namespace(relid));
	char	   *name = get_rel_name(relid);

	count_event(Event::Refusal);
	ereport(ERROR,
			(errcode(ERRCODE_OBJECT_IN_USE),
			 errmsg_plural("halvet: template \"%s.%s\" is in use: %d other session holds rows in its table",
						   "halvet: template \"%s.%s\" is in use: %d other sessions hold rows in their tables",
						   list_length(pids), schema, name, list_length(pids)),
			 errdetail("%s would leave their rows behind.  Sessions (PID): %s.  %s",
					   strand == Strand::Drop ? "Dropping the template" :
					   "Changing the template's columns",
					   pid_list(pids), counted_text),
			 errhint("Wait until those sessions empty their tables (TRUNCATE) or end, "
					 "end them with pg_terminate_backend(pid), "
					 "or let a superuser SET halvet.force_template_ddl = on for the command.")));
}

/*
 * Refuse what would strand rows of other sessions.  The caller holds the
 * command's lock on the template, which a write's parse analysis takes
 * too: no statement of another session can start writing its table
 * between this check and the change.
 */
void
check_in_use(Oid relid, Strand strand)
{
	List	   *pids = force_template_ddl ? sessions_now(relid, true) : other_sessions(relid, true);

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

/*
 * Only an unlogged table can be a template; the directory then says
 * whether another session has a table of it.
 */
bool
may_be_template(Oid relid)
{
	HeapTuple	tuple = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	bool		result = false;

	if (HeapTupleIsValid(tuple))
	{
		Form_pg_class form = (Form_pg_class) GETSTRUCT(tuple);

		result = form->relpersistence == RELPERSISTENCE_UNLOGGED &&
			form->relkind == RELKIND_RELATION;
		ReleaseSysCache(tuple);
	}
	return result;
}

/* A version of a column's pg_attribute row, copied, or nullptr. */
HeapTuple
column_version(Relation pg_attribute, Oid relid, AttrNumber attnum, Snapshot snapshot)
{
	ScanKeyData key[2];
	SysScanDesc scan;
	HeapTuple	tuple;
	HeapTuple	result = nullptr;

	ScanKeyInit(&key[0], Anum_pg_attribute_attrelid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(relid));
	ScanKeyInit(&key[1], Anum_pg_attribute_attnum, BTEqualStrategyNumber, F_INT2EQ,
				Int16GetDatum(attnum));
	scan = systable_beginscan(pg_attribute, AttributeRelidNumIndexId, true, snapshot, 2, key);
	if (HeapTupleIsValid(tuple = systable_getnext(scan)))
		result = heap_copytuple(tuple);
	systable_endscan(scan);
	return result;
}

/*
 * Did the command just change what a session table's column must match
 * (name, type, type modifier, being dropped)?  The catalogue snapshot does
 * not yet see the command's own update of the column, SnapshotSelf does;
 * other changes of a column (its default, NOT NULL, statistics) pass.
 */
bool
column_changed(Oid relid, AttrNumber attnum)
{
	Relation	pg_attribute = table_open(AttributeRelationId, AccessShareLock);
	HeapTuple	before = column_version(pg_attribute, relid, attnum, nullptr);
	HeapTuple	after = column_version(pg_attribute, relid, attnum, SnapshotSelf);
	bool		changed;

	table_close(pg_attribute, AccessShareLock);
	/* A column this very command added was checked when it was added. */
	if (before == nullptr)
		changed = false;
	else if (after == nullptr)
		changed = true;
	else
	{
		Form_pg_attribute a = (Form_pg_attribute) GETSTRUCT(before);
		Form_pg_attribute b = (Form_pg_attribute) GETSTRUCT(after);

		changed = strcmp(NameStr(a->attname), NameStr(b->attname)) != 0 ||
			a->atttypid != b->atttypid || a->atttypmod != b->atttypmod ||
			a->attisdropped != b->attisdropped;
	}
	if (before != nullptr)
		heap_freetuple(before);
	if (after != nullptr)
		heap_freetuple(after);
	return changed;
}

object_access_hook_type prev_object_access_hook = nullptr;

/*
 * The server calls this for each object a command creates, alters or
 * drops, whatever road led there: a template dropped by name, with a
 * parent, a type, a schema or a role (CASCADE, DROP OWNED); a column of
 * it added, dropped, retyped or renamed by its own ALTER TABLE, by a
 * parent's recursing into it, by ALTER TYPE ... CASCADE of a typed
 * template, by a dropped domain, type or collation.  The relation is
 * locked by the command by then.  Templates are plain unlogged tables;
 * every other object costs the first test.
 */
void
halvet_object_access(ObjectAccessType access, Oid classId, Oid objectId, int subId,
					 void *arg)
{
	if (prev_object_access_hook)
		prev_object_access_hook(access, classId, objectId, subId, arg);
	if (classId != RelationRelationId || !IsTransactionState() || running_own_sql())
		return;
	switch (access)
	{
		case OAT_DROP:
			if (may_be_template(objectId))
				check_in_use(objectId, subId == 0 ? Strand::Drop : Strand::Columns);
			break;
		case OAT_POST_CREATE:
			/* A column added to a table that exists (a new table fires subId 0). */
			if (subId > 0 && may_be_template(objectId))
				check_in_use(objectId, Strand::Columns);
			break;
		case OAT_POST_ALTER:
			if (subId > 0 && may_be_template(objectId) &&
				column_changed(objectId, (AttrNumber) subId))
				check_in_use(objectId, Strand::Columns);
			break;
		default:
			break;
	}
}

/* The templates with a column of the domain, or of a domain over it, each once. */
List *
templates_of_domain(Oid domain, List *found)
{
	Relation	pg_depend = table_open(DependRelationId, AccessShareLock);
	ScanKeyData key[2];
	SysScanDesc scan;
	HeapTuple	tuple;
	List	   *subdomains = NIL;

	ScanKeyInit(&key[0], Anum_pg_depend_refclassid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(TypeRelationId));
	ScanKeyInit(&key[1], Anum_pg_depend_refobjid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(domain));
	scan = systable_beginscan(pg_depend, DependReferenceIndexId, true, nullptr, 2, key);
	while (HeapTupleIsValid(tuple = systable_getnext(scan)))
	{
		Form_pg_depend dep = (Form_pg_depend) GETSTRUCT(tuple);

		if (dep->classid == TypeRelationId && get_typtype(dep->objid) == TYPTYPE_DOMAIN)
			subdomains = lappend_oid(subdomains, dep->objid);
		else if (dep->classid == RelationRelationId && dep->objsubid > 0 &&
				 !list_member_oid(found, dep->objid) && may_be_template(dep->objid))
			found = lappend_oid(found, dep->objid);
	}
	systable_endscan(scan);
	table_close(pg_depend, AccessShareLock);
	foreach_oid(sub, subdomains)
		found = templates_of_domain(sub, found);
	return found;
}

/* Does this ALTER DOMAIN check the values stored in the domain's columns? */
bool
checks_stored_values(const AlterDomainStmt *stmt)
{
	switch (stmt->subtype)
	{
		case 'O':				/* SET NOT NULL */
		case 'V':				/* VALIDATE CONSTRAINT */
			return true;
		case 'C':				/* ADD CONSTRAINT, unless NOT VALID */
			return stmt->def != nullptr && IsA(stmt->def, Constraint) &&
				!((const Constraint *) stmt->def)->skip_validation;
		default:
			return false;
	}
}

pg_noreturn void
refuse_domain_check(const char *domain, Oid relid, List *pids)
{
	count_event(Event::Refusal);
	ereport(ERROR,
			(errcode(ERRCODE_OBJECT_IN_USE),
			 errmsg_plural("halvet: domain %s is in use: %d other session has a table of template \"%s.%s\"",
						   "halvet: domain %s is in use: %d other sessions have tables of template \"%s.%s\"",
						   list_length(pids), domain, list_length(pids),
						   get_namespace_name(get_rel_namespace(relid)), get_rel_name(relid)),
			 errdetail("Checking the values stored in the domain's columns would read those tables, "
					   "which only their own sessions can read, even when they are empty.  Sessions (PID): %s.",
					   pid_list(pids)),
			 errhint("Add the constraint NOT VALID: it then holds for every value written from now on.  "
					 "Or wait until those sessions end or drop their tables (DISCARD TEMP), "
					 "or end them with pg_terminate_backend(pid).")));
}

/*
 * ALTER DOMAIN that checks the values stored in the domain's columns
 * reads every table with one, and no backend can read another session's
 * temporary table, not even an empty one: PostgreSQL would fail on the
 * first, before any object-access hook is called.  Refused here instead,
 * naming the template and the sessions, when another session has a table
 * of a template with such a column.  Only for the domain's owner, who may
 * run the command; the templates are locked as the command would lock
 * them, so that no session makes its table of one meanwhile.
 */
void
check_domain_values(const AlterDomainStmt *stmt)
{
	TypeName   *name = makeTypeNameFromNameList(stmt->typeName);
	Oid			domain = LookupTypeNameOid(nullptr, name, true);

	if (domain == InvalidOid || get_typtype(domain) != TYPTYPE_DOMAIN ||
		!object_ownercheck(TypeRelationId, domain, GetUserId()))
		return;
	foreach_oid(relid, templates_of_domain(domain, NIL))
	{
		List	   *pids;

		LockRelationOid(relid, ShareLock);
		pids = other_sessions(relid, false);
		if (pids != NIL)
			refuse_domain_check(format_type_be(domain), relid, pids);
	}
}

}								/* namespace */

/*
 * Before a utility command runs: what no object-access hook can see in
 * time, ALTER DOMAIN reading other sessions' tables.
 */
void
check_template_ddl(Node *parsetree)
{
	if (IsA(parsetree, AlterDomainStmt) &&
		checks_stored_values((AlterDomainStmt *) parsetree))
		check_domain_values((AlterDomainStmt *) parsetree);
}

void
install_template_ddl_hook()
{
	prev_object_access_hook = object_access_hook;
	object_access_hook = halvet_object_access;
}

}								/* namespace halvet */
