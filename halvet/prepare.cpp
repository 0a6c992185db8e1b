/*
 * prepare.cpp
 *		Bringing the template cache up to date for each statement: the first
 *		load of the shared and the firm registry, the check of registrations
 *		an invalidation put in doubt, and the switch to another firm when
 *		halvet.schema changed.
 */
#include "prepare.h"

#include "cache.h"
#include "firm_switch.h"
#include "registry.h"

extern "C"
{
#include "executor/spi.h"
}

namespace halvet
{

namespace
{

/* The shared registry has been read: the first load is done. */
bool		templates_loaded = false;

/* Read the shared registry, and the firm's, on first use. */
void
first_load()
{
	const char *firm = nullptr;
	bool		connected = false;

	if (halvet_schema != nullptr && halvet_schema[0] != '\0' &&
		strcmp(halvet_schema, shared_schema) != 0)
		firm = halvet_schema;

	/*
	 * Without a registry to read (a database without templates asks at
	 * every statement until one appears) no SQL runs at all.
	 */
	if (registry_needs_sql(shared_schema) || registry_needs_sql(firm))
	{
		/* SPI_connect raises rather than fail in PostgreSQL 18; kept for the message. */
		if (SPI_connect() != SPI_OK_CONNECT)
		{
			elog(DEBUG1, "halvet: SPI_connect failed during init, will retry");
			return;
		}
		connected = true;
	}
	if (halvet_load_schema(shared_schema, true))
		templates_loaded = true;
	if (firm != nullptr)
	{
		/* Read again at every statement while the shared registry is missing. */
		bool		new_firm = strcmp(loaded_firm(), firm) != 0;

		halvet_load_schema(firm, false);
		set_loaded_firm(firm);
		if (new_firm)
			warn_if_no_registry(firm);
	}
	if (connected)
		SPI_finish();
}

}								/* namespace */

/*
 * Bring the cache up to date for the statement at hand.  Once the shared
 * registry has been read and the firm is unchanged this runs no SQL.
 */
void
halvet_prepare(Query *statement)
{
	/*
	 * User code inside the module's own work meets the cache as it stands:
	 * loading or switching again under a load or switch that is under way
	 * would undo it.
	 */
	if (nested_in_work() && cache_exists())
		return;
	cache_create();
	if (!templates_loaded)
		first_load();
	else
		verify_registrations();

	/* The firm changed since its templates were loaded: switch. */
	if (halvet_schema != nullptr && halvet_schema[0] != '\0' &&
		strcmp(loaded_firm(), halvet_schema) != 0)
		halvet_switch_schema(statement);
}

}								/* namespace halvet */
