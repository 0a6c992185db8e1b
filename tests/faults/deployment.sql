-- The deployment of the fault tests: a shared template of each ON COMMIT
-- action, a firm with one more, and a tablespace function that a test can
-- make fail, wait or sleep through the setting fault.mode:
--   error  raises,
--   wait   waits for advisory lock 4242 (held by the test),
--   sleep  sleeps for fault.sleep seconds (default 10).
CREATE SCHEMA hvadmin;
CREATE TABLE hvadmin.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE hvadmin.fk_keep (id int PRIMARY KEY, val text);
CREATE UNLOGGED TABLE hvadmin.fk_xact (id int, val text);
INSERT INTO hvadmin.halvet_tables VALUES ('fk_keep', 'PRESERVE'), ('fk_xact', 'DELETE');
CREATE SCHEMA fk_firm;
CREATE TABLE fk_firm.halvet_tables (tmp_name text, on_commit text);
CREATE UNLOGGED TABLE fk_firm.fk_orders (id int, amount int);
INSERT INTO fk_firm.halvet_tables VALUES ('fk_orders', 'PRESERVE');
CREATE FUNCTION public.get_temp_tablespace() RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    CASE coalesce(current_setting('fault.mode', true), '')
        WHEN 'error' THEN
            RAISE EXCEPTION 'no temporary tablespace today';
        WHEN 'wait' THEN
            PERFORM pg_advisory_lock_shared(4242);
            PERFORM pg_advisory_unlock_shared(4242);
        WHEN 'sleep' THEN
            PERFORM pg_sleep(coalesce(nullif(current_setting('fault.sleep', true), ''), '10')::float8);
        ELSE
            NULL;
    END CASE;
    RETURN '';
END $$;
