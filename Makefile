# halvet: global temporary tables for PostgreSQL 18, built with PGXS.
#
#   make PG_CONFIG=/path/to/pg_config
#   make install PG_CONFIG=...
#   make installcheck PG_CONFIG=...      the regress suite on your running
#                                        server (PGHOST, PGPORT, PGUSER)
#   make installcheck PG_CONFIG=... HALVET_TEMP_INSTANCE=1
#                                        every suite on throwaway servers of
#                                        its own (what scripts/test.sh runs)

MODULE_big = halvet
# The module's files by floor, lowest first, in the order of OBJS: each file
# includes headers of the files before it only (of a lower floor, or of its
# own floor listed before it).
#   settings shared_hash              server headers, settings, shared flags;
#                                     hash tables in shared memory
#   activity tablespace               what operators see of each backend;
#                                     the tablespace function's call
#   temp_table table_directory kept   session tables; the server-wide
#                                     directory of them; the tables firms
#                                     keep between temporary visits
#   commit_repair horizon             DELETE ROWS tables mended after a failed
#                                     COMMIT; session tables' freeze horizon
#   follow template_ddl renumber      what tables follow; DDL on templates;
#                                     pure tree work
#   cache carried_over two_phase      template cache; triggers and keys; the
#                                     hint of a refused PREPARE TRANSACTION
#   registry                          reading the registries
#   keys privileges plans             checks and plan guards; the session
#     statistics                      tables' private statistics
#   reroute matview                   rerouting; refusing matviews
#   firm_switch                       switching firms
#   prepare                           the cache made ready for a statement
#   firm_change global_ddl            when a changed halvet.schema switches;
#     extension_life                  CREATE GLOBAL TEMPORARY TABLE; what
#                                     DROP EXTENSION takes
#   utility                           the utility-command hook
#   halvet kit monitor guard          entry (hooks); SQL-callable functions
#
# halvet_events is a library of its own, outside the floors: the event
# triggers' first look at a command, which must not load the module.
OBJS = halvet/settings.o halvet/shared_hash.o halvet/activity.o \
	halvet/tablespace.o \
	halvet/temp_table.o halvet/table_directory.o halvet/kept.o \
	halvet/commit_repair.o halvet/horizon.o \
	halvet/follow.o halvet/template_ddl.o halvet/renumber.o halvet/cache.o \
	halvet/carried_over.o halvet/two_phase.o halvet/registry.o halvet/keys.o halvet/privileges.o \
	halvet/plans.o halvet/statistics.o halvet/reroute.o halvet/matview.o halvet/firm_switch.o \
	halvet/prepare.o halvet/firm_change.o halvet/global_ddl.o halvet/extension_life.o halvet/utility.o halvet/halvet.o halvet/kit.o \
	halvet/monitor.o halvet/guard.o
PGFILEDESC = "halvet - global temporary tables"
MODULES = halvet/halvet_events

# CREATE EXTENSION halvet: the control file and the scripts live in
# extension/ and are installed into the server's extension directory.
MODULEDIR = extension
DATA = extension/halvet.control $(sort $(wildcard extension/halvet--*.sql))

REGRESS = $(patsubst tests/regress/sql/%.sql,%,$(sort $(wildcard tests/regress/sql/*.sql)))
REGRESS_OPTS = --inputdir=tests/regress --outputdir=tests/regress
ISOLATION = $(sort $(basename $(notdir $(wildcard tests/isolation/specs/*))))
ISOLATION_OPTS = --inputdir=tests/isolation --outputdir=tests/isolation
TAP_TESTS = 1
PROVE_TESTS = tests/tap/t/*.pl

ifeq ($(HALVET_TEMP_INSTANCE),1)
# Throwaway servers configured by tests/halvet.conf, one per suite.
REGRESS_OPTS += --temp-instance=tests/regress/tmp_check --temp-config=tests/halvet.conf
ISOLATION_OPTS += --temp-instance=tests/isolation/tmp_check --temp-config=tests/halvet.conf
else
# The user's running server, found by libpq's PGHOST/PGPORT/PGUSER: only the
# regress suite, with the module loaded into its sessions as
# tests/halvet.conf would (session_preload_libraries may be set at
# connection start by a superuser).
ISOLATION =
TAP_TESTS =
export PGOPTIONS := $(PGOPTIONS) -c session_preload_libraries=halvet -c lc_messages=C
endif
EXTRA_CLEAN = tests/regress/results tests/regress/regression.* tests/regress/tmp_check \
	tests/isolation/output_iso tests/isolation/results tests/isolation/regression.* \
	tests/isolation/tmp_check tmp_check tests/tap/tmp_check

# The server headers compile as C++ only in a GNU dialect (typeof, designated
# initialisers).  A server error is a longjmp, so C++ exceptions stay off.
PG_CXXFLAGS += -std=gnu++17 -fno-exceptions -fno-rtti -Wall -Wextra
ifeq ($(HALVET_WERROR),1)
PG_CXXFLAGS += -Werror
endif

PG_CONFIG ?= pg_config
# "PostgreSQL 18.1", "PostgreSQL 18beta2", "PostgreSQL 18rc1", "PostgreSQL 18devel"
PG_VERSION_TEXT := $(shell $(PG_CONFIG) --version)
PG_MAJOR := $(firstword $(subst ., ,$(subst beta, ,$(subst rc, ,$(subst devel, ,$(word 2,$(PG_VERSION_TEXT)))))))
ifneq ($(PG_MAJOR),18)
$(error halvet needs PostgreSQL 18, but $(PG_CONFIG) reports "$(PG_VERSION_TEXT)")
endif

# No JIT bitcode for C++ sources.  PGXS decides on the bitcode rules while it
# is read, so the switch must be set before the include; override keeps the
# server's Makefile.global from setting it back.
override with_llvm = no

# The server's headers are system headers to us: their inline functions
# leave parameters unused in builds without assertions, which -Wextra would
# report (and -Werror refuse) in code that is not ours.
PG_CPPFLAGS += -isystem $(shell $(PG_CONFIG) --includedir-server)

PGXS := $(shell $(PG_CONFIG) --pgxs)
include $(PGXS)

# PGXS links with the C compiler; link C++ objects with the C++ runtime.
SHLIB_LINK += -lstdc++

