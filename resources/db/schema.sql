-- Vesk workspace index database.
--
-- One SQLite file per workspace. Every connection applies these pragmas
-- itself, in this order; this script does not:
--   PRAGMA journal_mode = WAL;
--   PRAGMA foreign_keys = ON;
--   PRAGMA busy_timeout = 5000;
--
-- The lowercase hex SHA-256 of this file's exact bytes is stored in vesk_meta
-- under database.schema.sha256. Any change to this text, comments included,
-- makes existing databases incompatible; they are rebuilt by the next scan.
--
-- Hash columns hold lowercase hexadecimal SHA-256 digests (64 characters).
-- Time columns hold CURRENT_TIMESTAMP texts (UTC).

-- Content-addressed bodies: identical bodies share one row.
CREATE TABLE IF NOT EXISTS contents (
    content_hash TEXT PRIMARY KEY,
    body TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (length(content_hash) = 64),
    CHECK (content_hash = lower(content_hash))
);

-- One row per indexed path. id is also the rowid of the document's fts_index row.
-- A ready document references its body; pending and failed ones reference none.
CREATE TABLE IF NOT EXISTS documents (
    id INTEGER PRIMARY KEY,
    project_name TEXT NOT NULL,
    path TEXT NOT NULL,
    source_hash TEXT,
    content_hash TEXT REFERENCES contents(content_hash) ON DELETE RESTRICT,
    title TEXT NOT NULL DEFAULT '',
    source_mtime_ns INTEGER NOT NULL,
    source_size_bytes INTEGER NOT NULL,
    file_type TEXT NOT NULL DEFAULT 'text',
    extraction_status TEXT NOT NULL DEFAULT 'ready',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (project_name, path),
    CHECK (project_name <> ''),
    CHECK (path <> ''),
    CHECK (substr(path, 1, 1) <> '/'),
    CHECK (source_hash IS NULL OR (length(source_hash) = 64 AND source_hash = lower(source_hash))),
    CHECK (source_mtime_ns >= 0),
    CHECK (source_size_bytes >= 0),
    CHECK (file_type <> '' AND file_type NOT GLOB '*[^a-z0-9_]*'),
    CHECK (extraction_status <> '' AND extraction_status NOT GLOB '*[^a-z0-9_]*'),
    CHECK ((extraction_status = 'ready' AND content_hash IS NOT NULL)
        OR (extraction_status IN ('pending', 'failed') AND content_hash IS NULL))
);

CREATE INDEX IF NOT EXISTS idx_documents_content_hash ON documents (content_hash);

-- Project-scoped status scans.
CREATE INDEX IF NOT EXISTS idx_documents_project_status_id ON documents (project_name, extraction_status, id);

-- Sections of a body for vector search and snippets. The active semantic recipe
-- is stored once in vesk_meta; a recipe change rebuilds every vector-derived table.
CREATE TABLE IF NOT EXISTS chunks (
    content_hash TEXT NOT NULL REFERENCES contents(content_hash) ON DELETE CASCADE,
    chunk_index INTEGER NOT NULL,
    char_start_offset INTEGER NOT NULL,
    char_end_offset INTEGER NOT NULL,
    body TEXT NOT NULL,
    token_count INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (content_hash, chunk_index),
    CHECK (content_hash <> ''),
    CHECK (chunk_index >= 0),
    CHECK (char_start_offset >= 0),
    CHECK (char_end_offset >= char_start_offset),
    CHECK (token_count >= 0)
);

-- Document-scoped embedding metadata: shared content maps back to each path.
-- The floats live in vectors under rowid = embeddings.id.
CREATE TABLE IF NOT EXISTS embeddings (
    id INTEGER PRIMARY KEY,
    document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    content_hash TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    input_token_count INTEGER NOT NULL,
    embedded_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (document_id, chunk_index),
    FOREIGN KEY (content_hash, chunk_index) REFERENCES chunks(content_hash, chunk_index) ON DELETE CASCADE,
    CHECK (document_id > 0),
    CHECK (content_hash <> ''),
    CHECK (chunk_index >= 0),
    CHECK (input_token_count >= 0)
);

CREATE INDEX IF NOT EXISTS idx_embeddings_chunk ON embeddings (content_hash, chunk_index);

-- Chunk vectors (sqlite-vec), partitioned by project for scoped nearest-neighbour
-- search. rowid = embeddings.id. No metric is declared: the module default applies.
CREATE VIRTUAL TABLE IF NOT EXISTS vectors USING vec0(
    project_name TEXT partition key,
    embedding float[768]
);

-- Full-text rows of ready documents, written by the application from the lexical
-- projection; triggers only ever delete stale rows. rowid = documents.id.
CREATE VIRTUAL TABLE IF NOT EXISTS fts_index USING fts5(
    title,
    body,
    tokenize = 'porter unicode61'
);

-- Database metadata: the schema digest and the active recipe identifiers.
CREATE TABLE IF NOT EXISTS vesk_meta (
    key TEXT PRIMARY KEY CHECK (key <> ''),
    value TEXT NOT NULL CHECK (value <> ''),
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TRIGGER IF NOT EXISTS documents_ad AFTER DELETE ON documents
BEGIN
    DELETE FROM fts_index WHERE rowid = old.id;
END;

-- Naming a column in the SET list fires these, whether or not its value changes;
-- a metadata-only touch (mtime, size, updated_at) fires neither.
CREATE TRIGGER IF NOT EXISTS documents_au
AFTER UPDATE OF project_name, path, content_hash, title, extraction_status ON documents
BEGIN
    DELETE FROM fts_index WHERE rowid = old.id;
END;

CREATE TRIGGER IF NOT EXISTS embeddings_ad AFTER DELETE ON embeddings
BEGIN
    DELETE FROM vectors WHERE rowid = old.id;
END;

CREATE TRIGGER IF NOT EXISTS documents_vector_invalidate_au
AFTER UPDATE OF project_name, content_hash, extraction_status ON documents
BEGIN
    DELETE FROM embeddings WHERE document_id = old.id;
END;
