# halvet: global temporary tables for PostgreSQL 18, built with PGXS.
#
#   make PG_CONFIG=/path/to/pg_config
#   make install PG_CONFIG=...
#   make installcheck PG_CONFIG=...      (starts throwaway servers of its own)

MODULE_big = halvet
OBJS = halvet/halvet.o halvet/temp_table.o halvet/cache.o halvet/registry.o \
	halvet/renumber.o halvet/firm_switch.o halvet/reroute.o
PGFILEDESC = "halvet - global temporary tables"

REGRESS = $(patsubst tests/regress/sql/%.sql,%,$(sort $(wildcard tests/regress/sql/*.sql)))
REGRESS_OPTS = --inputdir=tests/regress --outputdir=tests/regress \
	--temp-instance=tests/regress/tmp_check --temp-config=tests/halvet.conf
ISOLATION = $(sort $(basename $(notdir $(wildcard tests/isolation/specs/*))))
ISOLATION_OPTS = --inputdir=tests/isolation --outputdir=tests/isolation \
	--temp-instance=tests/isolation/tmp_check --temp-config=tests/halvet.conf
TAP_TESTS = 1
PROVE_TESTS = tests/tap/t/*.pl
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
PG_VERSION_TEXT := $(shell $(PG_CONFIG) --version)
ifneq ($(word 1,$(subst ., ,$(word 2,$(PG_VERSION_TEXT)))),18)
$(error halvet needs PostgreSQL 18, but $(PG_CONFIG) reports "$(PG_VERSION_TEXT)")
endif
PGXS := $(shell $(PG_CONFIG) --pgxs)
include $(PGXS)

# PGXS links with the C compiler; link C++ objects with the C++ runtime.
SHLIB_LINK += -lstdc++

# No JIT bitcode for C++ sources.
override with_llvm = no
