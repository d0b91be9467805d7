"""A loopback HTTPS server for the window tests that plays outside services answering JSON,
with the run's certificate (see updates_e2e.make_certificates)."""

import http.server
import json
import ssl
import threading

from webdriver_support import free_port


class TlsJsonServer:
    """A loopback HTTPS server (the run's certificate) that plays outside services: `answer` gets
    (method, host, path, query, headers, body) for every request and gives (status, JSON body, an
    XML text or None, extra headers). Every request is recorded in `seen`."""

    def __init__(self, cert, key, answer):
        self.lock = threading.Lock()
        self.seen = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                host = (self.headers.get("Host") or "").split(":")[0]
                path, _, query = self.path.partition("?")
                with server.lock:
                    server.seen.append({"method": self.command, "host": host, "path": self.path,
                                        "authorization": self.headers.get("Authorization") or "", "body": body})
                status, reply, headers = answer(self.command, host, path, query, self.headers, body)
                # A text is sent as it is, as XML (the AWS query protocol answers in XML).
                if isinstance(reply, str):
                    data, kind = reply.encode(), "text/xml"
                else:
                    data, kind = (b"" if reply is None else json.dumps(reply).encode()), "application/json"
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            do_GET = handle_any
            do_POST = handle_any
            do_PATCH = handle_any

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def requests(self, path=None):
        with self.lock:
            return [r for r in self.seen if path is None or r["path"] == path]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
