"""Our fake of Google's sign-in and Gmail API (v1) for tests, on the FakeService base.

Sign-in: GET /o/oauth2/v2/auth redirects to the redirect_uri with a code (the scopes asked are
granted; "pickedIds" set through /oauth grants files picked in the sign-in page); POST /token
answers authorization_code and refresh_token grants with tokens on the test clock.

Gmail (under /gmail/v1/users/me): profile, labels (list, create), history (messageAdded and
labelAdded records, 404 for a position older than the kept history), messages (list with a `q`
subset: from:, to:, subject:, has:attachment, is:unread, is:starred, label:, words; get with
format=full trees made by Python's email package; send; modify; trash), attachments, drafts.
Every raw message sent or saved is read by Python's email package: its defects, bare LF or CR,
lines over 998 octets and the headers are recorded under state["sent"] / state["drafts"]; a
message with a defect or a broken line is refused with 400 and stored nowhere. Bcc stays only
in the Sent copy.

Control (besides the base's): POST /seed {"raw": text, "labels": [...], "threadId"?} → {"id"},
POST /oauth {"pickedIds": [...], "refuse": "access_denied"?}, POST /labels [{"id","name"}],
POST /forget-history (positions before now answer 404), POST /refresh {refresh token: [scopes]}, POST /busy {calendar id: [{"start", "end"}]}.

Calendar: events listed (with the calendar's time zone) and inserted under
/calendar/v3/calendars/{id}/events (a dateTime without offset needs a timeZone); POST
/calendar/v3/freeBusy answers the busy times set through /busy; an unknown
calendar gets Google's notFound error entry.

Drive (per-file access): POST /upload/drive/v3/files?uploadType=resumable opens a session
({"name", "parents"} and X-Upload-Content-Length) and answers its address in Location; a PUT
to that address stores the bytes (their length must match) and answers the file. Control POST
/upload-location {"location": address} makes the next session answer that address instead.
Comments: GET /drive/v3/files/{id}/comments (startModifiedTime, pageSize, pageToken; 404 for a
file that is not there), POST .../comments/{cid}/replies (as the account's user; "action"
"resolve" resolves); GET /drive/v3/about. Control POST /drive-file {"id", "name", "mimeType"},
POST /comment {"file", "content", "author", "me"?, "createdMs"?, "mentions"?, "reply": cid?}
→ {"id"}.
Sheets (v4 values): GET /v4/spreadsheets/{id}/values/{A1} (quoted tab names, 'it''s'; cells as
shown, trailing empty cells and rows left out), POST .../values/{A1}:append (RAW, INSERT_ROWS:
the row goes below the table that starts at A1), POST .../values:batchUpdate (RAW, one cell per
range). Control POST /sheet {"id", "tabs": {name: [[cells]]}} (the first tab is the one a range
without a tab reads); a cell {"f": formula, "v": shown} is a formula, read as what it shows.
Docs (v1): GET /v1/documents/{id} (the text as paragraphs of one run each), POST
/v1/documents/{id}:batchUpdate (replaceAllText with matchCase, insertText at the end); Drive
POST /drive/v3/files/{id}/copy copies a doc. Control POST /doc {"id", "title", "text"}.
Control POST /event {"calendar"?, "event"} puts an event in a calendar.
Calendar sync: a listing without syncToken leaves cancelled events out; every listing pages by
maxResults and pageToken, its last page carrying nextSyncToken; a listing with syncToken answers
the events changed since that token (a cancelled one as its id and status) and refuses timeMin
or timeMax beside it; a token taken before POST /forget-sync {"calendar"?}, unknown, or of
another calendar answers 410 Gone (fullSyncRequired). Control POST /event-change {"calendar"?,
"id", "set"?, "cancel"?} edits or cancels an event as someone else would.
Changes: GET /drive/v3/changes/startPageToken and /drive/v3/changes (pageToken, pageSize; the
last page carries newStartPageToken). Control POST /drive-change {"fileId", "removed"?, "file"?}.
"""
import base64
import email
import email.header
import email.policy
import hashlib
import itertools
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_service import Answer, FakeService  # noqa: E402

SCOPE = "https://www.googleapis.com/auth/"
READ = [SCOPE + s for s in ("gmail.readonly", "gmail.modify", "gmail.compose")] + ["https://mail.google.com/"]
SEND = [SCOPE + s for s in ("gmail.send", "gmail.compose", "gmail.modify")] + ["https://mail.google.com/"]
COMPOSE = [SCOPE + s for s in ("gmail.compose", "gmail.modify")] + ["https://mail.google.com/"]
MODIFY = [SCOPE + "gmail.modify", "https://mail.google.com/"]
EVENTS = [SCOPE + s for s in ("calendar.events.owned", "calendar.events", "calendar")]
FREEBUSY = [SCOPE + s for s in ("calendar.freebusy", "calendar.readonly", "calendar")]
ME = "/gmail/v1/users/me"
DRIVE = [SCOPE + s for s in ("drive.file", "drive")]


def b64url(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class GoogleFake(FakeService):
    def __init__(self):
        super().__init__()
        self.user = os.environ.get("GOOGLE_FAKE_USER", "ann@example.com")
        self.ids = itertools.count(0x18c0000000000001)
        self.history_ids = itertools.count(1001)
        self.state.update({
            "messages": {},       # id -> {"raw": bytes as latin-1 text, "labelIds", "threadId", "internalDate"}
            "order": [],
            "history": [],        # {"id", "messagesAdded"|"labelsAdded": [...]}
            "historyFloor": 1000,
            "historyId": 1000,
            "labels": [{"id": i, "name": i, "type": "system"} for i in
                       ("INBOX", "SENT", "DRAFT", "SPAM", "TRASH", "UNREAD", "STARRED", "IMPORTANT")],
            "sent": [],
            "drafts": [],
            "oauth": {"pickedIds": [], "refuse": None},
            "codes": {},
            "refresh": {},        # refresh token -> scopes
            "busy": {"primary": []},  # calendar id -> [{"start", "end"}]
            "freeBusyAsked": [],
            "calendarZones": {"primary": "Europe/Berlin"},
            "events": {},         # calendar id -> [event]
            "eventsCreated": [],  # {"calendar", "sendUpdates", "body"}
            "driveFiles": {},     # id -> {"id", "name", "parents", "size", "sha256"}
            "uploadSessions": {},  # upload id -> {"name", "parents", "length"}
            "uploadLocation": None,
            "calendarSeq": {},     # calendar id -> the number of its last change
            "syncTokens": {},      # token -> [calendar id, change number it was taken at]
            "syncCount": 0,        # tokens handed out
        })
        self.attachments = {}
        r = self.route
        r("GET", "/o/oauth2/v2/auth", None, self.authorize)
        r("POST", "/token", None, self.token)
        r("GET", "/v1/userinfo", [], self.userinfo)
        r("GET", ME + "/profile", READ + SEND, self.profile)
        r("GET", ME + "/labels", READ, self.labels)
        r("POST", ME + "/labels", MODIFY + [SCOPE + "gmail.labels"], self.create_label)
        r("GET", ME + "/history", READ, self.history)
        r("GET", ME + "/messages", READ, self.list_messages)
        r("GET", ME + "/messages/{id}", READ, self.get_message)
        r("GET", ME + "/messages/{id}/attachments/{aid}", READ, self.get_attachment)
        r("POST", ME + "/messages/send", SEND, self.send)
        r("POST", "/upload" + ME + "/messages/send", SEND, self.send_upload)
        r("POST", ME + "/messages/{id}/modify", MODIFY, self.modify)
        r("POST", ME + "/drafts", COMPOSE, self.create_draft)
        r("POST", "/calendar/v3/freeBusy", FREEBUSY, self.free_busy)
        r("GET", "/calendar/v3/calendars/{cal}/events", EVENTS, self.list_events)
        r("POST", "/calendar/v3/calendars/{cal}/events", EVENTS, self.insert_event)
        r("POST", "/upload/drive/v3/files", DRIVE, self.upload_session)
        r("PUT", "/upload/drive/v3/files", DRIVE, self.upload_content)
        r("GET", "/drive/v3/about", DRIVE, self.drive_about)
        r("GET", "/drive/v3/files/{fid}", DRIVE, self.get_drive_file)
        r("GET", "/drive/v3/files/{fid}/comments", DRIVE, self.list_comments)
        r("POST", "/drive/v3/files/{fid}/comments/{cid}/replies", DRIVE, self.post_reply)
        r("GET", "/v4/spreadsheets/{sid}/values/{rng}", DRIVE, self.sheet_values)
        r("POST", "/v4/spreadsheets/{sid}/values/{rng}", DRIVE, self.sheet_append)
        r("POST", "/v4/spreadsheets/{sid}/values:batchUpdate", DRIVE, self.sheet_batch_update)
        r("GET", "/v1/documents/{did}", DRIVE, self.get_doc)
        r("POST", "/v1/documents/{did}", DRIVE, self.update_doc)
        r("POST", "/drive/v3/files/{fid}/copy", DRIVE, self.copy_file)
        r("GET", "/drive/v3/changes/startPageToken", DRIVE, self.start_page_token)
        r("GET", "/drive/v3/changes", DRIVE, self.list_changes)
        self.control("/event", self.add_event)
        self.control("/event-change", self.change_event)
        self.control("/forget-sync", self.forget_sync)
        self.control("/drive-change", self.add_change)
        self.control("/doc", self.add_doc)
        self.control("/sheet", self.add_sheet)
        self.control("/drive-file", self.add_drive_file)
        self.control("/comment", self.add_comment)
        self.control("/upload-location", lambda arg: self.state.update({"uploadLocation": arg["location"]}) or {})
        self.control("/seed", self.seed)
        self.control("/oauth", lambda arg: self.state["oauth"].update(arg) or {})
        self.control("/labels", lambda arg: self.state["labels"].extend(arg) or {})
        self.control("/forget-history", self.forget_history)
        self.control("/busy", lambda arg: self.state["busy"].update(arg) or {})
        self.control("/refresh", lambda arg: self.state["refresh"].update(arg) or {})
        self.control("/message", lambda arg: self.public_message(arg))

    # --- state ---------------------------------------------------------------------------
    def next_history(self):
        self.state["historyId"] = next(self.history_ids)
        return self.state["historyId"]

    def add_message(self, raw, label_ids, thread_id=None):
        mid = "%x" % next(self.ids)
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        if thread_id is None:
            refs = (msg.get("In-Reply-To") or "") + " " + (msg.get("References") or "")
            for other_id in self.state["order"]:
                other = self.state["messages"][other_id]
                if other["messageId"] and other["messageId"] in refs:
                    thread_id = other["threadId"]
                    break
        rec = {"raw": raw.decode("latin-1"), "labelIds": list(label_ids), "threadId": thread_id or mid,
               "internalDate": str(self.clock_ms), "messageId": (msg.get("Message-ID") or "").strip()}
        self.state["messages"][mid] = rec
        self.state["order"].append(mid)
        hid = self.next_history()
        self.state["history"].append({"id": str(hid), "messagesAdded": [{"message": self.brief(mid)}]})
        return mid

    def brief(self, mid):
        rec = self.state["messages"][mid]
        return {"id": mid, "threadId": rec["threadId"], "labelIds": list(rec["labelIds"])}

    def seed(self, arg):
        raw = arg["raw"].encode("utf-8") if "rawBase64" not in arg else base64.b64decode(arg["rawBase64"])
        return {"id": self.add_message(raw, arg.get("labels", ["INBOX", "UNREAD"]), arg.get("threadId"))}

    def forget_history(self, arg):
        self.state["historyFloor"] = self.state["historyId"]
        return {}

    # --- sign-in ---------------------------------------------------------------------------
    def authorize(self, req):
        redirect = req.q("redirect_uri", "")
        state = req.q("state", "")
        if not redirect.startswith("http://127.0.0.1:") and not redirect.startswith("http://localhost:"):
            return self.bad_request("redirect_uri_mismatch")
        refuse = self.state["oauth"].get("refuse")
        if refuse:
            query = {"error": refuse, "state": state}
        else:
            code = "code-" + hashlib.sha256(os.urandom(8)).hexdigest()[:12]
            self.state["codes"][code] = {"scopes": req.q("scope", "").split(), "client": req.q("client_id"),
                                         "challenge": req.q("code_challenge")}
            query = {"code": code, "state": state, "scope": req.q("scope", "")}
            if self.state["oauth"].get("pickedIds"):
                # The picker's page: the files the user picked there come back with the code.
                query["picked_file_ids"] = ",".join(self.state["oauth"]["pickedIds"])
        return Answer(302, None, {"Location": redirect + "?" + urllib.parse.urlencode(query)})

    def issue(self, scopes):
        token = "ya29." + hashlib.sha256(os.urandom(16)).hexdigest()[:24]
        self.tokens[token] = {"scopes": list(scopes), "expires": self.clock_ms + 3_600_000}
        return token

    def token(self, req):
        form = dict(urllib.parse.parse_qsl(req.body.decode("utf-8")))
        grant = form.get("grant_type")
        if grant == "authorization_code":
            code = self.state["codes"].pop(form.get("code", ""), None)
            if code is None:
                return Answer(400, {"error": "invalid_grant", "error_description": "Bad code."})
            refresh = "1//r-" + hashlib.sha256(os.urandom(8)).hexdigest()[:16]
            self.state["refresh"][refresh] = code["scopes"]
            claims = b64url(json.dumps({"sub": "g-ann", "email": self.user}).encode())
            return Answer(200, {"access_token": self.issue(code["scopes"]), "expires_in": 3599,
                                "refresh_token": refresh, "scope": " ".join(code["scopes"]),
                                "token_type": "Bearer",
                                "id_token": b64url(b'{"alg":"none"}') + "." + claims + ".sig"})
        if grant == "refresh_token":
            scopes = self.state["refresh"].get(form.get("refresh_token", ""))
            if scopes is None:
                return Answer(400, {"error": "invalid_grant", "error_description": "Token has been expired or revoked."})
            return Answer(200, {"access_token": self.issue(scopes), "expires_in": 3599,
                                "scope": " ".join(scopes), "token_type": "Bearer"})
        return Answer(400, {"error": "unsupported_grant_type"})

    # --- Gmail -----------------------------------------------------------------------------
    def profile(self, req):
        return Answer(200, {"emailAddress": self.user, "messagesTotal": len(self.state["order"]),
                            "historyId": str(self.state["historyId"])})

    def labels(self, req):
        return Answer(200, {"labels": self.state["labels"]})

    def create_label(self, req):
        body = req.json() or {}
        name = body.get("name", "")
        if any(l["name"].lower() == name.lower() for l in self.state["labels"]):
            return Answer(409, {"error": {"code": 409, "message": "Label name exists or conflicts",
                                          "status": "ALREADY_EXISTS"}})
        label = {"id": "Label_%d" % (len(self.state["labels"]) + 1), "name": name, "type": "user"}
        self.state["labels"].append(label)
        return Answer(200, label)

    def history(self, req):
        try:
            start = int(req.q("startHistoryId", ""))
        except ValueError:
            return self.bad_request("Invalid startHistoryId")
        if start < self.state["historyFloor"]:
            return self.not_found()
        kind = req.q("historyTypes", "messageAdded")
        key = "messagesAdded" if kind == "messageAdded" else "labelsAdded"
        label = req.q("labelId")
        size = int(req.q("maxResults", "100"))
        records = []
        for h in self.state["history"]:
            if int(h["id"]) <= start or key not in h:
                continue
            entries = [e for e in h[key] if label is None or label in e["message"]["labelIds"]]
            if entries:
                records.append({"id": h["id"], key: entries})
        offset = int(req.q("pageToken", "0"))
        page = records[offset:offset + size]
        out = {"historyId": str(self.state["historyId"])}
        if page:
            out["history"] = page
        if offset + size < len(records):
            out["nextPageToken"] = str(offset + size)
        return Answer(200, out)

    def parsed(self, mid):
        return email.message_from_bytes(self.state["messages"][mid]["raw"].encode("latin-1"),
                                        policy=email.policy.compat32)

    def matches(self, mid, query):
        rec = self.state["messages"][mid]
        msg = self.parsed(mid)
        text = rec["raw"].lower()
        # Gmail's {a b} is "a OR b".
        for word in re.findall(r"-?\{[^}]*\}|\S+", query):
            neg = word.startswith("-")
            word = word.lstrip("-").lower()
            if word.startswith("{"):
                ok = any(self.matches(mid, inner) for inner in word[1:-1].split())
                if ok == neg:
                    return False
                continue
            key, _, value = word.partition(":")
            if value and key in ("from", "to", "subject"):
                ok = value in (msg.get(key) or "").lower()
            elif value and key == "deliveredto":
                ok = any(value in (h or "").lower() for h in (msg.get_all("Delivered-To") or []) + [msg.get("To")])
            elif word == "has:attachment":
                ok = any(p.get_filename() for p in msg.walk())
            elif word == "is:unread":
                ok = "UNREAD" in rec["labelIds"]
            elif word == "is:starred":
                ok = "STARRED" in rec["labelIds"]
            elif key == "label" and value:
                ok = value.upper() in rec["labelIds"] or any(
                    l["name"].lower() == value and l["id"] in rec["labelIds"] for l in self.state["labels"])
            else:
                ok = word in text
            if ok == neg:
                return False
        return True

    def list_messages(self, req):
        query = req.q("q", "")
        size = int(req.q("maxResults", "100"))
        found = [m for m in reversed(self.state["order"]) if self.matches(m, query)]
        out = {"resultSizeEstimate": len(found)}
        if found:
            out["messages"] = [{"id": m, "threadId": self.state["messages"][m]["threadId"]} for m in found[:size]]
        return Answer(200, out)

    @staticmethod
    def headers_of(part):
        """Gmail lists headers decoded (RFC 2047) and unfolded, each as it stands in the message."""
        out = []
        for k, v in part.items():
            try:
                text = str(email.header.make_header(email.header.decode_header(v)))
            except Exception:
                text = v
            out.append({"name": k, "value": re.sub(r"\r?\n[ \t]", " ", text)})
        return out

    def part_tree(self, mid, part, part_id):
        node = {"partId": part_id, "mimeType": part.get_content_type(), "filename": part.get_filename() or "",
                "headers": self.headers_of(part)}
        if part.is_multipart():
            node["body"] = {"size": 0}
            node["parts"] = [self.part_tree(mid, p, (part_id + "." if part_id else "") + str(i))
                             for i, p in enumerate(part.get_payload())]
            return node
        data = part.get_payload(decode=True) or b""
        if node["filename"]:
            aid = "ANGj" + hashlib.sha256((mid + part_id).encode()).hexdigest()[:20]
            self.attachments[(mid, aid)] = data
            node["body"] = {"size": len(data), "attachmentId": aid}
        else:
            node["body"] = {"size": len(data), "data": b64url(data)}
        return node

    def public_message(self, mid):
        rec = self.state["messages"][mid]
        msg = self.parsed(mid)
        payload = self.part_tree(mid, msg, "")
        snippet = re.sub(r"\s+", " ", (msg.get_payload(decode=True) or b"").decode("utf-8", "replace")
                         if not msg.is_multipart() else "")[:100]
        return {"id": mid, "threadId": rec["threadId"], "labelIds": rec["labelIds"], "snippet": snippet,
                "historyId": str(self.state["historyId"]), "internalDate": rec["internalDate"],
                "sizeEstimate": len(rec["raw"]), "payload": payload}

    def get_message(self, req):
        mid = req.params["id"]
        if mid not in self.state["messages"]:
            return self.not_found()
        fmt = req.q("format", "full")
        if fmt == "raw":
            rec = self.state["messages"][mid]
            return Answer(200, {"id": mid, "threadId": rec["threadId"], "labelIds": rec["labelIds"],
                                "raw": b64url(rec["raw"].encode("latin-1"))})
        return Answer(200, self.public_message(mid))

    def get_attachment(self, req):
        mid = req.params["id"]
        if mid not in self.state["messages"]:
            return self.not_found()
        self.public_message(mid)
        data = self.attachments.get((mid, req.params["aid"]))
        if data is None:
            return self.not_found()
        return Answer(200, {"size": len(data), "data": b64url(data)})

    def read_raw(self, raw):
        """What Python's email package makes of an outgoing message; None and a reason when refused."""
        lines = raw.split(b"\r\n")
        problems = []
        if re.search(b"(?<!\r)\n|\r(?!\n)", raw):
            problems.append("bare line break")
        if any(len(line) > 998 for line in lines):
            problems.append("line over 998 octets")
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        problems += [type(d).__name__ for d in msg.defects]
        for part in msg.walk():
            problems += [type(d).__name__ for d in part.defects if d not in msg.defects]
        headers = {}
        for k, v in msg.items():
            headers.setdefault(k.lower(), []).append(str(v))
        return msg, headers, problems

    def accept_raw(self, raw, thread_id, kind):
        msg, headers, problems = self.read_raw(raw)
        try:
            body = msg.get_body(preferencelist=("plain",))
            text = body.get_content() if body is not None else ""
        except Exception:  # a body Python can't decode stays empty; its defects say why
            text = ""
        info = {"headers": headers, "defects": problems, "threadId": thread_id, "raw": raw.decode("latin-1"),
                "text": text,
                "recipients": [a for h in ("to", "cc", "bcc") for a in headers.get(h, [])]}
        if problems:
            info["refused"] = True
            self.state[kind].append(info)
            return None, self.bad_request("Invalid message: " + ", ".join(problems))
        if not headers.get("to") and not headers.get("cc") and not headers.get("bcc") and kind == "sent":
            return None, self.bad_request("Recipient address required")
        self.state[kind].append(info)
        return info, None

    def do_send(self, raw, thread_id):
        info, refusal = self.accept_raw(raw, thread_id, "sent")
        if refusal:
            return refusal
        mid = self.add_message(raw, ["SENT"], thread_id)
        info["id"] = mid
        info["threadId"] = self.state["messages"][mid]["threadId"]
        return Answer(200, self.brief(mid))

    def send(self, req):
        body = req.json()
        if not isinstance(body, dict) or not isinstance(body.get("raw"), str):
            return self.bad_request("'raw' RFC822 payload message string or uploading message via /upload/* URL required")
        try:
            raw = unb64url(body["raw"])
        except Exception:
            return self.bad_request("Invalid raw")
        return self.do_send(raw, body.get("threadId"))

    def send_upload(self, req):
        kind = req.q("uploadType", "")
        if kind == "media":
            return self.do_send(req.body, None)
        if kind == "multipart":
            ctype = req.headers.get("Content-Type", "")
            whole = b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + req.body
            parts = email.message_from_bytes(whole, policy=email.policy.compat32).get_payload()
            meta = {}
            raw = None
            for p in parts:
                if p.get_content_type() == "application/json":
                    import json
                    meta = json.loads(p.get_payload(decode=True) or b"{}")
                else:
                    raw = p.get_payload(decode=True)
            if raw is None:
                return self.bad_request("No message part")
            return self.do_send(raw, meta.get("threadId"))
        return self.bad_request("Unknown uploadType")

    def modify(self, req):
        mid = req.params["id"]
        if mid not in self.state["messages"]:
            return self.not_found()
        body = req.json() or {}
        rec = self.state["messages"][mid]
        known = {l["id"] for l in self.state["labels"]}
        for lid in body.get("addLabelIds", []) + body.get("removeLabelIds", []):
            if lid not in known:
                return self.bad_request("Invalid label: " + lid)
        added = [l for l in body.get("addLabelIds", []) if l not in rec["labelIds"]]
        rec["labelIds"] = [l for l in rec["labelIds"] if l not in body.get("removeLabelIds", [])] + added
        if added:
            hid = self.next_history()
            self.state["history"].append({"id": str(hid), "labelsAdded": [
                {"message": self.brief(mid), "labelIds": added}]})
        return Answer(200, self.brief(mid))

    def create_draft(self, req):
        body = req.json() or {}
        message = body.get("message") or {}
        try:
            raw = unb64url(message.get("raw", ""))
        except Exception:
            return self.bad_request("Invalid raw")
        info, refusal = self.accept_raw(raw, message.get("threadId"), "drafts")
        if refusal:
            return refusal
        mid = self.add_message(raw, ["DRAFT"], message.get("threadId"))
        info["id"] = mid
        return Answer(200, {"id": "r-" + mid, "message": self.brief(mid)})

    # --- Calendar --------------------------------------------------------------------------
    def free_busy(self, req):
        body = req.json()
        if not isinstance(body, dict) or "timeMin" not in body or "timeMax" not in body:
            return self.bad_request("Missing timeMin or timeMax.")
        self.state["freeBusyAsked"].append(body)
        calendars = {}
        for item in body.get("items", []):
            cid = item.get("id", "")
            if cid in self.state["busy"]:
                calendars[cid] = {"busy": self.state["busy"][cid]}
            else:
                calendars[cid] = {"errors": [{"domain": "global", "reason": "notFound"}], "busy": []}
        return Answer(200, {"kind": "calendar#freeBusy", "timeMin": body["timeMin"], "timeMax": body["timeMax"],
                            "calendars": calendars})

    def list_events(self, req):
        cal = req.params["cal"]
        if cal not in self.state["calendarZones"]:
            return self.not_found()
        out = {"kind": "calendar#events", "timeZone": self.state["calendarZones"][cal]}
        if req.q("fields") == "timeZone":
            return Answer(200, out)
        with self.lock:
            events = self.state["events"].get(cal, [])
            seq = self.state["calendarSeq"].get(cal, 0)
            token = req.q("syncToken")
            if token is not None:
                if req.q("timeMin") is not None or req.q("timeMax") is not None:
                    return self.bad_request("Sync token cannot be combined with timeMin or timeMax.")
                known = self.state["syncTokens"].get(token)
                if known is None or known[0] != cal:
                    return Answer(410, {"error": {"code": 410, "message": "Sync token is no longer valid, a full sync is required.",
                                                  "errors": [{"domain": "calendar", "reason": "fullSyncRequired",
                                                              "message": "Sync token is no longer valid, a full sync is required."}]}})
                # Changed since the token, cancelled ones as Google lists them: id and status.
                items = [e if e.get("status") != "cancelled" else {"kind": "calendar#event", "id": e["id"], "status": "cancelled"}
                         for e in events if e.get("_seq", 0) > known[1]]
            else:
                items = [e for e in events if e.get("status") != "cancelled"]
            items = [{k: v for k, v in e.items() if k != "_seq"} for e in items]
            size = int(req.q("maxResults", "250"))
            start = int(req.q("pageToken", "0") or 0)
            out["items"] = items[start:start + size]
            if start + size < len(items):
                out["nextPageToken"] = str(start + size)
            else:
                self.state["syncCount"] += 1
                made = "sync%d" % self.state["syncCount"]
                self.state["syncTokens"][made] = [cal, seq]
                out["nextSyncToken"] = made
        return Answer(200, out)

    def event_changed(self, cal, event):
        """Notes a change of the event in the calendar's change order."""
        seq = self.state["calendarSeq"].get(cal, 0) + 1
        self.state["calendarSeq"][cal] = seq
        event["_seq"] = seq
        event["updated"] = _rfc3339(self.clock_ms)

    def change_event(self, arg):
        """{"calendar"?, "id", "set"?: {...}, "cancel"?: true}: someone edited or cancelled an event."""
        with self.lock:
            cal = arg.get("calendar", "primary")
            event = next((e for e in self.state["events"].get(cal, []) if e["id"] == arg["id"]), None)
            if event is None:
                return {"error": "no such event"}
            event.update(arg.get("set", {}))
            if arg.get("cancel"):
                event["status"] = "cancelled"
            self.event_changed(cal, event)
        return {"id": event["id"]}

    def forget_sync(self, arg):
        """Tokens handed out so far answer 410 Gone."""
        with self.lock:
            cal = (arg or {}).get("calendar", "primary")
            tokens = self.state["syncTokens"]
            for token in [t for t, (c, _) in tokens.items() if c == cal]:
                del tokens[token]
        return {}

    def insert_event(self, req):
        cal = req.params["cal"]
        if cal not in self.state["calendarZones"]:
            return self.not_found()
        body = req.json()
        if not isinstance(body, dict) or "start" not in body or "end" not in body:
            return self.bad_request("Missing start or end time.")
        for side in ("start", "end"):
            t = body[side]
            if "dateTime" in t and "timeZone" not in t and not re.search(r"(Z|[+-]\d\d:\d\d)$", t["dateTime"]):
                return self.bad_request("Missing time zone definition for start time.")
        self.state["eventsCreated"].append({"calendar": cal, "sendUpdates": req.q("sendUpdates"), "body": body})
        eid = "ev%d" % (len(self.state["eventsCreated"]))
        stamp = "2026-10-20T09:12:00.000Z"
        event = dict(body)
        event.update({"id": eid, "status": "confirmed", "htmlLink": "https://www.google.com/calendar/event?eid=" + eid,
                      "created": stamp, "updated": stamp, "creator": {"email": self.user, "self": True},
                      "organizer": {"email": self.user, "self": True}})
        if "attendees" in body:
            event["attendees"] = [dict(a, responseStatus="needsAction") for a in body["attendees"]]
        self.state["events"].setdefault(cal, []).append(event)
        self.event_changed(cal, event)
        return Answer(200, {k: v for k, v in event.items() if k != "_seq"})


def _upload_session(self, req):
    if req.q("uploadType") != "resumable":
        return self.bad_request("Unknown uploadType")
    body = req.json()
    if not isinstance(body, dict) or not isinstance(body.get("name"), str):
        return self.bad_request("Invalid metadata")
    try:
        length = int(req.headers.get("X-Upload-Content-Length", ""))
    except ValueError:
        return self.bad_request("X-Upload-Content-Length required")
    with self.lock:
        uid = "up" + str(len(self.state["uploadSessions"]) + 1)
        self.state["uploadSessions"][uid] = {"name": body["name"], "parents": body.get("parents", []), "length": length}
        location = self.state["uploadLocation"]
        self.state["uploadLocation"] = None
    if location is None:
        location = "https://" + req.headers.get("Host", "") + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + uid
    return Answer(200, None, {"Location": location})


def _upload_content(self, req):
    uid = req.q("upload_id", "")
    with self.lock:
        session = self.state["uploadSessions"].pop(uid, None)
        if session is None:
            return self.not_found("No such upload session.")
        if len(req.body) != session["length"]:
            return self.bad_request("Content length doesn't match the session.")
        fid = "f" + hashlib.sha256(uid.encode()).hexdigest()[:16]
        record = {"id": fid, "name": session["name"], "parents": session["parents"], "size": len(req.body),
                  "sha256": hashlib.sha256(req.body).hexdigest(),
                  "contentType": req.headers.get("Content-Type", "")}
        self.state["driveFiles"][fid] = record
    return Answer(200, {"kind": "drive#file", "id": fid, "name": session["name"],
                        "mimeType": "application/octet-stream"})


def _rfc3339(ms):
    import datetime
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + \
        "%03dZ" % (ms % 1000)


def _parse3339(text):
    import datetime
    return int(datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000)


def _add_drive_file(self, arg):
    with self.lock:
        self.state["driveFiles"][arg["id"]] = {"id": arg["id"], "name": arg.get("name", ""),
                                               "mimeType": arg.get("mimeType", ""), "comments": []}
    return {}


def _add_comment(self, arg):
    with self.lock:
        f = self.state["driveFiles"][arg["file"]]
        ms = int(arg.get("createdMs", self.clock_ms))
        cid = "c%d" % (sum(len(c["replies"]) + 1 for c in f["comments"]) + len(f["comments"]) + 1)
        entry = {"id": cid, "content": arg["content"], "createdTime": _rfc3339(ms), "modifiedTime": _rfc3339(ms),
                 "author": {"displayName": arg.get("author", "Bo"), "me": bool(arg.get("me", False))},
                 "resolved": False, "deleted": False, "replies": []}
        if arg.get("mentions"):
            entry["mentionedEmailAddresses"] = arg["mentions"]
        if arg.get("reply"):
            parent = next(c for c in f["comments"] if c["id"] == arg["reply"])
            entry = {k: entry[k] for k in ("id", "content", "createdTime", "modifiedTime", "author", "deleted")}
            parent["replies"].append(entry)
            parent["modifiedTime"] = entry["createdTime"]
        else:
            f["comments"].append(entry)
    return {"id": cid}


def _drive_about(self, req):
    return Answer(200, {"user": {"emailAddress": self.user}})


def _list_comments(self, req):
    with self.lock:
        f = self.state["driveFiles"].get(req.params["fid"])
        if f is None or "comments" not in f:
            return self.not_found("File not found: " + req.params["fid"] + ".")
        since = req.q("startModifiedTime")
        comments = [c for c in f["comments"] if since is None or _parse3339(c["modifiedTime"]) >= _parse3339(since)]
        size = int(req.q("pageSize", "20"))
        start = int(req.q("pageToken", "0"))
        out = {"kind": "drive#commentList", "comments": comments[start:start + size]}
        if start + size < len(comments):
            out["nextPageToken"] = str(start + size)
        return Answer(200, out)


def _post_reply(self, req):
    body = req.json() or {}
    with self.lock:
        f = self.state["driveFiles"].get(req.params["fid"])
        if f is None or "comments" not in f:
            return self.not_found("File not found: " + req.params["fid"] + ".")
        parent = next((c for c in f["comments"] if c["id"] == req.params["cid"]), None)
        if parent is None:
            return self.not_found("Comment not found.")
        if not body.get("content") and body.get("action") != "resolve":
            return self.bad_request("A reply needs content or an action.")
        rid = "r%d" % (sum(len(c["replies"]) for c in f["comments"]) + 1)
        reply = {"id": rid, "content": body.get("content", ""), "createdTime": _rfc3339(self.clock_ms),
                 "modifiedTime": _rfc3339(self.clock_ms), "author": {"displayName": "Ann", "me": True}, "deleted": False}
        if body.get("action"):
            reply["action"] = body["action"]
            parent["resolved"] = body["action"] == "resolve"
        parent["replies"].append(reply)
        parent["modifiedTime"] = reply["createdTime"]
    return Answer(200, {"id": rid, "content": reply["content"], "createdTime": reply["createdTime"],
                        "action": reply.get("action")})


def _split_a1(text):
    """('tab' or None, cells) of an A1 range; None when the tab part is badly quoted."""
    if text.startswith("'"):
        i, name = 1, ""
        while i < len(text):
            if text[i] == "'":
                if text[i + 1:i + 2] == "'":
                    name += "'"
                    i += 2
                    continue
                break
            name += text[i]
            i += 1
        if text[i + 1:i + 2] != "!":
            return None
        return name, text[i + 2:]
    if "!" in text:
        tab, _, cells = text.partition("!")
        return tab, cells
    return None, text


def _tab_of(self, sid, tab):
    sheet = self.state.setdefault("sheets", {}).get(sid)
    if sheet is None:
        return None, None
    name = tab if tab is not None else sheet["order"][0]
    return sheet, name if name in sheet["tabs"] else None


def _shown(rows):
    out = [[c["v"] if isinstance(c, dict) else c for c in r] for r in rows]
    for r in out:
        while r and r[-1] == "":
            r.pop()
    while out and not out[-1]:
        out.pop()
    return out


def _add_sheet(self, arg):
    with self.lock:
        self.state.setdefault("sheets", {})[arg["id"]] = {"tabs": arg["tabs"], "order": list(arg["tabs"].keys())}
    return {}


def _sheet_values(self, req):
    parts = _split_a1(req.params["rng"])
    with self.lock:
        sheet, tab = self._tab_of(req.params["sid"], parts[0] if parts else None)
        if sheet is None:
            return self.not_found()
        if parts is None or tab is None:
            return self.bad_request("Unable to parse range: " + req.params["rng"])
        rows = sheet["tabs"][tab]
        cells = parts[1]
        if re.fullmatch(r"\d+:\d+", cells):
            a, b = (int(x) for x in cells.split(":"))
            rows = rows[a - 1:b]
        elif re.fullmatch(r"A(\d+):ZZ(\d+)", cells):
            a, b = (int(x) for x in re.findall(r"\d+", cells))
            rows = rows[a - 1:b]
        return Answer(200, {"range": req.params["rng"], "majorDimension": "ROWS", **(
            {"values": _shown(rows)} if _shown(rows) else {})})


def _sheet_append(self, req):
    rng = req.params["rng"]
    if not rng.endswith(":append"):
        return self.not_found("No such route.")
    parts = _split_a1(rng[:-len(":append")])
    if req.q("valueInputOption") not in ("RAW", "USER_ENTERED"):
        return self.bad_request("Invalid valueInputOption")
    body = req.json() or {}
    with self.lock:
        sheet, tab = self._tab_of(req.params["sid"], parts[0] if parts else None)
        if sheet is None:
            return self.not_found()
        if parts is None or tab is None:
            return self.bad_request("Unable to parse range: " + rng)
        rows = sheet["tabs"][tab]
        n = len(_shown(rows))
        for value_row in body.get("values", []):
            cells = [str(v) for v in value_row]
            if req.q("valueInputOption") == "USER_ENTERED":
                cells = ["(formula)" if c.startswith("=") else c for c in cells]
            del rows[n:n]
            rows.insert(n, cells)
            n += 1
        last = len(body["values"][-1]) if body.get("values") else 1
        col = ""
        i = last - 1
        while True:
            col = chr(ord("A") + i % 26) + col
            if i < 26:
                break
            i = i // 26 - 1
        quoted = "'" + tab.replace("'", "''") + "'"
        return Answer(200, {"spreadsheetId": req.params["sid"], "updates": {
            "updatedRange": "%s!A%d:%s%d" % (quoted, n, col, n), "updatedRows": 1}})


def _add_doc(self, arg):
    with self.lock:
        self.state.setdefault("docs", {})[arg["id"]] = {"title": arg.get("title", ""), "text": arg.get("text", "")}
    return {}


def _get_doc(self, req):
    with self.lock:
        doc = self.state.setdefault("docs", {}).get(req.params["did"])
        if doc is None:
            return self.not_found()
        lines = doc["text"].splitlines(keepends=True)
        content = [{"sectionBreak": {}}] + [{"paragraph": {"elements": [{"textRun": {"content": line}}]}} for line in lines]
        return Answer(200, {"documentId": req.params["did"], "title": doc["title"], "body": {"content": content}})


def _update_doc(self, req):
    did = req.params["did"]
    if not did.endswith(":batchUpdate"):
        return self.not_found("No such route.")
    did = did[:-len(":batchUpdate")]
    body = req.json() or {}
    with self.lock:
        doc = self.state.setdefault("docs", {}).get(did)
        if doc is None:
            return self.not_found()
        replies = []
        for r in body.get("requests", []):
            if "replaceAllText" in r:
                replace = r["replaceAllText"]
                old = replace["containsText"]["text"]
                count = doc["text"].count(old)
                doc["text"] = doc["text"].replace(old, replace.get("replaceText", ""))
                replies.append({"replaceAllText": {"occurrencesChanged": count}})
            elif "insertText" in r and "endOfSegmentLocation" in r["insertText"]:
                doc["text"] += r["insertText"]["text"]
                replies.append({})
            else:
                return self.bad_request("Unsupported request")
        return Answer(200, {"documentId": did, "replies": replies})


def _copy_file(self, req):
    body = req.json() or {}
    with self.lock:
        docs = self.state.setdefault("docs", {})
        src = docs.get(req.params["fid"])
        if src is None:
            return self.not_found("File not found: " + req.params["fid"] + ".")
        nid = "copy%d" % (len(docs) + 1)
        docs[nid] = {"title": body.get("name", src["title"]), "text": src["text"]}
        return Answer(200, {"id": nid, "name": docs[nid]["title"], "mimeType": "application/vnd.google-apps.document",
                            "webViewLink": "https://docs.google.com/document/d/%s/edit?usp=drivesdk" % nid})


def _add_change(self, arg):
    with self.lock:
        changes = self.state.setdefault("changes", [])
        change = {"kind": "drive#change", "fileId": arg["fileId"], "removed": bool(arg.get("removed", False)),
                  "time": _rfc3339(self.clock_ms)}
        if not change["removed"]:
            change["file"] = arg.get("file", {"id": arg["fileId"]})
        changes.append(change)
    return {"position": len(changes)}


def _start_page_token(self, req):
    with self.lock:
        return Answer(200, {"kind": "drive#startPageToken", "startPageToken": str(len(self.state.setdefault("changes", [])) + 1)})


def _list_changes(self, req):
    try:
        start = int(req.q("pageToken", "")) - 1
    except ValueError:
        return self.bad_request("Invalid pageToken")
    size = min(int(req.q("pageSize", "100")), 1000)
    with self.lock:
        changes = self.state.setdefault("changes", [])
        page = changes[start:start + size]
        out = {"kind": "drive#changeList", "changes": page}
        if start + size < len(changes):
            out["nextPageToken"] = str(start + size + 1)
        else:
            out["newStartPageToken"] = str(len(changes) + 1)
        return Answer(200, out)


def _userinfo(self, req):
    return Answer(200, {"sub": "g-ann", "email": self.user, "name": "Ann Example"})


def _add_event(self, arg):
    """An event someone put in the calendar: {"calendar"?, "event": {...}}."""
    with self.lock:
        cal = arg.get("calendar", "primary")
        event = dict(arg["event"])
        event.setdefault("id", "ev%d" % (len(self.state["events"].get(cal, [])) + 1))
        event.setdefault("status", "confirmed")
        event.setdefault("created", _rfc3339(self.clock_ms))
        self.state["events"].setdefault(cal, []).append(event)
        self.event_changed(cal, event)
    return {"id": event["id"]}


def _get_drive_file(self, req):
    with self.lock:
        f = self.state["driveFiles"].get(req.params["fid"])
        if f is None:
            return self.not_found("File not found: " + req.params["fid"] + ".")
        mime = f.get("mimeType", "")
        link = ("https://docs.google.com/document/d/%s/edit" if mime.endswith(".document")
                else "https://docs.google.com/spreadsheets/d/%s/edit" if mime.endswith(".spreadsheet")
                else "https://drive.google.com/file/d/%s/view") % f["id"]
        return Answer(200, {"id": f["id"], "name": f.get("name", ""), "mimeType": f.get("mimeType", ""),
                            "webViewLink": link})


GoogleFake.get_drive_file = _get_drive_file
GoogleFake.add_event = _add_event
GoogleFake.userinfo = _userinfo
GoogleFake.add_change = _add_change
GoogleFake.start_page_token = _start_page_token
GoogleFake.list_changes = _list_changes
GoogleFake.add_doc = _add_doc
GoogleFake.get_doc = _get_doc
GoogleFake.update_doc = _update_doc
GoogleFake.copy_file = _copy_file
def _sheet_batch_update(self, req):
    body = req.json() or {}
    if body.get("valueInputOption") not in ("RAW", "USER_ENTERED"):
        return self.bad_request("Invalid valueInputOption")
    with self.lock:
        updated = 0
        for entry in body.get("data", []):
            parts = _split_a1(entry.get("range", ""))
            sheet, tab = self._tab_of(req.params["sid"], parts[0] if parts else None)
            if sheet is None:
                return self.not_found()
            m = re.fullmatch(r"([A-Z]+)(\d+)", parts[1] if parts else "")
            if tab is None or not m:
                return self.bad_request("Unable to parse range: " + entry.get("range", ""))
            col = 0
            for ch in m.group(1):
                col = col * 26 + (ord(ch) - 64)
            col -= 1
            row = int(m.group(2)) - 1
            rows = sheet["tabs"][tab]
            while len(rows) <= row:
                rows.append([])
            while len(rows[row]) <= col:
                rows[row].append("")
            rows[row][col] = str(entry["values"][0][0])
            updated += 1
        return Answer(200, {"spreadsheetId": req.params["sid"], "totalUpdatedCells": updated})


GoogleFake.sheet_batch_update = _sheet_batch_update
GoogleFake.add_sheet = _add_sheet
GoogleFake.sheet_values = _sheet_values
GoogleFake.sheet_append = _sheet_append
GoogleFake._tab_of = _tab_of
GoogleFake.add_drive_file = _add_drive_file
GoogleFake.add_comment = _add_comment
GoogleFake.drive_about = _drive_about
GoogleFake.list_comments = _list_comments
GoogleFake.post_reply = _post_reply
GoogleFake.upload_session = _upload_session
GoogleFake.upload_content = _upload_content


if __name__ == "__main__":
    GoogleFake().serve(sys.argv)
