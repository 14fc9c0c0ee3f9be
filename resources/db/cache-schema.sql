-- The machine-wide processing cache: results of costly conversions keyed by
-- operation, recipe and input digest. Best-effort memoisation only; a
-- database made from another version of this script is deleted and rebuilt.
PRAGMA journal_mode = WAL;
PRAGMA auto_vacuum = INCREMENTAL;
PRAGMA synchronous = NORMAL;
PRAGMA busy_timeout = 5000;

CREATE TABLE IF NOT EXISTS process_cache (
    cache_key BLOB NOT NULL CHECK (length(cache_key) = 32),
    operation TEXT NOT NULL CHECK (operation <> ''),
    recipe_id TEXT NOT NULL CHECK (length(recipe_id) = 64 AND recipe_id = lower(recipe_id)),
    input_hash TEXT NOT NULL CHECK (length(input_hash) = 64 AND input_hash = lower(input_hash)),
    payload BLOB NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()) CHECK (created_at >= 0),
    PRIMARY KEY (cache_key)
) WITHOUT ROWID, STRICT;

CREATE INDEX IF NOT EXISTS idx_process_cache_input
    ON process_cache(input_hash, operation, created_at DESC);

CREATE INDEX IF NOT EXISTS idx_process_cache_created_at
    ON process_cache(created_at);

-- At most 10,000,000 entries: past the cap one insert trims to 9,000,000,
-- dropping cheap conversions before the four costly ones, oldest first.
CREATE TRIGGER IF NOT EXISTS trg_process_cache_evict
AFTER INSERT ON process_cache
WHEN (SELECT count(*) FROM process_cache) > 10000000
BEGIN
    DELETE FROM process_cache
    WHERE cache_key IN (
        SELECT cache_key FROM process_cache
        ORDER BY
            CASE WHEN operation IN ('ocr.text', 'image.describe', 'pdf.text', 'media.transcribe') THEN 1 ELSE 0 END,
            created_at,
            cache_key
        LIMIT (SELECT count(*) FROM process_cache) - 9000000
    );
END;

CREATE TABLE IF NOT EXISTS cache_meta (
    key TEXT NOT NULL CHECK (key <> ''),
    value TEXT NOT NULL,
    PRIMARY KEY (key)
) WITHOUT ROWID, STRICT;
