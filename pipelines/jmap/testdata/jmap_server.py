"""A JMAP server for tests (RFC 8620 core, RFC 8621 mail and submission), over TLS on 127.0.0.1.

It plays Fastmail's API for one account: the session resource, Mailbox/get, Email/query,
Email/get, Email/set, Email/import, Identity/get, EmailSubmission/set with its implicit
Email/set, blob upload and download, method errors, set errors and 429 answers. Submissions
are relayed to an SMTP server (the tests' aiosmtpd).

Settings come from the environment:
  JMAP_PORT, JMAP_DIR (cert.pem and key.pem; requests.txt is written there), JMAP_TOKEN (the
  bearer token it accepts), JMAP_USER (the session's username), JMAP_SMTP_PORT, JMAP_SMTP_USER,
  JMAP_SMTP_PASSWORD (where submissions go; none: they are only recorded).

The test steers it with files in JMAP_DIR, read before every request:
  add-*.json       emails to put in: {"mailbox": name, "raw": text, "keywords": {...},
                   "receivedAt": RFC 3339 text}; each file is taken in and deleted
  control.json     {"throttle": n (answer the next n requests with 429), "retryAfter": seconds,
                   "refuseSubmission": {set error}, "refuseImport": {set error},
                   "refuseUpdate": {set error}, "methodError": {method name: error arguments},
                   "noSent": true, "identities": [...], "sessionBody": {...},
                   "dropImplicitSet": true}
                   a "throttle" count is used up as it is answered
Prints "ready" when it listens.
"""
import base64
import email
import email.policy
import hashlib
import http.server
import json
import os
import smtplib
import ssl
import sys
import threading
from datetime import datetime, timezone

env = os.environ
DIR = env["JMAP_DIR"]
PORT = int(env["JMAP_PORT"])
TOKEN = env.get("JMAP_TOKEN", "test-token")
USER = env.get("JMAP_USER", "ann@example.com")
ACCOUNT = "u1"
BASE = "https://127.0.0.1:%d" % PORT
LOCK = threading.Lock()

STATE = {"n": 0, "qs": 0}
MAILBOXES = [
    {"id": "mb-inbox", "name": "Inbox", "role": "inbox", "parentId": None},
    {"id": "mb-drafts", "name": "Drafts", "role": "drafts", "parentId": None},
    {"id": "mb-sent", "name": "Sent", "role": "sent", "parentId": None},
    {"id": "mb-archive", "name": "Archive", "role": "archive", "parentId": None},
    {"id": "mb-junk", "name": "Spam", "role": "junk", "parentId": None},
    {"id": "mb-work", "name": "Work", "role": None, "parentId": None},
    {"id": "mb-clients", "name": "Clients", "role": None, "parentId": "mb-work"},
]
EMAILS = {}  # id -> record
BLOBS = {}   # blob id -> bytes


def record(line):
    with open(os.path.join(DIR, "requests.txt"), "a") as f:
        f.write(line + "\n")


def control():
    path = os.path.join(DIR, "control.json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save_control(c):
    with open(os.path.join(DIR, "control.json"), "w") as f:
        json.dump(c, f)


def now_text():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def next_id(prefix):
    STATE["n"] += 1
    return "%s%d" % (prefix, STATE["n"])


def mailbox_id(name):
    for m in MAILBOXES:
        if m["name"] == name or m["id"] == name:
            return m["id"]
    return MAILBOXES[0]["id"]


def raw_headers(raw):
    """The header fields as [{"name", "value"}] with the values as written (RFC 8621 Raw)."""
    head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace")
    out = []
    for line in head.split("\r\n"):
        if line[:1] in (" ", "\t") and out:
            out[-1]["value"] += "\r\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            out.append({"name": name, "value": value})
    return out


def add_email(raw, mailbox, keywords=None, received=None):
    blob = "B" + hashlib.sha1(raw).hexdigest()[:16]
    BLOBS[blob] = raw
    eid = next_id("M")
    EMAILS[eid] = {
        "id": eid,
        "blobId": blob,
        "threadId": "T" + eid,
        "mailboxIds": {mailbox: True},
        "keywords": dict(keywords or {}),
        "receivedAt": received or now_text(),
        "size": len(raw),
        "headers": raw_headers(raw),
    }
    STATE["qs"] += 1
    return eid


def take_added():
    for name in sorted(os.listdir(DIR)):
        if name.startswith("add-") and name.endswith(".json"):
            path = os.path.join(DIR, name)
            with open(path) as f:
                seed = json.load(f)
            os.remove(path)
            raw = seed["raw"].encode("utf-8")
            if "rawBase64" in seed:
                raw = base64.b64decode(seed["rawBase64"])
            add_email(raw, mailbox_id(seed.get("mailbox", "Inbox")), seed.get("keywords"),
                      seed.get("receivedAt"))


def apply_patch(record_, patch):
    for key, value in patch.items():
        if key == "mailboxIds":
            record_["mailboxIds"] = dict(value)
        elif key == "keywords":
            record_["keywords"] = dict(value)
        elif "/" in key:
            top, sub = key.split("/", 1)
            target = record_.setdefault(top, {})
            if value is None:
                target.pop(sub, None)
            else:
                target[sub] = value
    STATE["qs"] += 1


def method_error(kind, description=None):
    out = {"type": kind}
    if description:
        out["description"] = description
    return out


def relay(raw, envelope):
    port = env.get("JMAP_SMTP_PORT")
    record("RELAY " + json.dumps(envelope))
    if not port:
        return
    context = ssl._create_unverified_context()  # the loopback sink's certificate is the test's own
    with smtplib.SMTP_SSL("127.0.0.1", int(port), context=context, timeout=20) as smtp:
        smtp.login(env.get("JMAP_SMTP_USER", "alice"), env.get("JMAP_SMTP_PASSWORD", "wonderland"))
        smtp.sendmail(envelope["mailFrom"], envelope["rcptTo"], raw)


def header_addresses(raw, names):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = []
    for name in names:
        for value in msg.get_all(name, []):
            for addr in getattr(value, "addresses", []):
                out.append(addr.addr_spec)
    return out


def run_calls(calls, ctl):
    responses = []
    created = {}
    errors = ctl.get("methodError", {})
    for name, args, call_id in calls:
        if name in errors:
            responses.append(["error", errors[name], call_id])
            continue
        if args.get("accountId") != ACCOUNT:
            responses.append(["error", method_error("accountNotFound"), call_id])
            continue
        if name == "Mailbox/get":
            lst = [m for m in MAILBOXES if not (ctl.get("noSent") and m["role"] == "sent")]
            responses.append([name, {"accountId": ACCOUNT, "list": lst, "state": "1"}, call_id])
        elif name == "Email/query":
            flt = args.get("filter") or {}
            found = []
            for e in EMAILS.values():
                if "inMailbox" in flt and not e["mailboxIds"].get(flt["inMailbox"]):
                    continue
                if "hasKeyword" in flt and not e["keywords"].get(flt["hasKeyword"]):
                    continue
                if "header" in flt:
                    hname, hvalue = flt["header"]
                    if not any(h["name"].lower() == hname.lower() and h["value"].strip() == hvalue
                               for h in e["headers"]):
                        continue
                found.append(e)
            found.sort(key=lambda e: e["receivedAt"], reverse=True)
            ids = [e["id"] for e in found][: int(args.get("limit", 100))]
            responses.append([name, {"accountId": ACCOUNT, "ids": ids,
                                     "queryState": "qs%d" % STATE["qs"], "position": 0}, call_id])
        elif name == "Email/get":
            props = args.get("properties")
            lst, missing = [], []
            for i in args.get("ids") or []:
                e = EMAILS.get(created.get(i[1:], i) if i.startswith("#") else i)
                if not e:
                    missing.append(i)
                    continue
                out = {k: v for k, v in e.items() if props is None or k in props or k == "id"}
                if props is None or "subject" in props:
                    out["subject"] = next((h["value"].strip() for h in e["headers"]
                                           if h["name"].lower() == "subject"), None)
                lst.append(out)
            responses.append([name, {"accountId": ACCOUNT, "list": lst, "notFound": missing}, call_id])
        elif name == "Email/set":
            out = {"accountId": ACCOUNT, "updated": {}, "destroyed": []}
            for eid, patch in (args.get("update") or {}).items():
                if ctl.get("refuseUpdate"):
                    out.setdefault("notUpdated", {})[eid] = ctl["refuseUpdate"]
                elif eid not in EMAILS:
                    out.setdefault("notUpdated", {})[eid] = {"type": "notFound"}
                else:
                    apply_patch(EMAILS[eid], patch)
                    out["updated"][eid] = None
            for eid in args.get("destroy") or []:
                if EMAILS.pop(eid, None) is not None:
                    out["destroyed"].append(eid)
                    STATE["qs"] += 1
            responses.append([name, out, call_id])
        elif name == "Email/import":
            out = {"accountId": ACCOUNT, "created": {}}
            for cid, seed in (args.get("emails") or {}).items():
                if ctl.get("refuseImport"):
                    out.setdefault("notCreated", {})[cid] = ctl["refuseImport"]
                    continue
                raw = BLOBS.get(seed.get("blobId"))
                if raw is None:
                    out.setdefault("notCreated", {})[cid] = {"type": "blobNotFound"}
                    continue
                mb = next(iter(seed.get("mailboxIds") or {"mb-inbox": True}))
                eid = add_email(raw, mb, seed.get("keywords"))
                created[cid] = eid
                out["created"][cid] = {"id": eid, "blobId": EMAILS[eid]["blobId"],
                                       "threadId": EMAILS[eid]["threadId"], "size": len(raw)}
            responses.append([name, out, call_id])
        elif name == "Identity/get":
            ids = ctl.get("identities", [{"id": "I1", "email": USER, "name": "Ann"}])
            responses.append([name, {"accountId": ACCOUNT, "list": ids, "state": "1"}, call_id])
        elif name == "EmailSubmission/set":
            out = {"accountId": ACCOUNT, "created": {}}
            done = {}
            for cid, seed in (args.get("create") or {}).items():
                eid = seed.get("emailId", "")
                if eid.startswith("#"):
                    eid = created.get(eid[1:], "")
                e = EMAILS.get(eid)
                if ctl.get("refuseSubmission"):
                    out.setdefault("notCreated", {})[cid] = ctl["refuseSubmission"]
                    continue
                if not e:
                    out.setdefault("notCreated", {})[cid] = {"type": "invalidProperties",
                                                             "description": "No such email"}
                    continue
                raw = BLOBS[e["blobId"]]
                envelope = seed.get("envelope")
                if envelope:
                    env_out = {"mailFrom": envelope["mailFrom"]["email"],
                               "rcptTo": [r["email"] for r in envelope["rcptTo"]]}
                else:
                    env_out = {"mailFrom": USER,
                               "rcptTo": header_addresses(raw, ["To", "Cc", "Bcc"])}
                relay(raw, env_out)
                sid = next_id("S")
                out["created"][cid] = {"id": sid}
                done[cid] = eid
            responses.append([name, out, call_id])
            patches = args.get("onSuccessUpdateEmail") or {}
            if patches and done and not ctl.get("dropImplicitSet"):
                implicit = {"accountId": ACCOUNT, "updated": {}}
                for ref, patch in patches.items():
                    eid = done.get(ref[1:]) if ref.startswith("#") else ref
                    if eid in EMAILS:
                        apply_patch(EMAILS[eid], patch)
                        implicit["updated"][eid] = None
                responses.append(["Email/set", implicit, call_id])
        else:
            responses.append(["error", method_error("unknownMethod"), call_id])
    return responses


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def gate(self):
        with LOCK:
            take_added()
            ctl = control()
            if ctl.get("throttle", 0) > 0:
                ctl["throttle"] -= 1
                save_control(ctl)
                record("429 " + self.command + " " + self.path)
                retry = ctl.get("retryAfter")
                headers = [("Retry-After", str(retry))] if retry is not None else []
                self.reply(429, {"type": "urn:ietf:params:jmap:error:limit",
                                 "status": 429, "detail": "Slow down"},
                           "application/problem+json", headers)
                return None
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            self.reply(401, {"status": 401, "detail": "Unauthorized"}, "application/problem+json")
            return None
        return ctl

    def do_GET(self):
        ctl = self.gate()
        if ctl is None:
            return
        if self.path == "/jmap/session":
            record("GET session")
            body = ctl.get("sessionBody") or {
                "capabilities": {"urn:ietf:params:jmap:core": {"maxSizeUpload": 50000000},
                                 "urn:ietf:params:jmap:mail": {},
                                 "urn:ietf:params:jmap:submission": {}},
                "accounts": {ACCOUNT: {"name": USER, "isPersonal": True, "isReadOnly": False,
                                       "accountCapabilities": {}}},
                "primaryAccounts": {"urn:ietf:params:jmap:mail": ACCOUNT,
                                    "urn:ietf:params:jmap:submission": ACCOUNT},
                "username": USER,
                "apiUrl": BASE + "/jmap/api/",
                "downloadUrl": BASE + "/jmap/download/{accountId}/{blobId}/{name}?type={type}",
                "uploadUrl": BASE + "/jmap/upload/{accountId}/",
                "eventSourceUrl": BASE + "/jmap/event/",
                "state": "s1",
            }
            self.reply(200, body)
            return
        if self.path.startswith("/jmap/download/"):
            parts = self.path.split("?")[0].split("/")
            record("GET download " + "/".join(parts[3:]))
            blob = BLOBS.get(parts[4]) if len(parts) > 4 else None
            if parts[3] != ACCOUNT or blob is None:
                self.reply(404, {"status": 404, "detail": "Not found"}, "application/problem+json")
                return
            self.reply(200, blob, "message/rfc822")
            return
        self.reply(404, {"status": 404, "detail": "Not found"}, "application/problem+json")

    def do_POST(self):
        ctl = self.gate()
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        if ctl is None:
            return
        if self.path.startswith("/jmap/upload/"):
            account = self.path.split("/")[3]
            record("POST upload " + account)
            blob = "U" + hashlib.sha1(data).hexdigest()[:16]
            with LOCK:
                BLOBS[blob] = data
            self.reply(201, {"accountId": account, "blobId": blob,
                             "type": self.headers.get("Content-Type", ""), "size": len(data)})
            return
        if self.path != "/jmap/api/":
            self.reply(404, {"status": 404, "detail": "Not found"}, "application/problem+json")
            return
        try:
            request = json.loads(data)
            using = request["using"]
            calls = request["methodCalls"]
        except (ValueError, KeyError, TypeError):
            self.reply(400, {"type": "urn:ietf:params:jmap:error:notRequest", "status": 400},
                       "application/problem+json")
            return
        known = {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail",
                 "urn:ietf:params:jmap:submission"}
        unknown = [u for u in using if u not in known]
        if unknown:
            self.reply(400, {"type": "urn:ietf:params:jmap:error:unknownCapability",
                             "status": 400, "detail": "Unknown: " + ", ".join(unknown)},
                       "application/problem+json")
            return
        record("POST api " + " ".join(c[0] for c in calls))
        with LOCK:
            try:
                if any(c[0].startswith("EmailSubmission") for c in calls) and \
                        "urn:ietf:params:jmap:submission" not in using:
                    responses = [["error", method_error("unknownMethod"), c[2]] for c in calls]
                else:
                    responses = run_calls(calls, ctl)
            except Exception as e:  # a fault of ours shows as serverFail, as a real server's would
                record("FAULT " + repr(e))
                responses = [["error", method_error("serverFail", repr(e)), c[2]] for c in calls]
        self.reply(200, {"methodResponses": responses, "sessionState": "s1"})


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "cert.pem"), os.path.join(DIR, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
