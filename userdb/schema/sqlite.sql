-- Empty user database for the Velmora Tessel import tools (SQLite).
-- Create one with:
--   sqlite3 /srv/velmora/UsersDB.sqlite < userdb/schema/sqlite.sql
-- and name that file in the DataBase field.
--
-- Every column the tools name is TEXT. Lookups ignore letter case in the
-- tools themselves, so the schema needs no collation or function of its own
-- (other programs that write this file must be able to use it as it is).
--
-- Write-ahead logging lets the messenger read while an import writes, and
-- an import commits in short groups without a disk sync per statement. It is
-- a property of the file; keep the file on a local disk (WAL does not work
-- on network file systems; for a shared file use the rollback journal:
-- PRAGMA journal_mode = DELETE).
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS login_pas (
    Login    TEXT,
    password TEXT
);
CREATE TABLE IF NOT EXISTS users (
    account_state TEXT,
    Login         TEXT,
    state         TEXT,
    FullName      TEXT,
    Department    TEXT,
    Telephone     TEXT,
    Email         TEXT,
    JobTitle      TEXT,
    Birth         TEXT,
    can_update    TEXT,
    Description   TEXT
);
CREATE TABLE IF NOT EXISTS Departments (
    Department TEXT
);
CREATE INDEX IF NOT EXISTS login_pas_login ON login_pas (Login);
CREATE INDEX IF NOT EXISTS users_login ON users (Login);
