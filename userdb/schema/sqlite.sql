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
--
-- Pages of 16 KiB (SQLite's default is 4 KiB): a run writes all of its
-- changes in one transaction, and at a million people larger pages cut
-- SQLite's work on it by a tenth. The size is fixed once the file holds
-- anything, so it comes first.
PRAGMA page_size = 16384;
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

-- The run journal (layout 2): every committed run, what it changed, and
-- which run undid it. Add it to an existing user database with:
--   sqlite3 /srv/velmora/UsersDB.sqlite < /usr/share/velmora/schema/journal-sqlite.sql
-- The tools never create or change these tables themselves.
CREATE TABLE IF NOT EXISTS velmora_journal_layout (
    version INTEGER NOT NULL
);
INSERT INTO velmora_journal_layout (version)
    SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM velmora_journal_layout);
CREATE TABLE IF NOT EXISTS velmora_runs (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    started             TEXT NOT NULL,
    ended               TEXT NOT NULL,
    program             TEXT NOT NULL,
    mode                TEXT NOT NULL,
    os_user             TEXT,
    host                TEXT,
    source_kind         TEXT NOT NULL,
    source_path         TEXT,
    source_size         INTEGER,
    source_sha256       TEXT,
    source_server       TEXT,
    source_base_dn      TEXT,
    source_group        TEXT,
    source_filter       TEXT,
    created             INTEGER NOT NULL,
    reactivated         INTEGER NOT NULL,
    updated             INTEGER NOT NULL,
    unchanged           INTEGER NOT NULL,
    newly_blocked       INTEGER NOT NULL,
    skipped             INTEGER NOT NULL,
    departments_created INTEGER NOT NULL,
    undo_of             INTEGER,
    undone_by           INTEGER
);
CREATE TABLE IF NOT EXISTS velmora_run_changes (
    run_id               INTEGER NOT NULL,
    seq                  INTEGER NOT NULL,
    login                TEXT,
    change               TEXT NOT NULL,
    before_account_state TEXT,
    before_fullname      TEXT,
    before_department    TEXT,
    before_telephone     TEXT,
    before_email         TEXT,
    before_jobtitle      TEXT,
    before_birth         TEXT,
    before_description   TEXT,
    before_state         TEXT,
    before_can_update    TEXT,
    after_account_state  TEXT,
    after_fullname       TEXT,
    after_department     TEXT,
    after_telephone      TEXT,
    after_email          TEXT,
    after_jobtitle       TEXT,
    after_birth          TEXT,
    after_description    TEXT,
    after_state          TEXT,
    after_can_update     TEXT,
    PRIMARY KEY (run_id, seq)
);
CREATE INDEX IF NOT EXISTS velmora_runs_ended ON velmora_runs (ended);
-- Layout 2: why each newly blocked account was blocked (seq: the change's).
CREATE TABLE IF NOT EXISTS velmora_block_reasons (
    run_id INTEGER NOT NULL,
    seq    INTEGER NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (run_id, seq)
);
INSERT INTO velmora_journal_layout (version)
    SELECT 2 WHERE NOT EXISTS (SELECT 1 FROM velmora_journal_layout WHERE version >= 2);
