#!/usr/bin/env python3
"""Works with the model calls model_call_recorder.py kept.

  curl-config RECORD PORT DIR   writes DIR/calls.curl: every answered call, in
                                the order they were made, for one `curl -K`
                                run against the server on PORT (one connection,
                                as Vesk's client keeps one), DIR/call-K.curl
                                for the K-th call alone and DIR/calls-PATH.curl
                                for the calls to one path (/ read as -)
  summary RECORD                prints the calls by path and the time they took,
                                as Vesk made them
  query-vector RECORD PORT      posts the first embedding call to the server on
                                PORT and prints its vectors, one a line, each as
                                a hex blob of little-endian float32, as Vesk
                                binds them
"""
import collections
import json
import os
import struct
import sys
import urllib.request


def calls(record):
    with open(record, encoding="utf-8") as handle:
        rows = [json.loads(line) for line in handle if line.strip()]
    return [row for row in rows if row["status"] == 200]


def curl_config(record, port, folder):
    os.makedirs(folder, exist_ok=True)
    entries = []
    for number, row in enumerate(calls(record)):
        body = os.path.join(folder, "body-%d.json" % number)
        with open(body, "w", encoding="utf-8") as out:
            out.write(row["body"])
        entries.append('url = "http://127.0.0.1:%s%s"\nheader = "Content-Type: application/json"\n'
                       'data-binary = "@%s"\noutput = "/dev/null"\nsilent\nfail\n' % (port, row["path"], body))
    with open(os.path.join(folder, "calls.curl"), "w", encoding="utf-8") as out:
        out.write("next\n".join(entries))
    for number, entry in enumerate(entries):
        with open(os.path.join(folder, "call-%d.curl" % number), "w", encoding="utf-8") as out:
            out.write(entry)
    by_path = collections.defaultdict(list)
    for row, entry in zip(calls(record), entries):
        by_path[row["path"]].append(entry)
    for path, chosen in by_path.items():
        with open(os.path.join(folder, "calls%s.curl" % path.replace("/", "-")), "w", encoding="utf-8") as out:
            out.write("next\n".join(chosen))
    print(" ".join(row["path"] for row in calls(record)))


def summary(record):
    rows = calls(record)
    by_path = collections.Counter(row["path"] for row in rows)
    busy = collections.Counter()
    for row in rows:
        busy[row["path"]] += row["end"] - row["start"]
    span = max(row["end"] for row in rows) - min(row["start"] for row in rows) if rows else 0.0
    print(", ".join("%d %s (%.3f s)" % (count, path, busy[path]) for path, count in sorted(by_path.items())) +
          "; %.3f s from first to last (through the recorder)" % span)


def query_vector(record, port):
    row = next(row for row in calls(record) if row["path"].endswith("/embeddings"))
    request = urllib.request.Request("http://127.0.0.1:%s%s" % (port, row["path"]), data=row["body"].encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as answer:
        rows = sorted(json.load(answer)["data"], key=lambda row: row["index"])
    for row in rows:
        vector = row["embedding"]
        print(struct.pack("<%df" % len(vector), *vector).hex())


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "curl-config":
        curl_config(*args)
    elif command == "summary":
        summary(*args)
    elif command == "query-vector":
        query_vector(*args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
