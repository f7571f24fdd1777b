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
