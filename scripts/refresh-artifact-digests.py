#!/usr/bin/env python3
"""Maintainer tool: downloads every package of resources/artifacts/artifacts.json
and writes its SHA-256 into the manifest.

The program refuses to download or import a package whose row still carries the
digest "UNVERIFIED", so run this on a machine with internet access before every
release, review the diff (a changed digest of an unchanged version is a red flag)
and commit it. Usage: python3 scripts/refresh-artifact-digests.py [manifest]
"""
import hashlib
import json
import sys
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_MANIFEST = ROOT / "resources" / "artifacts" / "artifacts.json"
BLOCK = 1 << 20


class NoDowngrade(urllib.request.HTTPRedirectHandler):
    """Follows redirects except from HTTPS down to plain HTTP, like the program."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if req.full_url.lower().startswith("https:") and newurl.lower().startswith("http:"):
            raise urllib.error.HTTPError(newurl, code, "refused redirect from HTTPS to HTTP", headers, fp)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def digest_of(url, opener):
    digest = hashlib.sha256()
    size = 0
    with opener.open(url, timeout=30) as response, tempfile.TemporaryFile() as sink:
        total = response.headers.get("Content-Length")
        while True:
            block = response.read(BLOCK)
            if not block:
                break
            digest.update(block)
            sink.write(block)
            size += len(block)
            if total:
                print(f"\r  {size * 100 // int(total)}% of {int(total)} bytes", end="", file=sys.stderr)
    print(file=sys.stderr)
    return digest.hexdigest()


def write_manifest(path, manifest):
    rows = ",\n".join("    " + json.dumps(row) for row in manifest["artifacts"])
    text = '{\n  "version": %d,\n  "artifacts": [\n%s\n  ]\n}\n' % (manifest["version"], rows)
    path.write_text(text, encoding="utf-8")


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_MANIFEST
    manifest = json.loads(path.read_text(encoding="utf-8"))
    opener = urllib.request.build_opener(NoDowngrade)
    failures = []
    for row in manifest["artifacts"]:
        label = f'{row["id"]} {row["version"]} ({row["platform"]})'
        print(f"{label}: {row['url']}", file=sys.stderr)
        if not row["url"].lower().startswith("https://"):
            failures.append(f"{label}: not an HTTPS address")
            continue
        try:
            found = digest_of(row["url"], opener)
        except (urllib.error.URLError, OSError) as error:
            failures.append(f"{label}: {error}")
            continue
        if row["sha256"] not in ("UNVERIFIED", found):
            print(f"  digest changed: {row['sha256']} -> {found}", file=sys.stderr)
        row["sha256"] = found
    digests = [row["sha256"] for row in manifest["artifacts"] if row["sha256"] != "UNVERIFIED"]
    if len(digests) != len(set(digests)):
        failures.append("two rows have the same package; every row must name its own release file")
    write_manifest(path, manifest)
    if failures:
        print("Not verified (their rows keep the digest they had):", file=sys.stderr)
        for failure in failures:
            print("  - " + failure, file=sys.stderr)
        return 1
    print(f"All {len(manifest['artifacts'])} digests written to {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
