-- The deployment of the stress run: shared templates of both ON COMMIT
-- actions, two firms whose templates f_keep are alike (a firm switch adopts
-- the session's table with its rows) and whose templates f_diff differ (a
-- switch drops it), and templates that the DDL session of the run alters
-- (s_churn, f_churn) or drops and re-creates with their registry row
-- (s_new, made by that session).  Every row a session writes carries its
-- session number in "owner".  Each firm has a function that writes its
-- f_keep under its own SET clause and counts that table's rows.
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.s_keep (id int PRIMARY KEY, owner int NOT NULL, val text);
CREATE UNLOGGED TABLE hvadmin.s_xact (id int, owner int NOT NULL, val text);
CREATE UNLOGGED TABLE hvadmin.s_churn (id int, owner int NOT NULL);
INSERT INTO hvadmin.halvet_tables VALUES
    ('s_keep', 'PRESERVE'), ('s_xact', 'DELETE'), ('s_churn', 'DELETE');

CREATE SCHEMA f1;
CREATE TABLE f1.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE f1.f_keep (id int PRIMARY KEY, owner int NOT NULL, val text);
CREATE UNLOGGED TABLE f1.f_diff (id int, owner int NOT NULL);
CREATE UNLOGGED TABLE f1.f_churn (id int, owner int NOT NULL);
INSERT INTO f1.halvet_tables VALUES
    ('f_keep', 'PRESERVE'), ('f_diff', NULL), ('f_churn', 'DELETE');

CREATE SCHEMA f2;
CREATE TABLE f2.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE f2.f_keep (id int PRIMARY KEY, owner int NOT NULL, val text);
CREATE UNLOGGED TABLE f2.f_diff (id int, owner int NOT NULL, extra int);
CREATE UNLOGGED TABLE f2.f_churn (id int, owner int NOT NULL);
INSERT INTO f2.halvet_tables VALUES
    ('f_keep', 'PRESERVE'), ('f_diff', 'PRESERVE'), ('f_churn', 'DELETE');

CREATE FUNCTION public.stress_in_f1(id int, owner int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'f1'
    AS $$ BEGIN INSERT INTO f1.f_keep VALUES (id, owner, 'fn'); RETURN (SELECT count(*) FROM f1.f_keep); END $$;
CREATE FUNCTION public.stress_in_f2(id int, owner int) RETURNS bigint LANGUAGE plpgsql
    SET halvet.schema = 'f2'
    AS $$ BEGIN INSERT INTO f2.f_keep VALUES (id, owner, 'fn'); RETURN (SELECT count(*) FROM f2.f_keep); END $$;

-- Slow when the session asks for it (stress.slow = on), so that a
-- statement_timeout cancels a statement in the middle of creating a table.
CREATE FUNCTION public.get_temp_tablespace() RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('stress.slow', true) = 'on' THEN
        PERFORM pg_sleep(0.3);
    END IF;
    RETURN '';
END $$;
