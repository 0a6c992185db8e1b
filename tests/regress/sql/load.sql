-- The module is loaded into every session of the test servers
-- (session_preload_libraries in tests/halvet.conf) and defines its settings.
SELECT name, setting, short_desc
  FROM pg_settings
 WHERE name LIKE 'halvet.%'
 ORDER BY name;
SELECT module_name FROM pg_get_loaded_modules() WHERE module_name = 'halvet';
