-- Empty user database for the Velmora Tessel import tools (PostgreSQL).
-- Create one with:  psql "postgresql://user@host:5432/dbname" -f userdb/schema/postgresql.sql
CREATE TABLE IF NOT EXISTS login_pas (
    "Login"    TEXT,
    "password" TEXT
);
CREATE TABLE IF NOT EXISTS users (
    account_state TEXT,
    "Login"       TEXT,
    state         TEXT,
    "FullName"    TEXT,
    "Department"  TEXT,
    "Telephone"   TEXT,
    "Email"       TEXT,
    "JobTitle"    TEXT,
    "Birth"       TEXT,
    can_update    TEXT,
    "Description" TEXT
);
CREATE TABLE IF NOT EXISTS "Departments" (
    "Department" TEXT
);
CREATE INDEX IF NOT EXISTS login_pas_login ON login_pas ("Login");
CREATE INDEX IF NOT EXISTS users_login ON users ("Login");
