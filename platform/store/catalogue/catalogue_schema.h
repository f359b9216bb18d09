// The layout of the store's catalogue (store_catalogue.h): its tables and
// indexes, made at once in a new catalogue.
#ifndef TRELL_STORE_CATALOGUE_CATALOGUE_SCHEMA_H
#define TRELL_STORE_CATALOGUE_CATALOGUE_SCHEMA_H

namespace trell {

// PRAGMA user_version of this layout; a catalogue of another is made again.
constexpr int kCatalogueLayout = 3;

// Every table and index; run in a transaction on an empty database.
constexpr char kCatalogueSchema[] = R"sql(
CREATE TABLE journals (
  name TEXT PRIMARY KEY,      -- index.jsonl, traps.jsonl, runs.jsonl
  inode INTEGER NOT NULL,     -- of the file read
  offset INTEGER NOT NULL,    -- read up to here (a line's start)
  lines INTEGER NOT NULL,     -- whole lines read
  first_hash TEXT NOT NULL,   -- of its first line
  last_start INTEGER NOT NULL,
  last_hash TEXT NOT NULL     -- of the last line read
);
CREATE TABLE targets (
  target TEXT PRIMARY KEY,    -- the array's name, else its agent
  agent TEXT NOT NULL,        -- of its newest document
  first_line INTEGER NOT NULL,
  last_line INTEGER NOT NULL,
  documents INTEGER NOT NULL
);
CREATE TABLE documents (
  line INTEGER PRIMARY KEY,   -- in index.jsonl, from 1
  offset INTEGER NOT NULL,
  path TEXT NOT NULL,         -- the document's file in the store
  segment TEXT,               -- or a journal segment holding its bytes
  segment_offset INTEGER,
  kind TEXT NOT NULL,
  agent TEXT NOT NULL,
  name TEXT NOT NULL,
  target TEXT NOT NULL,       -- name, else agent
  tag TEXT NOT NULL,          -- the controller
  collected_at TEXT NOT NULL,
  time REAL,                  -- collected_at in seconds; NULL when not of its form
  duration REAL NOT NULL,
  bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  incomplete INTEGER NOT NULL,
  is_array INTEGER NOT NULL   -- not a trap's document
);
CREATE INDEX documents_by_target ON documents (is_array, target, line);
CREATE INDEX documents_by_path ON documents (path);
CREATE INDEX documents_by_digest ON documents (sha256);
CREATE INDEX documents_by_time ON documents (time);
CREATE TABLE traps (
  line INTEGER PRIMARY KEY,   -- in traps.jsonl, from 1
  offset INTEGER NOT NULL,
  length INTEGER NOT NULL,
  trap_id TEXT,               -- NULL for lines written without one
  time TEXT NOT NULL,
  sender TEXT NOT NULL,
  port INTEGER NOT NULL,
  version TEXT NOT NULL,
  community TEXT NOT NULL,    -- masked as the line has it
  trap_oid TEXT NOT NULL,
  trap_name TEXT,             -- NULL while the log does not name it
  bindings TEXT NOT NULL,     -- JSON: [{"oid","type","value"}]
  document TEXT,              -- its document's path; NULL for none
  segment TEXT,               -- or a journal segment holding it
  segment_offset INTEGER,
  unknown INTEGER NOT NULL,
  repeats INTEGER NOT NULL,   -- the line's own count (0 when it has none)
  folded INTEGER NOT NULL     -- copies in all, from the repeat lines naming it
);
CREATE INDEX traps_by_id ON traps (trap_id);
CREATE INDEX traps_by_sender ON traps (sender, line);
CREATE INDEX traps_by_oid ON traps (trap_oid, line);
CREATE INDEX traps_by_time ON traps (time);
CREATE INDEX traps_by_document ON traps (document);
CREATE VIRTUAL TABLE trap_words USING fts5 (bindings, content='', columnsize=0);
CREATE TABLE senders (sender TEXT PRIMARY KEY, traps INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE trap_oids (trap_oid TEXT PRIMARY KEY, traps INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE skipped_lines (line INTEGER PRIMARY KEY);  -- of index.jsonl, not index lines
CREATE TABLE trap_line_digests (digest BLOB PRIMARY KEY) WITHOUT ROWID;  -- SHA-256, 32 bytes
CREATE TABLE runs (
  line INTEGER PRIMARY KEY,   -- in runs.jsonl, from 1
  offset INTEGER NOT NULL,
  time TEXT NOT NULL,         -- when the attempt ended
  target TEXT NOT NULL,       -- its key in health.json
  name TEXT NOT NULL,
  agent TEXT NOT NULL,
  ok INTEGER NOT NULL,
  reason TEXT NOT NULL,
  requests INTEGER NOT NULL,
  committed INTEGER NOT NULL,
  dropped INTEGER NOT NULL,
  incomplete_tables INTEGER NOT NULL,
  duration REAL NOT NULL,
  last_success TEXT,          -- the target's entry after the attempt
  last_failure TEXT,
  last_failure_reason TEXT NOT NULL,
  consecutive_failures INTEGER NOT NULL,
  hardware TEXT,              -- JSON, as health.json has it; NULL while unknown
  carried INTEGER NOT NULL    -- copied from health.json when the journal began
);
CREATE INDEX runs_by_target ON runs (target, line);
CREATE INDEX runs_by_time ON runs (time);
CREATE TABLE run_targets (
  target TEXT PRIMARY KEY,
  last_line INTEGER NOT NULL,  -- its newest run
  forgotten INTEGER NOT NULL   -- taken off the state after it
) WITHOUT ROWID;
CREATE TABLE trap_repeats (   -- the repeat lines of traps.jsonl
  line INTEGER PRIMARY KEY,   -- from 1
  offset INTEGER NOT NULL,
  trap_id TEXT NOT NULL,      -- repeat_of
  time TEXT NOT NULL
);
CREATE INDEX trap_repeats_by_time ON trap_repeats (time);
CREATE INDEX documents_by_key ON documents (target, kind, tag, time, line);
)sql";

// pruned.jsonl (pruned_journal.h) is applied as far as its row of
// "journals" says: the lines its records name are left out of the tables.

}  // namespace trell

#endif
