/*
 * activity.h
 *		What operators see of every backend that uses the module: the firm
 *		each has loaded, and counters per database of what the module did
 *		(session tables made, adopted and dropped at firm switches,
 *		structure conflicts, refusals, registry reads).
 *
 * Kept in shared memory found by name, like the directory of session
 * tables, so the module needs no preloading.  Nothing here runs per
 * statement: counters move when a table is made or let go, a registry is
 * read, or the module refuses something.
 */
#ifndef HALVET_ACTIVITY_H
#define HALVET_ACTIVITY_H

#include "settings.h"

extern "C"
{
#include "datatype/timestamp.h"
}

namespace halvet
{

/* What the counters count; the order is the SQL functions' column order. */
enum class Event
{
	Creation,					/* a session table made from its template */
	Adoption,					/* a session table kept for the new firm at a switch */
	SwitchDrop,					/* a session table dropped at a switch */
	Conflict,					/* a session table refused: other columns than its template */
	Refusal,					/* a statement or switch the module refused */
	RegistryRead,				/* a registry read, or opened to be looked up by name */
	Count_
};

constexpr int event_kinds = static_cast<int>(Event::Count_);

/* One database's counters, as the monitoring function copies them out. */
struct DatabaseCounters
{
	Oid			database;		/* key */
	uint64		counts[event_kinds];
	TimestampTz since;			/* when the first of them was counted */
};

extern void count_event(Event event);

/*
 * The loaded firm changed: publish it, if this backend has published
 * anything yet (its first publication carries the firm).  No catalogue
 * access, and nothing made: also called while an abort is handled.
 */
extern void publish_firm(const char *firm);

/* Load another firm's name: stored for the settings, published for operators. */
extern void set_loaded_firm(const char *schema);

/* The firm the backend with this pid published; false if none. */
extern bool published_firm(int pid, char *firm);

/* Every database's counters, palloc'd; *count tells how many. */
extern DatabaseCounters *all_counters(int *count);

}								/* namespace halvet */

#endif							/* HALVET_ACTIVITY_H */
