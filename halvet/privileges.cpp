/*
 * privileges.cpp
 *		Privileges and row security of templates, applied to the session's
 *		tables at every execution.
 *
 * A session table is granted to PUBLIC when it is made (temp_table.cpp), so
 * that every role the session takes (SET ROLE, a security-definer function,
 * a view's owner) passes the server's own check on it and reaches the same
 * rows.  That grant opens nothing to other sessions: the table lives in this
 * session's temporary schema, which no other session can read.  The check
 * that counts is made here, from the executor's permission hook: each
 * permission entry on a linked session table is checked again, as an entry
 * on its template, by the server's own ExecCheckPermissions, for the same
 * role and the same columns.  A denial is therefore the server's own
 * "permission denied for table <template>", and cached plans run by another
 * role are checked for that role.
 */
#include "privileges.h"

#include "cache.h"
#include "temp_table.h"

extern "C"
{
#include "access/sysattr.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/acl.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/rls.h"
#include "utils/syscache.h"
}

namespace halvet
{

namespace
{

/* True while the server checks a template entry made here. */
bool		in_template_check = false;

/*
 * Templates on which a role was found to hold, on the table itself, every
 * privilege a statement asked for: such a check passes whatever the columns,
 * and a statement that asks for no more passes it again without the
 * server's check.  Only a template without row security is noted.  What
 * the answer rests on (the template's ACL, owner, row security and
 * existence; a role's attributes and memberships) changes only with an
 * invalidation of the template or of roles, which empties the slots.
 */
constexpr int granted_slots = 16;

struct GrantedSlot
{
	Oid			template_relid;
	Oid			roleid;
	AclMode		granted;
};

GrantedSlot granted_memo[granted_slots];

GrantedSlot *
granted_slot(Oid template_relid, Oid roleid)
{
	return &granted_memo[(template_relid ^ (roleid * 31)) % granted_slots];
}

bool
known_granted(Oid template_relid, Oid roleid, AclMode required)
{
	const GrantedSlot *slot = granted_slot(template_relid, roleid);

	return template_relid != InvalidOid && slot->template_relid == template_relid &&
		slot->roleid == roleid && (required & ~slot->granted) == 0;
}

/* After the server's check passed: note it when the table's own ACL sufficed. */
void
note_granted(Oid template_relid, Oid roleid, AclMode required)
{
	GrantedSlot *slot = granted_slot(template_relid, roleid);

	if (pg_class_aclmask(template_relid, roleid, required, ACLMASK_ALL) != required)
		return;
	if (slot->template_relid != template_relid || slot->roleid != roleid)
	{
		slot->template_relid = template_relid;
		slot->roleid = roleid;
		slot->granted = 0;
	}
	slot->granted |= required;
}

/* A template's invalidation takes its grants; a reset takes them all. */
void
forget_granted_relation(Datum, Oid relid)
{
	if (relid == InvalidOid)
	{
		memset(granted_memo, 0, sizeof(granted_memo));
		return;
	}
	for (int i = 0; i < granted_slots; i++)
	{
		if (granted_memo[i].template_relid == relid)
			granted_memo[i].template_relid = InvalidOid;
	}
}

void
forget_granted_roles(Datum, int, uint32)
{
	memset(granted_memo, 0, sizeof(granted_memo));
}

/* A column set by the temp table's numbering, carried back to the template's. */
Bitmapset *
template_colset(const Bitmapset *cols, const AttrMap *map)
{
	Bitmapset  *result = nullptr;
	int			member = -1;

	if (map == nullptr)
		return bms_copy(cols);
	while ((member = bms_next_member(cols, member)) >= 0)
	{
		int			attno = member + FirstLowInvalidHeapAttributeNumber;

		if (attno > 0)
		{
			for (int i = 0; i < map->maplen; i++)
			{
				if (map->attnums[i] == attno)
				{
					attno = i + 1;
					break;
				}
			}
		}
		result = bms_add_member(result, attno - FirstLowInvalidHeapAttributeNumber);
	}
	return result;
}

/* The same permission entry, on the template. */
RTEPermissionInfo *
template_perminfo(const RTEPermissionInfo *perminfo, Oid template_relid,
				  const AttrMap *attmap)
{
	RTEPermissionInfo *copy = makeNode(RTEPermissionInfo);

	copy->relid = template_relid;
	copy->inh = perminfo->inh;
	copy->requiredPerms = perminfo->requiredPerms;
	copy->checkAsUser = perminfo->checkAsUser;
	copy->selectedCols = template_colset(perminfo->selectedCols, attmap);
	copy->insertedCols = template_colset(perminfo->insertedCols, attmap);
	copy->updatedCols = template_colset(perminfo->updatedCols, attmap);
	return copy;
}

/*
 * The server's referential-integrity checks run as the owner of the table
 * they read, outside row security; the server would pass them on any table
 * of that owner, and so do we.
 */
bool
is_referential_check(Oid relid)
{
	return InNoForceRLSOperation() && relation_owner(relid) == GetUserId();
}

/*
 * Row-level security of a template is not carried to its session tables:
 * a role the template's policies would apply to is refused, rather than
 * shown rows the policies would hide.
 */
bool
refuse_row_security(const RTEPermissionInfo *tmplinfo, bool ereport_on_violation)
{
	if (check_enable_rls(tmplinfo->relid, tmplinfo->checkAsUser, true) != RLS_ENABLED)
		return false;
	if (!ereport_on_violation)
		return true;
	ereport(ERROR,
			(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
			 errmsg("halvet: template \"%s\" has row-level security, which its session tables do not apply",
					get_rel_name(tmplinfo->relid)),
			 errdetail("The template's policies would apply to role \"%s\".",
					   GetUserNameFromId(OidIsValid(tmplinfo->checkAsUser) ?
										 tmplinfo->checkAsUser : GetUserId(), false)),
			 errhint("Disable row-level security on the template, or use it as a role that bypasses it.")));
}

/*
 * The templates whose rows a session table holds: those linked to it, and
 * the one the module made it for, even when no longer linked (it left the
 * registry, say).  With each, when asked, its column map (nullptr: the
 * same numbering).
 */
List *
session_table_templates(Oid relid, List **attmaps)
{
	List	   *templates = NIL;
	Oid			made_for = made_for_template(relid);

	for (TemplateCacheEntry *entry = first_linked_to(relid); entry != nullptr;
		 entry = entry->next_sharing)
	{
		templates = lappend_oid(templates, entry->template_relid);
		if (attmaps != nullptr)
			*attmaps = lappend(*attmaps, entry->attmap);
	}
	if (made_for != InvalidOid && !list_member_oid(templates, made_for))
	{
		templates = lappend_oid(templates, made_for);
		if (attmaps != nullptr)
			*attmaps = lappend(*attmaps, nullptr);
	}
	return templates;
}

/*
 * Does the template still exist, and is row security enabled on it?  One
 * catalogue look-up answers both; without row security on the template
 * no policy of it can apply.
 */
bool
template_exists(Oid relid, bool *row_security)
{
	FormData_pg_class form;

	if (!relation_class(relid, &form))
		return false;
	*row_security = form.relrowsecurity;
	return true;
}

bool
templates_exist(const List *templates)
{
	foreach_oid(relid, templates)
	{
		if (relation_exists(relid))
			return true;
	}
	return false;
}

/* Let the server check one template entry, the way it checks any entry. */
bool
check_template_entry(RTEPermissionInfo *tmplinfo, bool ereport_on_violation)
{
	RangeTblEntry *rte = makeNode(RangeTblEntry);
	volatile bool ok = false;

	rte->rtekind = RTE_RELATION;
	rte->relid = tmplinfo->relid;
	rte->relkind = RELKIND_RELATION;
	rte->perminfoindex = 1;

	in_template_check = true;
	PG_TRY();
	{
		ok = ExecCheckPermissions(list_make1(rte), list_make1(tmplinfo),
								  ereport_on_violation);
	}
	PG_FINALLY();
	{
		in_template_check = false;
	}
	PG_END_TRY();
	return ok;
}

}								/* namespace */

/* The check of a template entry made here passes the hook untouched. */
bool
checking_template_perms()
{
	return in_template_check;
}

/*
 * Check every permission entry on a session table against each template
 * linked to it, and the template the module made it for.  True
 * when all pass; a failure raises the server's error, or returns false when
 * the caller asked for no error.
 */
bool
check_session_table_perms(List *rtable, List *perminfos, bool ereport_on_violation)
{
	List	   *checks = NIL;
	List	   *secured = NIL;
	ListCell   *check;
	ListCell   *has_policies;

	(void) rtable;
	foreach_node(RTEPermissionInfo, perminfo, perminfos)
	{
		List	   *templates = NIL;
		List	   *attmaps = NIL;
		ListCell   *map;
		bool		any_left = false;
		Oid			roleid;

		if (relation_persistence(perminfo->relid) != RELPERSISTENCE_TEMP ||
			is_referential_check(perminfo->relid))
			continue;
		roleid = OidIsValid(perminfo->checkAsUser) ? perminfo->checkAsUser : GetUserId();
		templates = session_table_templates(perminfo->relid, &attmaps);
		map = list_head(attmaps);
		foreach_oid(template_relid, templates)
		{
			bool		row_security;

			if (known_granted(template_relid, roleid, perminfo->requiredPerms))
				any_left = true;
			else if (template_exists(template_relid, &row_security))
			{
				checks = lappend(checks, template_perminfo(perminfo, template_relid,
														   (const AttrMap *) lfirst(map)));
				secured = lappend_int(secured, row_security);
				any_left = true;
			}
			map = lnext(attmaps, map);
		}

		/*
		 * Once every template of the table is gone, only its owner, who
		 * made it, reaches the rows.
		 */
		if (templates != NIL && !any_left &&
			!has_privs_of_role(OidIsValid(perminfo->checkAsUser) ?
							   perminfo->checkAsUser : GetUserId(),
							   relation_owner(perminfo->relid)))
		{
			if (!ereport_on_violation)
				return false;
			aclcheck_error(ACLCHECK_NO_PRIV, OBJECT_TABLE, get_rel_name(perminfo->relid));
		}
	}

	forboth(check, checks, has_policies, secured)
	{
		RTEPermissionInfo *tmplinfo = lfirst_node(RTEPermissionInfo, check);

		if (!check_template_entry(tmplinfo, ereport_on_violation) ||
			(lfirst_int(has_policies) && refuse_row_security(tmplinfo, ereport_on_violation)))
			return false;
		if (!lfirst_int(has_policies))
			note_granted(tmplinfo->relid,
						 OidIsValid(tmplinfo->checkAsUser) ? tmplinfo->checkAsUser : GetUserId(),
						 tmplinfo->requiredPerms);
	}
	return true;
}

/*
 * The noted grants are forgotten with the template's invalidation (a GRANT,
 * REVOKE, owner change, row security or DROP sends one) and with any change
 * to roles or memberships.
 */
void
install_privilege_memo()
{
	CacheRegisterRelcacheCallback(forget_granted_relation, (Datum) 0);
	CacheRegisterSyscacheCallback(AUTHOID, forget_granted_roles, (Datum) 0);
	CacheRegisterSyscacheCallback(AUTHMEMMEMROLE, forget_granted_roles, (Datum) 0);
	/* The database's owner is the member of pg_database_owner. */
	CacheRegisterSyscacheCallback(DATABASEOID, forget_granted_roles, (Datum) 0);
}

/*
 * TRUNCATE and LOCK TABLE of a session table, under the template's name or
 * its own, need on its templates what they need on the template itself:
 * TRUNCATE, and for LOCK one of the privileges the server accepts for the
 * mode.  The statement's names are those the server is about to act on.
 */
void
check_session_table_command(const List *relations, AclMode needed_any)
{
	foreach_node(RangeVar, rv, relations)
	{
		Oid			relid = RangeVarGetRelid(rv, NoLock, true);
		List	   *templates;

		if (relid == InvalidOid || relation_persistence(relid) != RELPERSISTENCE_TEMP)
			continue;
		templates = session_table_templates(relid, nullptr);
		if (templates != NIL && !templates_exist(templates) &&
			!has_privs_of_role(GetUserId(), relation_owner(relid)))
			aclcheck_error(ACLCHECK_NO_PRIV, OBJECT_TABLE, get_rel_name(relid));
		foreach_oid(template_relid, templates)
		{
			if (relation_exists(template_relid) &&
				pg_class_aclcheck(template_relid, GetUserId(), needed_any) != ACLCHECK_OK)
				aclcheck_error(ACLCHECK_NO_PRIV, OBJECT_TABLE, get_rel_name(template_relid));
		}
	}
}

/* The privileges of which LOCK TABLE needs one, as the server has them. */
AclMode
lock_privileges(LOCKMODE mode)
{
	AclMode		mask = ACL_MAINTAIN | ACL_UPDATE | ACL_DELETE | ACL_TRUNCATE;

	if (mode <= AccessShareLock)
		mask |= ACL_SELECT;
	if (mode <= RowExclusiveLock)
		mask |= ACL_INSERT;
	return mask;
}

}								/* namespace halvet */
