-- After a registry write, the module asks the registries again which of the
-- templates it knows are still registered.  That check is the module's own:
-- it must work for a role that may not read the registry (here after SET
-- ROLE, the cache having been filled by a role that may), and forget an
-- unregistered template all the same.
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
CREATE UNLOGGED TABLE hvadmin.vr_keep (id int);
CREATE UNLOGGED TABLE hvadmin.vr_gone (id int);
INSERT INTO hvadmin.halvet_tables VALUES ('vr_keep', 'PRESERVE'), ('vr_gone', 'PRESERVE');
SET client_min_messages = warning;
DROP ROLE IF EXISTS regress_halvet_vr;
RESET client_min_messages;
CREATE ROLE regress_halvet_vr;
GRANT USAGE ON SCHEMA hvadmin TO regress_halvet_vr;
GRANT SELECT, INSERT ON hvadmin.vr_keep, hvadmin.vr_gone TO regress_halvet_vr;
REVOKE ALL ON hvadmin.halvet_tables FROM PUBLIC;

\c
-- Fill the cache and the session tables as the superuser.
INSERT INTO hvadmin.vr_keep VALUES (1);
INSERT INTO hvadmin.vr_gone VALUES (1);
-- Unregister one template by hand: the registry is read again in the next
-- transaction that uses its schema.
DELETE FROM hvadmin.halvet_tables WHERE tmp_name = 'vr_gone';

SET ROLE regress_halvet_vr;
-- Neither statement fails for want of SELECT on the registry.
SELECT 1 AS no_error;
SELECT count(*) AS keep_rows FROM hvadmin.vr_keep;
RESET ROLE;
-- vr_gone is no template any more: a write reaches the table itself.
INSERT INTO hvadmin.vr_gone VALUES (2);

SET halvet.enabled = off;
SELECT 'vr_keep' AS template, count(*) AS own_rows FROM hvadmin.vr_keep
UNION ALL
SELECT 'vr_gone', count(*) FROM hvadmin.vr_gone;
RESET halvet.enabled;

\c
DROP SCHEMA hvadmin CASCADE;
DROP OWNED BY regress_halvet_vr;
DROP ROLE regress_halvet_vr;
