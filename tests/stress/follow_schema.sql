-- The deployment of the following stress run: templates that writer
-- sessions fill while one more session adds and drops their indexes,
-- constraints, defaults, NOT NULL and triggers (tests/stress/follow_ddl.c).
-- Every row a writer writes has a positive id of its own and v = id, so
-- that no rule the DDL session makes is broken by a row; "owner" is the
-- writer's number.  The templates belong to a plain role, whose functions
-- the rules call.
CREATE ROLE stress_owner;
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
GRANT USAGE, CREATE ON SCHEMA hvadmin TO stress_owner;
CREATE SCHEMA fd_ev AUTHORIZATION stress_owner;
SET ROLE stress_owner;
CREATE FUNCTION fd_ev.f(v int) RETURNS int LANGUAGE sql IMMUTABLE AS $$ SELECT v $$;
CREATE FUNCTION fd_ev.pos(v int) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    RETURN v > 0;
END $$;
CREATE FUNCTION fd_ev.touch() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RETURN NEW;
END $$;
CREATE UNLOGGED TABLE hvadmin.fd_a (id int, owner int, v int);
CREATE UNLOGGED TABLE hvadmin.fd_b (id int, owner int, v int);
CREATE UNLOGGED TABLE hvadmin.fd_c (id int, owner int, v int);
CREATE INDEX fd_a_v ON hvadmin.fd_a (v);
CREATE INDEX fd_b_v ON hvadmin.fd_b (v);
CREATE INDEX fd_c_v ON hvadmin.fd_c (v);
RESET ROLE;
INSERT INTO hvadmin.halvet_tables VALUES
    ('fd_a', 'PRESERVE'), ('fd_b', 'PRESERVE'), ('fd_c', 'DELETE');
CREATE FUNCTION public.get_temp_tablespace() RETURNS text LANGUAGE sql STABLE AS $$ SELECT ''::text $$;
