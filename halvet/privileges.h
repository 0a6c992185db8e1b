/*
 * privileges.h
 *		The executor's permission check of session tables: a statement on a
 *		session table needs the privileges on its template that it would need
 *		on the template itself.
 */
#ifndef HALVET_PRIVILEGES_H
#define HALVET_PRIVILEGES_H

#include "settings.h"

extern "C"
{
#include "storage/lockdefs.h"
}

namespace halvet
{

extern bool check_session_table_perms(List *rtable, List *perminfos,
									  bool ereport_on_violation);
extern bool checking_template_perms();
extern void check_session_table_command(const List *relations, AclMode needed_any);
extern AclMode lock_privileges(LOCKMODE mode);
extern void install_privilege_memo();

}								/* namespace halvet */

#endif							/* HALVET_PRIVILEGES_H */
