-- Empty user database for the Velmora Tessel import tools (PostgreSQL).
-- Create one with:
--   createdb -h dbhost -U velmora usersdb
--   psql "postgresql://velmora@dbhost:5432/usersdb" -v ON_ERROR_STOP=1 -f userdb/schema/postgresql.sql
-- and put postgresql://velmora@dbhost:5432/usersdb in the DataBase field.
--
-- Every column the tools name is text. Mixed-case names are quoted, so they
-- keep their letter case ("Login", "Departments") as the tools write them.
-- Lookups ignore letter case in the tools themselves; no collation needed.
CREATE TABLE IF NOT EXISTS login_pas (
    "Login"    text,
    "password" text
);
CREATE TABLE IF NOT EXISTS users (
    account_state text,
    "Login"       text,
    state         text,
    "FullName"    text,
    "Department"  text,
    "Telephone"   text,
    "Email"       text,
    "JobTitle"    text,
    "Birth"       text,
    can_update    text,
    "Description" text
);
CREATE TABLE IF NOT EXISTS "Departments" (
    "Department" text
);
CREATE INDEX IF NOT EXISTS login_pas_login ON login_pas ("Login");
CREATE INDEX IF NOT EXISTS users_login ON users ("Login");
