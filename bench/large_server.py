#!/usr/bin/env python3
"""A loopback MCP server for the large-result benchmark: answers discovery with "method not
found", initialize, the initialized notification and the DELETE like a small server, and every
tools/call with one result of about SIZE bytes of the chosen SHAPE, as one JSON body or as an
event stream. The result is built once at start-up, so each call costs the server one write.

Usage: large_server.py SHAPE MEGABYTES json|sse   (prints the port on its first line)

Shapes: objects (small records, the everyday large result), empty-arrays ([[],[],...]),
zeros ([0,0,...]), escapes (long strings full of escapes), deep (arrays nested 500 deep).
"""
import http.server
import json
import sys


def payload(shape, size):
    if shape == "objects":
        item = lambda i: ('{"id":"acct-%07d","name":"Person %d","city":"Paris","score":%d.5,'
                          '"tags":["a","b"],"active":true}' % (i, i, i % 100))
        parts, total, i = [], 2, 0
        while total < size:
            text = item(i)
            parts.append(text)
            total += len(text) + 1
            i += 1
        return "[" + ",".join(parts) + "]"
    if shape == "empty-arrays":
        return "[" + ",".join(["[]"] * max(1, size // 3)) + "]"
    if shape == "zeros":
        return "[" + ",".join(["0"] * max(1, size // 2)) + "]"
    if shape == "escapes":
        unit = '\\n\\t\\"\\\\\\u00e9\\u2028<>&\\u0001'
        line = '"' + unit * (4096 // len(unit)) + '"'
        return "[" + ",".join([line] * max(1, size // (len(line) + 1))) + "]"
    if shape == "deep":
        nest = "[" * 500 + "0" + "]" * 500
        return "[" + ",".join([nest] * max(1, size // (len(nest) + 1))) + "]"
    raise SystemExit("unknown shape " + shape)


def main():
    shape, megabytes, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    structured = payload(shape, int(megabytes * 1024 * 1024))

    def answer(message_id):
        return ('{"jsonrpc":"2.0","id":%s,"result":{"content":[],"structuredContent":%s}}'
                % (json.dumps(message_id), structured)).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", content_type="application/json", headers=()):
            if mode == "sse" and content_type == "application/json" and body:
                body = b"event: message\ndata: " + body + b"\n\n"
                content_type = "text/event-stream"
            self.send_response(status)
            if body:
                self.send_header("Content-Type", content_type)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_DELETE(self):
            self.reply(200)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            message = json.loads(self.rfile.read(length) or b"null")
            method = message.get("method")
            if method == "server/discover":
                self.reply(200, json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": {
                    "code": -32601, "message": "Method not found"}}).encode())
            elif method == "initialize":
                self.reply(200, json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {
                    "protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
                    "serverInfo": {"name": "large", "version": "1"}}}).encode(),
                    headers=[("Mcp-Session-Id", "large-1")])
            elif method == "tools/call":
                self.reply(200, answer(message["id"]))
            else:
                self.reply(202)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
