"""The base of our fakes of outside services, over TLS on 127.0.0.1 with the test run's CA.

A service fake subclasses FakeService and registers routes; the base gives it:
  - a state model under one lock (self.state, a dict the subclass fills),
  - a request log (method, path, query, the token's tail, the status answered),
  - a fault queue per route: each fault is taken by the first request it matches,
      {"method": "GET", "path": "/gmail/v1/users/me/history", "status": 429,
       "retryAfter": "2" | "Wed, 21 Oct 2026 07:28:00 GMT", "body": {...}}
      {"path": ..., "status": 503}
      {"path": ..., "drop": true}           the connection is closed without an answer
      {"path": ..., "expireToken": true}    the request's token expires before it is checked
  - Bearer tokens with scopes and an expiry on the test clock; a route names the scopes it
    accepts (any one of them is enough),
  - a test clock (milliseconds; settable) that expiries and stamps use,
  - a control port (plain HTTP on 127.0.0.1) for the test: POST /fault, /tokens, /clock, /seed,
    GET /log, GET /state, POST /forget-log; a subclass adds its own control routes.

Run as: python3 fake.py PORT CONTROL_PORT CERT KEY; prints "ready" when both ports listen.
"""
import http.server
import json
import re
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Answer:
    def __init__(self, status=200, body=None, headers=None, raw=None, content_type="application/json"):
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.raw = raw
        self.content_type = content_type


class Request:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query  # list of (name, value) in order
        self.headers = headers
        self.body = body
        self.params = {}

    def q(self, name, default=None):
        for k, v in self.query:
            if k == name:
                return v
        return default

    def q_all(self, name):
        return [v for k, v in self.query if k == name]

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8")) if self.body else {}
        except ValueError:
            return None


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeService:
    # Answer bodies this size or larger are refused, as a real service caps what it takes.
    max_body = 64 * 1024 * 1024

    def __init__(self):
        self.lock = threading.RLock()
        self.state = {}
        self.log = []
        self.faults = []
        self.tokens = {}  # token -> {"scopes": [...], "expires": ms or None}
        self.clock_ms = 1_793_000_000_000
        self.routes = []  # (method, compiled regex, scopes or None, handler)
        self.control_routes = {}

    # --- for subclasses -------------------------------------------------------------------
    def route(self, method, pattern, scopes, handler):
        """pattern: a path with {name} pieces matching one path segment."""
        rx = "^" + re.sub(r"\\{(\w+)\\}", r"(?P<\1>[^/]+)", re.escape(pattern)) + "$"
        self.routes.append((method, re.compile(rx), scopes, handler))

    def control(self, path, handler):
        self.control_routes[path] = handler

    def unauthenticated(self):
        return Answer(401, {"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                                      "status": "UNAUTHENTICATED"}})

    def forbidden(self, scopes):
        return Answer(403, {"error": {"code": 403, "message": "Request had insufficient authentication scopes.",
                                      "status": "PERMISSION_DENIED",
                                      "details": [{"reason": "ACCESS_TOKEN_SCOPE_INSUFFICIENT",
                                                   "metadata": {"scopes": " ".join(scopes)}}]}})

    def not_found(self, what="Requested entity was not found."):
        return Answer(404, {"error": {"code": 404, "message": what, "status": "NOT_FOUND"}})

    def bad_request(self, message):
        return Answer(400, {"error": {"code": 400, "message": message, "status": "INVALID_ARGUMENT"}})

    def now(self):
        with self.lock:
            return self.clock_ms

    # --- the machinery ---------------------------------------------------------------------
    def take_fault(self, method, path):
        with self.lock:
            for i, f in enumerate(self.faults):
                if f.get("method", method) == method and path.startswith(f.get("path", "")):
                    return self.faults.pop(i)
        return None

    def check_token(self, req, scopes):
        auth = req.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return self.unauthenticated(), ""
        token = auth[len("Bearer "):]
        with self.lock:
            t = self.tokens.get(token)
            if t is None or (t.get("expires") is not None and t["expires"] <= self.clock_ms):
                return self.unauthenticated(), token[-4:]
            if scopes and not any(s in t["scopes"] for s in scopes):
                return self.forbidden(scopes), token[-4:]
        return None, token[-4:]

    def dispatch(self, req):
        fault = self.take_fault(req.method, req.path)
        if fault and fault.get("drop"):
            return "drop", ""
        if fault and fault.get("expireToken"):
            auth = req.headers.get("Authorization", "")
            with self.lock:
                t = self.tokens.get(auth[len("Bearer "):])
                if t is not None:
                    t["expires"] = self.clock_ms
        if fault and fault.get("status"):
            headers = {}
            if "retryAfter" in fault:
                headers["Retry-After"] = str(fault["retryAfter"])
            body = fault.get("body") or {"error": {"code": fault["status"], "message": fault.get("message", "Fault."),
                                                   "status": "FAULT"}}
            return Answer(fault["status"], body, headers), ""
        for method, rx, scopes, handler in self.routes:
            m = rx.match(req.path)
            if not m or method != req.method:
                continue
            req.params = {k: urllib.parse.unquote(v) for k, v in m.groupdict().items()}
            tail = ""
            if scopes is not None:
                refusal, tail = self.check_token(req, scopes)
                if refusal:
                    return refusal, tail
            return handler(req), tail
        return self.not_found("No such route."), ""

    def record(self, req, status, tail):
        with self.lock:
            self.log.append({"method": req.method, "path": req.path, "query": req.query,
                             "token": tail, "status": status, "at": self.clock_ms})

    def handler_class(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out as two writes: without this a kept-alive client waits
            # for its delayed ACK on every answer.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def handle_any(self):
                url = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                if length > service.max_body:
                    self.send_error(413)
                    return
                body = self.rfile.read(length) if length else b""
                req = Request(self.command, url.path, urllib.parse.parse_qsl(url.query, keep_blank_values=True),
                              self.headers, body)
                answer, tail = service.dispatch(req)
                if answer == "drop":
                    service.record(req, 0, tail)
                    self.close_connection = True
                    try:
                        self.connection.shutdown(2)
                    except OSError:
                        pass
                    return
                service.record(req, answer.status, tail)
                if answer.raw is not None:
                    data = answer.raw
                elif answer.body is not None:
                    data = json.dumps(answer.body).encode("utf-8")
                else:
                    data = b""
                self.send_response(answer.status)
                if data:
                    self.send_header("Content-Type", answer.content_type)
                for k, v in answer.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

        return Handler

    def control_handler_class(self):
        service = self

        class Control(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    arg = json.loads(raw.decode("utf-8")) if raw else None
                    out = service.control_call(self.path, arg)
                    status = 200
                except Exception as e:  # the test sees what went wrong
                    out, status = {"error": repr(e)}, 500
                data = json.dumps(out).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = handle_any

        return Control

    def control_call(self, path, arg):
        with self.lock:
            if path == "/fault":
                self.faults.extend(arg if isinstance(arg, list) else [arg])
                return {}
            if path == "/tokens":
                self.tokens.update(arg)
                return {}
            if path == "/clock":
                if arg is not None:
                    self.clock_ms = int(arg)
                return self.clock_ms
            if path == "/log":
                return self.log
            if path == "/forget-log":
                self.log = []
                return {}
            if path == "/state":
                return self.state
            if path in self.control_routes:
                return self.control_routes[path](arg)
        raise KeyError(path)

    def serve(self, argv):
        port, control_port, cert, key = int(argv[1]), int(argv[2]), argv[3], argv[4]
        server = ThreadingServer(("127.0.0.1", port), self.handler_class())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        control = ThreadingServer(("127.0.0.1", control_port), self.control_handler_class())
        threading.Thread(target=control.serve_forever, daemon=True).start()
        print("ready", flush=True)
        server.serve_forever()
