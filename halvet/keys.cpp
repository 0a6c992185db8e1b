/*
 * keys.cpp
 *		Foreign keys that involve templates, checked when CREATE TABLE or
 *		ALTER TABLE defines them.
 *
 * A session works on its own copy of each template, so a key makes sense
 * only between templates, where the session's tables carry it over
 * (carried_over.cpp).  A key from any other table to a template would point
 * at rows no other session can see, and a key from a template to any other
 * table cannot be carried, since a temporary table can reference only
 * temporary tables: both are refused here, for the same reason the server
 * refuses a permanent table referencing a temporary one.  A table is a
 * template when the registry of its schema lists it; for a table not yet
 * made, a registry row naming it counts.
 */
#include "keys.h"

#include "registry.h"

extern "C"
{
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "utils/lsyscache.h"
}

namespace halvet
{

namespace
{

/* The referencing side of the keys of one statement. */
struct Referencing
{
	const char *name;
	Oid			namespace_oid;
	bool		is_template;
	bool		preserve;
};

/* The template CREATE GLOBAL TEMPORARY TABLE is making, if any. */
struct InMaking
{
	bool		active;
	Oid			namespace_oid;
	char		name[NAMEDATALEN];
	bool		preserve;
};

InMaking	in_making;

/* Is the referencing table a template: listed, or being made as one? */
bool
referencing_template(Referencing *from)
{
	from->preserve = true;
	if (registry_lists(from->namespace_oid, from->name, &from->preserve))
		return true;
	if (!in_making.active || in_making.namespace_oid != from->namespace_oid ||
		strcmp(in_making.name, from->name) != 0)
		return false;
	from->preserve = in_making.preserve;
	return true;
}

void
check_key(const Referencing *from, const Constraint *con)
{
	Oid			referenced;
	const char *refname;
	bool		ref_template;
	bool		ref_preserve = true;

	if (con->pktable == nullptr)
		return;
	referenced = RangeVarGetRelid(con->pktable, NoLock, true);
	if (referenced == InvalidOid)
		return;					/* the server reports it */
	refname = get_rel_name(referenced);
	ref_template = registry_lists(get_rel_namespace(referenced), refname, &ref_preserve);

	if (ref_template && !from->is_template)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_TABLE_DEFINITION),
				 errmsg("halvet: constraints on table \"%s\" may not reference template \"%s\"",
						from->name, refname),
				 errdetail("Each session sees only its own rows of a template, so the key would refer to rows that other sessions cannot see."),
				 errhint("To make \"%s\" a template too, list it in halvet_tables of its schema before defining the key.",
						 from->name)));
	if (from->is_template && !ref_template)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_TABLE_DEFINITION),
				 errmsg("halvet: constraints on template \"%s\" may reference only templates",
						from->name),
				 errdetail("\"%s\" is not a template, and a session's temporary table can reference only temporary tables.",
						   refname),
				 errhint("List \"%s\" in halvet_tables of its schema before defining the key.",
						 refname)));
	/*
	 * A firm's templates leave the session at a switch, and with them their
	 * tables; a key to one from the shared schema or from another firm
	 * would lose its table.
	 */
	if (from->is_template && ref_template &&
		get_rel_namespace(referenced) != from->namespace_oid &&
		shared_schema_index(get_namespace_name(get_rel_namespace(referenced))) < 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_TABLE_DEFINITION),
				 errmsg("halvet: template \"%s\" may reference only templates of its own schema or of %s",
						from->name, shared_schema),
				 errdetail("\"%s\" is a template of schema \"%s\", whose templates come and go with halvet.schema.",
						   refname, get_namespace_name(get_rel_namespace(referenced)))));
	if (from->is_template && from->preserve && !ref_preserve)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_TABLE_DEFINITION),
				 errmsg("halvet: template \"%s\" keeps its rows at commit but references template \"%s\", which deletes them",
						from->name, refname),
				 errdetail("A session table emptied at commit cannot be referenced by one that keeps its rows."),
				 errhint("Give both templates the same on_commit in halvet_tables.")));
}

bool
is_foreign_key(const Node *node)
{
	return node != nullptr && IsA(node, Constraint) &&
		((const Constraint *) node)->contype == CONSTR_FOREIGN;
}

/* The foreign keys a column definition carries. */
List *
column_keys(const ColumnDef *column, List *keys)
{
	foreach_node(Constraint, con, column->constraints)
	{
		if (is_foreign_key((Node *) con))
			keys = lappend(keys, con);
	}
	return keys;
}

void
check_keys(const Referencing *from, List *keys)
{
	foreach_node(Constraint, con, keys)
		check_key(from, con);
}

void
check_create(const CreateStmt *stmt)
{
	Referencing from;
	List	   *keys = NIL;

	/* The server lets temporary tables reference temporary tables only. */
	if (stmt->relation->relpersistence == RELPERSISTENCE_TEMP ||
		stmt->partbound != nullptr || stmt->inhRelations != NIL)
		return;
	foreach_ptr(Node, element, stmt->tableElts)
	{
		if (IsA(element, ColumnDef))
			keys = column_keys((ColumnDef *) element, keys);
		else if (is_foreign_key(element))
			keys = lappend(keys, element);
	}
	foreach_node(Constraint, con, stmt->constraints)
	{
		if (is_foreign_key((Node *) con))
			keys = lappend(keys, con);
	}
	/* Most tables have none: then nothing is looked up. */
	if (keys == NIL)
		return;

	from.name = stmt->relation->relname;
	from.namespace_oid = RangeVarGetCreationNamespace(stmt->relation);
	from.is_template = referencing_template(&from);
	check_keys(&from, keys);
}

void
check_alter(const AlterTableStmt *stmt)
{
	Referencing from;
	Oid			relid;
	List	   *keys = NIL;

	if (stmt->objtype != OBJECT_TABLE)
		return;
	foreach_node(AlterTableCmd, cmd, stmt->cmds)
	{
		if (cmd->subtype == AT_AddConstraint && is_foreign_key(cmd->def))
			keys = lappend(keys, cmd->def);
		else if (cmd->subtype == AT_AddColumn && cmd->def != nullptr &&
				 IsA(cmd->def, ColumnDef))
			keys = column_keys((ColumnDef *) cmd->def, keys);
	}
	if (keys == NIL)
		return;

	relid = RangeVarGetRelid(stmt->relation, NoLock, true);
	if (relid == InvalidOid || get_rel_persistence(relid) == RELPERSISTENCE_TEMP)
		return;
	from.name = get_rel_name(relid);
	from.namespace_oid = get_rel_namespace(relid);
	from.is_template = referencing_template(&from);
	check_keys(&from, keys);
}

}								/* namespace */

void
note_template_in_making(Oid namespace_oid, const char *name, bool preserve)
{
	in_making.active = true;
	in_making.namespace_oid = namespace_oid;
	strlcpy(in_making.name, name, NAMEDATALEN);
	in_making.preserve = preserve;
}

void
forget_template_in_making()
{
	in_making.active = false;
}

/*
 * Refuse a foreign key of a CREATE TABLE or ALTER TABLE statement that would
 * tie a template to a table that is not one.  Any other statement passes.
 */
void
check_key_definition(Node *parsetree)
{
	if (parsetree == nullptr)
		return;
	if (IsA(parsetree, CreateStmt))
		check_create((CreateStmt *) parsetree);
	else if (IsA(parsetree, AlterTableStmt))
		check_alter((AlterTableStmt *) parsetree);
}

}								/* namespace halvet */
