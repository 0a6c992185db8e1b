-- Row-level security of a template is never bypassed: a role that the
-- template's policies would restrict is refused with a clear error, for
-- every statement on the session table, cached plans included; roles that
-- bypass the policies (the template's owner, BYPASSRLS) go on as before.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
SET client_min_messages = warning;
DROP ROLE IF EXISTS regress_hv_rls_owner;
DROP ROLE IF EXISTS regress_hv_rls_user;
RESET client_min_messages;
CREATE ROLE regress_hv_rls_owner;
CREATE ROLE regress_hv_rls_user;
GRANT USAGE ON SCHEMA hvadmin TO PUBLIC;
GRANT SELECT ON hvadmin.halvet_tables TO PUBLIC;
CREATE UNLOGGED TABLE hvadmin.rls (id int, owner_name text);
CREATE UNLOGGED TABLE hvadmin.norls (id int);
ALTER TABLE hvadmin.rls OWNER TO regress_hv_rls_owner;
GRANT SELECT, INSERT, UPDATE, DELETE ON hvadmin.rls, hvadmin.norls TO regress_hv_rls_user;
ALTER TABLE hvadmin.rls ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_rows ON hvadmin.rls USING (owner_name = current_user);
INSERT INTO hvadmin.halvet_tables VALUES ('rls', 'PRESERVE'), ('norls', 'PRESERVE');
\c
-- The template's owner bypasses its policies, here as elsewhere.
SET ROLE regress_hv_rls_owner;
INSERT INTO hvadmin.rls VALUES (1, 'regress_hv_rls_owner'), (2, 'someone else');
SELECT * FROM hvadmin.rls ORDER BY id;
PREPARE rls_read AS SELECT count(*) FROM hvadmin.rls;
EXECUTE rls_read;
-- A role the policy applies to is refused, never shown rows the policy
-- would hide: through the template's name, the session table's name, a
-- plan cached for the owner, and for writes.
SET ROLE regress_hv_rls_user;
SELECT * FROM hvadmin.rls ORDER BY id;
SELECT * FROM pg_temp.rls ORDER BY id;
EXECUTE rls_read;
INSERT INTO hvadmin.rls VALUES (3, 'regress_hv_rls_user');
DELETE FROM hvadmin.rls;
-- A template without row security is not affected.
INSERT INTO hvadmin.norls VALUES (1);
SELECT count(*) FROM hvadmin.norls;
-- The superuser bypasses row security.
RESET ROLE;
SELECT count(*) FROM hvadmin.rls;
EXECUTE rls_read;
-- With row security disabled on the template, the role may go on.
ALTER TABLE hvadmin.rls DISABLE ROW LEVEL SECURITY;
SET ROLE regress_hv_rls_user;
SELECT count(*) FROM hvadmin.rls;
RESET ROLE;
DEALLOCATE rls_read;
-- Clean up.
\c
SET client_min_messages = warning;
-- The previous backend drops its session tables as it exits, which may be
-- after this session starts: wait for it (slow servers lose that race).
DO $$
BEGIN
    FOR i IN 1..600 LOOP
        EXIT WHEN NOT EXISTS (SELECT FROM pg_class
                               WHERE relpersistence = 't'
                                 AND relowner = 'regress_hv_rls_owner'::regrole);
        PERFORM pg_sleep(0.1);
    END LOOP;
END $$;
DROP SCHEMA hvadmin CASCADE;
DROP ROLE regress_hv_rls_owner;
DROP ROLE regress_hv_rls_user;
