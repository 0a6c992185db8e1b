/*
 * reroute.cpp
 *		The rerouting walk: every range-table entry, at any depth of a
 *		statement, that names a template is moved, with its lock and its
 *		permission entry, to the session's temp table, which is adopted or
 *		created on first use.
 */
#include "reroute.h"
#include "activity.h"

#include "cache.h"
#include "registry.h"
#include "renumber.h"
#include "statistics.h"
#include "carried_over.h"
#include "follow.h"
#include "plans.h"
#include "temp_table.h"

extern "C"
{
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/xact.h"
#include "catalog/pg_class.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "parser/parse_relation.h"
#include "parser/parsetree.h"
#include "storage/lmgr.h"
#include "storage/lock.h"
#include "utils/builtins.h"
#include "utils/plancache.h"
#include "utils/rel.h"
#include "utils/resowner.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

pg_noreturn void
structure_conflict(const char *name)
{
	count_event(Event::Conflict);
	ereport(ERROR,
			(errcode(ERRCODE_DUPLICATE_TABLE),
			 errmsg("halvet: temporary table \"%s\" already exists with a structure different from its template",
					name),
			 errhint("Drop the session temp table (CALL drop_tmp_if_exists('%s')) or use the unqualified name.",
					 name)));
}

/*
 * The template's columns changed after the module made the session's
 * table, and the table holds rows: dropping it would lose them, so the
 * hint says how to keep them.
 */
pg_noreturn void
columns_changed_with_rows(const char *name)
{
	count_event(Event::Conflict);
	ereport(ERROR,
			(errcode(ERRCODE_DUPLICATE_TABLE),
			 errmsg("halvet: temporary table \"%s\" already exists with a structure different from its template",
					name),
			 errdetail("The template's columns changed while this session's table held rows."),
			 errhint("Copy the rows out first (CREATE TEMP TABLE saved AS SELECT * FROM pg_temp.%s), "
					 "then drop the session temp table (CALL drop_tmp_if_exists('%s')); "
					 "its next use makes it anew from the template.",
					 quote_identifier(name), name)));
}

/*
 * The template's columns changed after the module made the session's empty
 * table, but objects of the user's depend on the table: making it again
 * would drop them, so it stays, and the hint names them.
 */
pg_noreturn void
columns_changed_with_dependents(const char *name, const char *dependents)
{
	count_event(Event::Conflict);
	ereport(ERROR,
			(errcode(ERRCODE_DUPLICATE_TABLE),
			 errmsg("halvet: temporary table \"%s\" already exists with a structure different from its template",
					name),
			 errdetail("The template's columns changed while other objects depended on this session's table."),
			 errhint("Drop what depends on the session temp table (%s); "
					 "its next use then makes it anew from the template.",
					 dependents)));
}

/* The entry's table was made by the module for this very template. */
bool
made_for_entry(const TemplateCacheEntry *entry)
{
	return made_for_template(entry->temp_relid) == entry->template_relid;
}

void		carry_template_rules(TemplateCacheEntry *entry);

/*
 * Why a statement could not be given a session table.  The server refuses
 * CREATE TABLE in a read-only transaction and during a parallel operation;
 * creation can also fail after a WARNING.
 */
enum class NoTable : uint8
{
	ReadOnly,
	Parallel,
	CreateFailed,
	Nested,						/* user code inside the module's own work */
};

/* Whether the server would refuse to create a table right now, and why. */
bool
creation_refused(NoTable *why)
{
	if (IsInParallelMode())
		*why = NoTable::Parallel;
	else if (XactReadOnly)
		*why = NoTable::ReadOnly;
	else
		return false;
	return true;
}

/*
 * Bring the table's triggers, keys and other rules in line with the
 * template's, unless the transaction may not change a table (read-only, or
 * in a parallel operation): the statement then uses the table as it is, and
 * a later one carries them over.
 */
void
carry_rules_when_allowed(TemplateCacheEntry *entry)
{
	NoTable		why;

	if (creation_refused(&why))
	{
		entry->rules_pending = true;
		return;
	}
	carry_template_rules(entry);
	follow_template_rules(entry->template_relid, entry->temp_relid);
	entry->rules_pending = false;
}

/*
 * Compare a linked temp table with its template again.  When they no
 * longer match, the entry is in conflict: cached plans made while they did
 * depend on both tables, so the change that parted them has them planned
 * anew, and the analysis of each reports the conflict.  When they match,
 * the table's foreign keys, triggers, indexes, constraints, defaults and
 * NOT NULL are brought in line with the template's.
 */
void
recheck_entry(TemplateCacheEntry *entry)
{
	AttrMap    *attmap = nullptr;
	bool		same = halvet_same_structure(entry->template_relid, entry->temp_relid,
											 &attmap, nullptr);
	NoTable		why;
	bool		may_change = !creation_refused(&why);

	/*
	 * Before the entry is settled: rows that break a new rule fail this
	 * statement, and the entry is checked again at the next one.  A
	 * transaction that may change no table uses it as it is (see
	 * carry_rules_when_allowed).
	 */
	if (same && may_change)
		follow_template_rules(entry->template_relid, entry->temp_relid);
	settle_check(entry, same, attmap);
	if (attmap != nullptr)
		free_attrmap(attmap);
	if (!same)
		return;

	/* A trigger or key added to or dropped from the template reaches the table. */
	if (!may_change)
	{
		entry->rules_pending = true;
		return;
	}
	entry->rules_pending = false;
	carry_template_rules(entry);
}

/*
 * Link the entry to a table just found or made, after comparing columns and
 * the ON COMMIT action: a table that deletes its rows at commit cannot
 * stand for a template that keeps them, nor the reverse.  A table the
 * module made for this very template keeps the action it was made with,
 * whatever halvet_alter_template set since.
 */
void
link_checked(TemplateCacheEntry *entry, Oid relid, bool created)
{
	AttrMap    *attmap = nullptr;
	bool		created_in_xact = created;

	if (!halvet_same_structure(entry->template_relid, relid, &attmap,
							   created ? nullptr : &created_in_xact) ||
		(deletes_rows_at_commit(relid) == entry->on_commit_preserve &&
		 made_for_template(relid) != entry->template_relid))
		structure_conflict(entry->tmp_name);
	link_temp(entry, relid, attmap, created_in_xact);
	if (attmap != nullptr)
		free_attrmap(attmap);
}


bool		ensure_temp(TemplateCacheEntry *entry, bool may_create, NoTable *why);

/*
 * May user code inside the module's work use the entry's table as it is?
 * Only a table still there whose columns still match the template's in
 * place: settling a link may change the table (its triggers, its keys),
 * which waits for a statement of the session's own.
 */
bool
usable_while_nested(const TemplateCacheEntry *entry)
{
	AttrMap    *attmap = nullptr;
	bool		same;

	if (!has_temp(entry) || entry->link == TempLink::Conflict ||
		entry->link == TempLink::Gone || !relation_exists(entry->temp_relid))
		return false;
	if (entry->link == TempLink::Linked)
		return true;
	if (entry->attmap != nullptr)
		return false;
	same = halvet_same_structure(entry->template_relid, entry->temp_relid, &attmap, nullptr);
	if (attmap != nullptr)
	{
		free_attrmap(attmap);
		return false;
	}
	return same;
}

/*
 * The session table of a template that a template's foreign key
 * references, made now if need be; 0 for a relation that is no template.
 */
Oid
session_table_for(Oid relid, bool *preserve)
{
	TemplateCacheEntry *entry = template_entry(relid);
	NoTable		why;

	if (entry == nullptr || !ensure_temp(entry, true, &why))
		return InvalidOid;
	*preserve = entry->on_commit_preserve;
	return entry->temp_relid;
}

/*
 * Make the given foreign keys of the entry's template on its session table
 * temp_relid.  A key to the template itself references that table; a key
 * to another template references that template's session table, made now
 * if need be (which may in turn make keys that reference this one: the
 * entry is linked before its keys are made).
 */
void
make_template_keys(const TemplateCacheEntry *entry, Oid temp_relid, List *keys)
{
	foreach_oid(conoid, keys)
	{
		Oid			referenced = key_referenced(conoid);
		Oid			target = temp_relid;
		bool		target_preserve = entry->on_commit_preserve;

		if (referenced == InvalidOid)
			continue;
		if (referenced != entry->template_relid)
		{
			target_preserve = true;
			target = session_table_for(referenced, &target_preserve);
		}
		make_key(entry->template_relid, temp_relid, conoid,
				 entry->on_commit_preserve, target, target_preserve);
	}
}

/*
 * A table found in the session's temp schema, or one whose template
 * changed, carries the template's foreign keys and triggers before it is
 * used: what the template gained or lost reaches the table.  Keys are
 * changed as the table's owner, since another role of the session may be
 * current; a table referenced by a new key and made for it then belongs to
 * that owner too.
 */
void
carry_template_rules(TemplateCacheEntry *entry)
{
	if (!keys_match(entry->template_relid, entry->temp_relid))
	{
		Oid			temp_relid = entry->temp_relid;
		Oid			save_userid;
		int			save_sec_context;

		GetUserIdAndSecContext(&save_userid, &save_sec_context);
		SetUserIdAndSecContext(relation_owner(temp_relid),
							   save_sec_context | SECURITY_LOCAL_USERID_CHANGE);
		make_template_keys(entry, temp_relid,
						   drop_stale_keys(entry->template_relid, temp_relid));
		SetUserIdAndSecContext(save_userid, save_sec_context);
	}
	sync_template_triggers(entry->template_relid, entry->temp_relid);
}

/* Drop the session's table of that name, on a connection of its own. */
void
drop_table_of(const char *name)
{
	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "halvet: SPI_connect failed");
	drop_session_table(name);
	SPI_finish();
}

/*
 * Drop the module's empty table of a changed template, so that it is made
 * again; what else depends on it keeps it, with an error that names it.
 */
void
remake_drop(const TemplateCacheEntry *entry)
{
	MemoryContext outer = CurrentMemoryContext;
	char	   *dependents;
	bool		dropped;

	if (SPI_connect() != SPI_OK_CONNECT)
		elog(ERROR, "halvet: SPI_connect failed");
	dropped = drop_session_table_alone(entry->temp_relid, &dependents);
	/* The names outlive the connection's memory, for the error. */
	if (!dropped)
		dependents = MemoryContextStrdup(outer, dependents);
	SPI_finish();
	if (!dropped)
		columns_changed_with_dependents(entry->tmp_name, dependents);
}

bool
left_by_dropped_template(Oid temp_relid)
{
	Oid			made_for = made_for_template(temp_relid);

	return made_for != InvalidOid && !relation_exists(made_for);
}

/*
 * Give the entry a usable temp table: settle a changed or vanished one,
 * adopt a table of its name, or, when may_create is set, create one.  False
 * when the entry is left without a table; *why then says why, if creation
 * was wanted.
 */
bool
ensure_temp(TemplateCacheEntry *entry, bool may_create, NoTable *why)
{
	/*
	 * User code inside the module's work (an event trigger on a session
	 * table's creation, say) may be rerouted to a table that is ready; it
	 * cannot make, adopt or check one while the module is doing just that.
	 */
	if (nested_in_work() && !usable_while_nested(entry))
	{
		*why = NoTable::Nested;
		return false;
	}

	/*
	 * A drop of the table, or the rollback of its creation, invalidates it,
	 * which makes a linked entry Suspect: only an entry in another state
	 * asks the catalogue whether its table is still there.
	 */
	if (has_temp(entry) && entry->link != TempLink::Linked &&
		!relation_exists(entry->temp_relid))
		unlink_temp(entry);

	/*
	 * Only the table was invalidated since it was found alike, and the
	 * session ran no utility statement and rolled nothing back since: its
	 * structure is as it was checked, as after the commit that empties an
	 * ON COMMIT DELETE ROWS table (which changes its storage, not what the
	 * check compares).
	 */
	if (needs_check(entry))
		relink_unchanged(entry);

	/*
	 * Template or temp table changed since their columns were compared.  A
	 * temp table left with other columns than its template keeps its rows
	 * and stays linked, so that every use fails until the user drops it.
	 */
	if (needs_check(entry) || entry->link == TempLink::Gone)
		recheck_entry(entry);
	else if (entry->rules_pending && entry->link == TempLink::Linked)
		carry_rules_when_allowed(entry);
	if (entry->link == TempLink::Conflict)
	{
		/*
		 * The module's own table of this template, without a row: nothing
		 * is lost when it is made again from the changed template.
		 */
		if (!made_for_entry(entry) || !may_create || creation_refused(why))
			structure_conflict(entry->tmp_name);
		if (!session_table_empty(entry->temp_relid))
			columns_changed_with_rows(entry->tmp_name);
		remake_drop(entry);
		unlink_temp(entry);
		elog(DEBUG1, "halvet: temp table '%s' made again: its template's columns changed",
			 entry->tmp_name);
	}

	if (!has_temp(entry))
	{
		Oid			found = find_session_table(entry->tmp_name);

		/*
		 * A table the module made for a template that has been dropped
		 * since: a template made again under the name starts empty.
		 */
		if (found != InvalidOid && may_create && left_by_dropped_template(found) &&
			!creation_refused(why))
		{
			drop_table_of(entry->tmp_name);
			found = InvalidOid;
		}
		if (found != InvalidOid)
		{
			link_checked(entry, found, false);
			carry_rules_when_allowed(entry);
			elog(DEBUG1, "halvet: reusing existing temp table '%s'", entry->tmp_name);
		}
	}

	if (!has_temp(entry) && may_create && !creation_refused(why))
	{
		Oid			created = halvet_create_temp(entry->template_relid, entry->tmp_name,
												 entry->on_commit_preserve);

		if (created == InvalidOid)
		{
			elog(WARNING, "halvet: cannot create temp for template %u (%s), will retry on next access",
				 entry->template_relid, entry->tmp_name);
			*why = NoTable::CreateFailed;
			return false;
		}
		link_checked(entry, created, true);
		release_sequence_dependencies(created);
		give_template_rules(entry->template_relid, created);

		/*
		 * LIKE copies neither triggers nor foreign keys.  The entry is
		 * linked first, so that keys between templates that reference each
		 * other find this table.
		 */
		copy_template_triggers(entry->template_relid, created);
		make_template_keys(entry, created, template_keys(entry->template_relid));
	}
	return has_temp(entry);
}

/* A write that has no session table to go to fails, naming the template. */
pg_noreturn void
no_table_for_write(const TemplateCacheEntry *entry, NoTable why)
{
	count_event(Event::Refusal);
	ereport(ERROR,
			(errcode(why == NoTable::ReadOnly ? ERRCODE_READ_ONLY_SQL_TRANSACTION :
					 why == NoTable::Parallel ? ERRCODE_INVALID_TRANSACTION_STATE :
					 ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
			 errmsg("halvet: cannot write template \"%s\": this session has no table for it",
					entry->tmp_name),
			 why == NoTable::ReadOnly ?
			 errdetail("A session table cannot be created in a read-only transaction.") :
			 why == NoTable::Parallel ?
			 errdetail("A session table cannot be created during a parallel operation.") :
			 why == NoTable::Nested ?
			 errdetail("The statement runs inside the module's own work on a session table (an event trigger or a function that work calls), where no other session table can be made or checked.") :
			 errdetail("Creating the session table failed."),
			 errhint("The template's own table is shared by all sessions and is never written while halvet is on.")));
}

/* The false qualifier that marks a reference made to read nothing. */
bool
is_empty_marker(Node *node)
{
	return node != nullptr && IsA(node, Const) &&
		((Const *) node)->consttype == BOOLOID &&
		!((Const *) node)->constisnull &&
		!DatumGetBool(((Const *) node)->constvalue);
}

/*
 * Find the join-tree reference to a range-table entry and put it under a
 * FromExpr of its own whose qualifier is false, so that the planner reads
 * nothing from it, also on the nullable side of an outer join.  Returns
 * false when the reference is not in this part of the join tree.
 */
bool
read_nothing_from(Node **slot, int rtindex)
{
	Node	   *node = *slot;

	if (node == nullptr)
		return false;
	if (IsA(node, RangeTblRef))
	{
		if (((RangeTblRef *) node)->rtindex != rtindex)
			return false;
		*slot = (Node *) makeFromExpr(list_make1(node),
									  (Node *) makeBoolConst(false, false));
		return true;
	}
	if (IsA(node, FromExpr))
	{
		FromExpr   *from = (FromExpr *) node;
		ListCell   *cell;

		/* Marked already, by the pass after parse analysis. */
		if (list_length(from->fromlist) == 1 && is_empty_marker(from->quals) &&
			IsA(linitial(from->fromlist), RangeTblRef) &&
			linitial_node(RangeTblRef, from->fromlist)->rtindex == rtindex)
			return true;
		foreach(cell, from->fromlist)
		{
			if (read_nothing_from((Node **) &lfirst(cell), rtindex))
				return true;
		}
		return false;
	}
	if (IsA(node, JoinExpr))
	{
		JoinExpr   *join = (JoinExpr *) node;

		return read_nothing_from(&join->larg, rtindex) ||
			read_nothing_from(&join->rarg, rtindex);
	}
	return false;
}

/*
 * The entry has no session table and none can be had now.  The template's
 * own table is shared by all sessions, so the statement must not reach it:
 * a write fails, and a read sees what the session has, which is nothing.
 * A read that is not in the join tree cannot be emptied and fails too.
 */
void
no_session_table(Query *query, int rtindex, const TemplateCacheEntry *entry, NoTable why)
{
	if (rtindex == query->resultRelation ||
		(query->onConflict && query->onConflict->exclRelIndex == rtindex))
		no_table_for_write(entry, why);
	if (!read_nothing_from((Node **) &query->jointree, rtindex))
		no_table_for_write(entry, why);
	note_plan_reads_nothing();
}

/*
 * The statement keeps an entry for each template it was rerouted from, as
 * the planner keeps the entries of expanded views: unreferenced, but locked in the mode the statement asked
 * for, and listed among the relations its plan depends on.  A cached plan
 * is then made again when one of them changes or is dropped, and a write
 * holds its template's lock to the end of the transaction, as it would if
 * it wrote the template, so that DDL on the template waits for it.  The
 * entry has no permission entry and is checked by no one, and it carries a
 * materialized view's relkind: the rewriter skips such an entry at once,
 * where it would walk the whole statement to find that an ordinary table's
 * entry is unreferenced, and no template is ever a materialized view.
 */
bool
is_dependency_entry(const Query *query, int rtindex, const RangeTblEntry *rte)
{
	return rte->relkind == dependency_relkind && rte->perminfoindex == 0 &&
		!(query->onConflict && query->onConflict->exclRelIndex == rtindex);
}

void
add_dependency(Query *query, Oid relid, const char *name, LOCKMODE mode)
{
	RangeTblEntry *rte;
	int			rtindex = 0;

	foreach_node(RangeTblEntry, other, query->rtable)
	{
		rtindex++;
		if (other->rtekind == RTE_RELATION && other->relid == relid &&
			other->rellockmode >= mode && is_dependency_entry(query, rtindex, other))
			return;
	}
	rte = makeNode(RangeTblEntry);
	rte->rtekind = RTE_RELATION;
	rte->relid = relid;
	rte->relkind = dependency_relkind;
	rte->rellockmode = mode;
	rte->eref = makeAlias(name, NIL);
	query->rtable = lappend(query->rtable, rte);
}

/*
 * Does the statement read the table's rows (and so want its statistics)?
 * A target that is only written, INSERT's, does not.
 */
bool
reads_rows(const Query *query, int rtindex, const RangeTblEntry *rte)
{
	if (rtindex != query->resultRelation)
		return true;
	return rte->perminfoindex != 0 &&
		(getRTEPermissionInfo(query->rteperminfos, (RangeTblEntry *) rte)->requiredPerms &
		 ACL_SELECT) != 0;
}

/*
 * Make sure the entry has a usable temp table, then move the range-table
 * entry, its lock and its permission entry over to it.
 */
void
reroute_entry(Query *query, int rtindex, TemplateCacheEntry *entry)
{
	RangeTblEntry *rte = rt_fetch(rtindex, query->rtable);
	Oid			template_relid = rte->relid;

	NoTable		why = NoTable::CreateFailed;

	if (!ensure_temp(entry, true, &why))
	{
		no_session_table(query, rtindex, entry, why);
		return;
	}
	if (entry->temp_relid == template_relid)
		return;

	if (rte->rellockmode != NoLock)
		LockRelationOid(entry->temp_relid, rte->rellockmode);
	add_dependency(query, entry->template_relid, entry->tmp_name,
				   rte->rellockmode == NoLock ? AccessShareLock : rte->rellockmode);
	if (rte->perminfoindex != 0)
		getRTEPermissionInfo(query->rteperminfos, rte)->relid = entry->temp_relid;
	rte->relid = entry->temp_relid;
	if (reads_rows(query, rtindex, rte))
		note_session_table_read(entry->temp_relid);
	if (rte->relkind != RELKIND_COMPOSITE_TYPE)
		rte->relkind = RELKIND_RELATION;
	if (rtindex == query->resultRelation && query->onConflict &&
		query->onConflict->constraint != InvalidOid)
		query->onConflict->constraint =
			map_arbiter_constraint(query->onConflict->constraint,
								   entry->temp_relid, entry->attmap);

	if (entry->attmap != nullptr)
		renumber_entry(query, rtindex, entry->temp_relid, entry->attmap,
					   entry->tmp_name);
}

}								/* namespace */

/*
 * The session table of a template for a utility command, adopted or, when
 * create is set and the server allows it, created.  InvalidOid when the
 * session has none.
 */
Oid
halvet_session_table(TemplateCacheEntry *entry, bool create)
{
	NoTable		why = NoTable::CreateFailed;

	return ensure_temp(entry, create, &why) ? entry->temp_relid : InvalidOid;
}

/* A utility command would write a template that has no session table. */
void
halvet_refuse_write(const TemplateCacheEntry *entry)
{
	NoTable		why = NoTable::CreateFailed;

	if (nested_in_work())
		why = NoTable::Nested;
	else
		(void) creation_refused(&why);
	no_table_for_write(entry, why);
}

/*
 * The dependency entries at the end of the statement's own range table,
 * set aside before it is planned: unreferenced, they only make the planner
 * believe the statement may join (it then reads the session table's foreign
 * keys, which the relation cache builds anew after each emptying of an ON
 * COMMIT DELETE ROWS table).  keep_dependencies gives the plan what the
 * planner would have made of them.
 */
int
set_dependencies_aside(Query *query, RangeTblEntry **aside, int room)
{
	int			length = list_length(query->rtable);
	int			keep = length;

	/* Nearly every statement: the last entry is none. */
	if (length == 0 || llast_node(RangeTblEntry, query->rtable)->relkind != dependency_relkind)
		return 0;
	while (keep > 0 && length - keep < room)
	{
		RangeTblEntry *rte = rt_fetch(keep, query->rtable);

		if (rte->rtekind != RTE_RELATION || !is_dependency_entry(query, keep, rte) ||
			keep == query->resultRelation || keep == query->mergeTargetRelation)
			break;
		aside[length - keep] = rte;
		keep--;
	}
	if (keep < length)
		query->rtable = list_truncate(query->rtable, keep);
	return length - keep;
}

/*
 * As setrefs.c does with every relation entry: the plan locks the template
 * when it runs again from the plan cache, and depends on it.
 */
void
keep_dependencies(PlannedStmt *plan, RangeTblEntry **aside, int count)
{
	for (int i = count - 1; i >= 0; i--)
	{
		plan->rtable = lappend(plan->rtable, aside[i]);
		plan->unprunableRelids = bms_add_member(plan->unprunableRelids,
												list_length(plan->rtable));
		plan->relationOids = lappend_oid(plan->relationOids, aside[i]->relid);
	}
}

/* Run the rerouting walk over a statement's Query and all Queries in it. */
void
halvet_reroute_query(Query *query, Pass pass)
{
	(void) halvet_query_walker((Node *) query, &pass);
}

/*
 * The context is the Pass.  A Query nests others in its range table, its
 * WITH list and, through sublinks, its expressions.  The parser and the
 * rewriter mark a Query that has sublinks (the planner relies on the mark
 * too); without them its expressions hold no Query, and are not walked.
 */
bool
halvet_query_walker(Node *node, void *context)
{
	if (node == nullptr)
		return false;
	if (IsA(node, Query))
	{
		Query	   *query = (Query *) node;

		halvet_reroute_rtable(query, *(Pass *) context);
		if (query->hasSubLinks)
			return query_tree_walker(query, halvet_query_walker, context, 0);
		foreach_node(CommonTableExpr, cte, query->cteList)
		{
			if (halvet_query_walker(cte->ctequery, context))
				return true;
		}
		foreach_node(RangeTblEntry, rte, query->rtable)
		{
			if (rte->rtekind == RTE_SUBQUERY &&
				halvet_query_walker((Node *) rte->subquery, context))
				return true;
		}
		return false;
	}
	return expression_tree_walker(node, halvet_query_walker, context);
}

/*
 * Point every entry of this Query's own range table that names a template at
 * the session's temp table.  Nested Queries are the walker's business.
 *
 * The target of a statement on a template with rules stays on the template
 * until the rewriter has applied those rules (DO INSTEAD NOTHING, DO ALSO
 * ...), which it finds on the template only; planning then reroutes what
 * the rules left, and the queries they added.
 */
void
halvet_reroute_rtable(Query *query, Pass pass)
{
	if (query == nullptr || query->rtable == NIL || !cache_exists())
		return;

	/* By index: renumbering may replace the range table list. */
	for (int rtindex = 1; rtindex <= list_length(query->rtable); rtindex++)
	{
		RangeTblEntry *rte = rt_fetch(rtindex, query->rtable);
		TemplateCacheEntry *entry;

		if (rte->rtekind != RTE_RELATION || rte->relid == InvalidOid ||
			is_dependency_entry(query, rtindex, rte))
			continue;
		entry = template_entry(rte->relid);
		if (entry == nullptr)
			continue;
		if (pass != Pass::AtPlanning && rtindex == query->resultRelation &&
			relation_has_rules(rte->relid))
			continue;
		reroute_entry(query, rtindex, entry);
	}
}

}								/* namespace halvet */
