#!/usr/bin/python3
"""A registry token server for tests: answers GET /token?service=…&scope=… with an RS256 JWT that
docker-registry trusts (its certificate travels in the x5c header).

Usage: registry_token_server.py PORT KEY.pem CERT.pem ISSUER USER:PASSWORD MODE [TLS_CERT TLS_KEY]
MODE "anonymous-pull" also gives pull tokens without a sign-in; "signed-in" only with one.
It prints "ready" once listening and logs every request as one JSON line on stderr
(path and whether a Basic sign-in came along, never the sign-in itself).
"""
import base64
import ssl
import json
import sys
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import jwt
from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding

PORT = int(sys.argv[1])
KEY = open(sys.argv[2], "rb").read()
CERT = x509.load_pem_x509_certificate(open(sys.argv[3], "rb").read())
ISSUER = sys.argv[4]
USER = sys.argv[5]
ANONYMOUS_PULL = sys.argv[6] == "anonymous-pull"
TLS = sys.argv[7:9]
X5C = [base64.b64encode(CERT.public_bytes(Encoding.DER)).decode()]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        auth = self.headers.get("Authorization", "")
        signed_in = False
        if auth.startswith("Basic "):
            signed_in = base64.b64decode(auth[6:]).decode() == USER
            if not signed_in:
                return self.answer(401, {"errors": [{"code": "UNAUTHORIZED", "message": "bad sign-in"}]})
        sys.stderr.write(json.dumps({"path": url.path, "query": url.query, "basic": auth.startswith("Basic ")}) + "\n")
        sys.stderr.flush()
        access = []
        for scope in query.get("scope", []):
            kind, name, actions = scope.split(":", 2)
            wanted = actions.split(",")
            if not signed_in:
                wanted = [a for a in wanted if a == "pull" and ANONYMOUS_PULL]
            if wanted:
                access.append({"type": kind, "name": name, "actions": wanted})
        if not signed_in and not access:
            return self.answer(401, {"errors": [{"code": "UNAUTHORIZED", "message": "sign in first"}]})
        now = int(time.time())
        claims = {"iss": ISSUER, "sub": USER.split(":")[0] if signed_in else "", "aud": query.get("service", [""])[0],
                  "exp": now + 600, "nbf": now - 10, "iat": now, "jti": uuid.uuid4().hex, "access": access}
        token = jwt.encode(claims, KEY, algorithm="RS256", headers={"x5c": X5C})
        self.answer(200, {"token": token, "expires_in": 600})

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
if TLS:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(TLS[0], TLS[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
