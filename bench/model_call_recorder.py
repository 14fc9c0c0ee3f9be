#!/usr/bin/env python3
"""Stands where Vesk launches llama-server and records the model calls it makes.

Started with llama-server's own command line, it runs the real server on a free
loopback port, answers on the port Vesk chose by passing every request through
unchanged, and appends each answered POST (not the 503s of a model still
loading) to RECORD as one JSON line: path, body, status, start and end times.
It keeps a copy of the model preset Vesk wrote, so a benchmark can start the
same server itself. Recording adds a hop, so it only serves untimed runs.

Usage: model_call_recorder.py --server LLAMA_SERVER --record RECORD -- ARGS...
"""
import argparse
import ctypes
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

PR_SET_PDEATHSIG = 1
HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    args = options.args[1:] if options.args[:1] == ["--"] else options.args
    port = int(args[args.index("--port") + 1])
    upstream = free_port()
    args[args.index("--port") + 1] = str(upstream)
    if "--models-preset" in args:
        shutil.copyfile(args[args.index("--models-preset") + 1], options.record + ".preset.ini")
    # Should Vesk kill the recorder outright, the real server goes with it.
    libc = ctypes.CDLL(None, use_errno=True)
    server = subprocess.Popen([options.server] + args,
                              preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM))
    lock = threading.Lock()

    class Relay(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def relay(self) -> None:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_HEADERS}
            started = time.time()
            try:
                connection = http.client.HTTPConnection("127.0.0.1", upstream, timeout=600)
                connection.request(self.command, self.path, body=body, headers=headers)
                answer = connection.getresponse()
                payload = answer.read()
            except OSError:
                self.send_error(502)
                return
            ended = time.time()
            self.send_response(answer.status)
            for key, value in answer.getheaders():
                if key.lower() not in HOP_HEADERS:
                    self.send_header(key, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            if self.command == "POST" and answer.status != 503:
                line = json.dumps({"path": self.path, "body": body.decode("utf-8"), "status": answer.status,
                                   "start": started, "end": ended})
                with lock, open(options.record, "a", encoding="utf-8") as out:
                    out.write(line + "\n")

        do_GET = relay
        do_POST = relay

        def log_message(self, *_):
            pass

    relay = http.server.ThreadingHTTPServer(("127.0.0.1", port), Relay)

    def stop(*_):
        server.terminate()
        try:
            server.wait(4)  # within the grace Vesk gives before it kills
        except subprocess.TimeoutExpired:
            server.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # Vesk must see its server die when the real one does.
    threading.Thread(target=lambda: (server.wait(), os._exit(1)), daemon=True).start()
    relay.serve_forever()


if __name__ == "__main__":
    main()
