-- Rules on a template are applied: the rewriter finds them on the template,
-- and what they leave (or add) runs on the session's tables.
SET client_min_messages = warning;
\getenv abs_srcdir PG_ABS_SRCDIR
\i :abs_srcdir/fixture/deployment.sql
RESET client_min_messages;
CREATE UNLOGGED TABLE hvadmin.rr (id int, v text);
CREATE UNLOGGED TABLE hvadmin.rr_log (op text, id int);
CREATE UNLOGGED TABLE hvadmin.rr_nothing (id int);
CREATE UNLOGGED TABLE hvadmin.rr_other (id int, v text);
INSERT INTO hvadmin.halvet_tables VALUES
    ('rr', 'PRESERVE'), ('rr_log', 'PRESERVE'), ('rr_nothing', 'PRESERVE'),
    ('rr_other', 'PRESERVE');
-- DO ALSO: every write of rr is logged in (the session's) rr_log.
CREATE RULE rr_ins AS ON INSERT TO hvadmin.rr
    DO ALSO INSERT INTO hvadmin.rr_log VALUES ('insert', NEW.id);
CREATE RULE rr_del AS ON DELETE TO hvadmin.rr
    DO ALSO INSERT INTO hvadmin.rr_log VALUES ('delete', OLD.id);
-- DO INSTEAD NOTHING: writes to rr_nothing vanish.
CREATE RULE rr_nothing_ins AS ON INSERT TO hvadmin.rr_nothing DO INSTEAD NOTHING;
-- A conditional DO INSTEAD: updates of id 0 go to rr_other instead.
CREATE RULE rr_redirect AS ON UPDATE TO hvadmin.rr WHERE OLD.id = 0
    DO INSTEAD INSERT INTO hvadmin.rr_other VALUES (NEW.id, NEW.v);
\c
INSERT INTO hvadmin.rr VALUES (0, 'zero'), (1, 'one'), (2, 'two');
DELETE FROM hvadmin.rr WHERE id = 2;
SELECT * FROM hvadmin.rr ORDER BY id;
SELECT * FROM hvadmin.rr_log ORDER BY op, id;
INSERT INTO hvadmin.rr_nothing VALUES (1);
SELECT count(*) FROM hvadmin.rr_nothing;
UPDATE hvadmin.rr SET v = v || '!';
SELECT * FROM hvadmin.rr ORDER BY id;
SELECT * FROM hvadmin.rr_other ORDER BY id;
-- A prepared statement keeps applying the rules.
PREPARE rr_add(int) AS INSERT INTO hvadmin.rr VALUES ($1, 'prepared');
EXECUTE rr_add(5);
EXECUTE rr_add(6);
SELECT * FROM hvadmin.rr_log ORDER BY op, id;
DEALLOCATE rr_add;
-- In a data-modifying WITH, the server's own refusal of DO INSTEAD NOTHING.
WITH w AS (INSERT INTO hvadmin.rr_nothing VALUES (2))
SELECT 1;
-- Every row went to the session's tables; the templates stay empty.
SET halvet.enabled = off;
SELECT (SELECT count(*) FROM hvadmin.rr) AS rr,
       (SELECT count(*) FROM hvadmin.rr_log) AS rr_log,
       (SELECT count(*) FROM hvadmin.rr_nothing) AS rr_nothing,
       (SELECT count(*) FROM hvadmin.rr_other) AS rr_other;
RESET halvet.enabled;
-- Clean up.
\c
SET client_min_messages = warning;
DROP SCHEMA hvadmin CASCADE;
