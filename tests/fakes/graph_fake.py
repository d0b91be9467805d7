"""Our Microsoft Graph fake: Microsoft identity's token endpoint and Outlook mail under /v1.0/.

On the fake base (fake_service.py): a state model, a request log (with each request's Prefer
header), faults, Bearer tokens with scopes. Routes:
  GET  /common/oauth2/v2.0/authorize             redirects to the loopback redirect_uri with a code
  POST /common/oauth2/v2.0/token                 authorization_code and refresh_token grants
  GET  /oidc/userinfo                            the signed-in user
  GET  /v1.0/me/todo/lists, POST /v1.0/me/todo/lists/{id}/tasks   To Do lists and new tasks
  GET  /v1.0/me                                  the mailbox's address
  GET  /v1.0/me/mailFolders[/inbox/childFolders]  $filter "displayName eq '…'" ('' quoting)
  GET  /v1.0/me/mailFolders/{f}/messages          $top, $orderby receivedDateTime desc
  GET  /v1.0/me/mailFolders/{f}/messages/delta    changeType=created, $filter receivedDateTime ge,
        Prefer odata.maxpagesize; absolute nextLink ($skiptoken) and deltaLink ($deltatoken) on
        this fake's own origin; an unknown token answers 410 syncStateNotFound
  POST /v1.0/me/sendMail, /v1.0/me/messages/{id}/reply|replyAll|forward|move
  PATCH /v1.0/me/messages/{id}
  GET  /v1.0/me/drive/root, /v1.0/me/drive/root:/{path}   drive items by path ($select kept)
  GET  /v1.0/me/drive/root/delta                 token=latest starts at the newest change; a
        stored token gives the items changed since, pages of 50 with absolute nextLinks; an
        unknown token answers 410 resyncRequired
  GET  /v1.0/me/drive/items/{id}/children        $top, $orderby lastModifiedDateTime desc
  PUT  /v1.0/me/drive/root:/{path}:/content      @microsoft.graph.conflictBehavior rename|replace
  GET  /v1.0/me/drive/items/{id}/content         302 to the download host (POST /download-host),
        which serves the bytes with no token asked for and records any Authorization it gets
  GET  /v1.0/me/calendarView                      startDateTime, endDateTime, $select, $top, ordered
        by start; absolute nextLink ($skiptoken)
  GET  /v1.0/me/calendarView/delta                a window's events, then its changes (deleted ones
        as "@removed"), Prefer odata.maxpagesize; nextLink and deltaLink on this fake's origin; a
        token it can't read answers 410 syncStateNotFound
  POST /v1.0/me/events                            a new event on the main calendar
An expired or unknown token answers 401 InvalidAuthenticationToken. Control: POST /origin
(the base the links name), /seed {"folder", "message"} → {"id"}, /folders [{"id",
"displayName", "parent"}], /refresh {refresh token: [scopes]}, /drive-file {"path", "length"}
→ {"id"} (folders made on the way; the same path again changes the file), /download-host "name".
"""
import base64
import hashlib
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_service import Answer, FakeService  # noqa: E402

READ = ["Mail.Read", "Mail.ReadWrite"]
WRITE = ["Mail.ReadWrite"]
SEND = ["Mail.Send"]
READ_FILES = ["Files.Read", "Files.ReadWrite"]
WRITE_FILES = ["Files.ReadWrite"]
DELTA_PAGE = 50
CALENDAR_READ = ["Calendars.Read", "Calendars.ReadWrite"]
CALENDAR_WRITE = ["Calendars.ReadWrite"]
WELL_KNOWN = ["inbox", "sentitems", "junkemail", "deleteditems", "drafts", "archive"]


def graph_error(status, code, message):
    return Answer(status, {"error": {"code": code, "message": message}})


class GraphFake(FakeService):
    def __init__(self):
        super().__init__()
        self.state.update({
            "origin": "",
            "me": {"mail": "ann@example.com", "userPrincipalName": "ann@example.com"},
            "folders": [],    # user folders: {"id", "displayName", "parent"}
            "messages": [],   # {"seq", "folder", "message"}
            "seq": 0,
            "sent": [],       # what sendMail, reply, replyAll and forward received
            "refresh": {},
            "codes": {},
            "todoLists": [{"id": "L1", "displayName": "Tasks", "wellknownListName": "defaultList"}],
            "tasks": [],
            "drive": [{"id": "root", "name": "root", "parent": None, "folder": True, "seq": 0}],
            "driveSeq": 0,
            "downloadHost": "",
            "downloads": [],  # {"id", "host", "authorization"} as the download host saw them
            "events": [],     # {"seq", "event", "removed"}: the main calendar
            "eventSeq": 0,
        })
        r = self.route
        r("GET", "/common/oauth2/v2.0/authorize", None, self.authorize)
        r("POST", "/common/oauth2/v2.0/token", None, self.token)
        r("GET", "/oidc/userinfo", [], self.userinfo)
        r("GET", "/v1.0/me/todo/lists", ["Tasks.ReadWrite"], self.todo_lists)
        r("POST", "/v1.0/me/todo/lists/{list}/tasks", ["Tasks.ReadWrite"], self.add_task)
        r("GET", "/v1.0/me", READ + SEND, self.me)
        r("GET", "/v1.0/me/mailFolders", READ, lambda q: self.find_folders(q, None))
        r("GET", "/v1.0/me/mailFolders/inbox/childFolders", READ, lambda q: self.find_folders(q, "inbox"))
        r("GET", "/v1.0/me/mailFolders/{folder}/messages", READ, self.list_messages)
        r("GET", "/v1.0/me/mailFolders/{folder}/messages/delta", READ, self.delta)
        r("POST", "/v1.0/me/sendMail", SEND, self.send_mail)
        for action in ("reply", "replyAll", "forward"):
            r("POST", "/v1.0/me/messages/{id}/" + action, SEND, self.sender(action))
        r("POST", "/v1.0/me/messages/{id}/move", WRITE, self.move)
        r("GET", "/v1.0/me/messages/{id}/attachments", READ, self.attachments)
        r("GET", "/v1.0/me/messages/{id}/attachments/{aid}/$value", READ, self.attachment_bytes)
        r("PATCH", "/v1.0/me/messages/{id}", WRITE, self.patch)
        r("GET", "/v1.0/me/drive/root", READ_FILES, lambda q: self.drive_item_answer(self.drive_by_id("root")))
        r("GET", "/v1.0/me/drive/root/delta", READ_FILES, self.drive_delta)
        r("GET", "/v1.0/me/drive/items/{id}/children", READ_FILES, self.drive_children)
        r("GET", "/v1.0/me/drive/items/{id}/content", READ_FILES, self.drive_content)
        r("GET", "/download/{id}", None, self.download)
        # Item paths hold "/": their own patterns.
        self.routes.append(("PUT", re.compile(r"^/v1\.0/me/drive/root:/(?P<path>.+):/content$"), WRITE_FILES,
                            self.drive_upload))
        self.routes.append(("GET", re.compile(r"^/v1\.0/me/drive/root:/(?P<path>.+)$"), READ_FILES,
                            lambda q: self.drive_item_answer(self.drive_at(q.params["path"]))))
        self.control("/drive-file", self.drive_file)
        self.control("/download-host", lambda arg: self.state.update({"downloadHost": arg}) or {})
        r("GET", "/v1.0/me/calendarView", CALENDAR_READ, self.calendar_view)
        r("GET", "/v1.0/me/calendarView/delta", CALENDAR_READ, self.calendar_delta)
        r("POST", "/v1.0/me/events", CALENDAR_WRITE, self.add_event)
        self.control("/origin", lambda arg: self.state.update({"origin": arg}) or {})
        self.control("/seed", self.seed)
        self.control("/folders", lambda arg: self.state.update({"folders": arg}) or {})
        self.control("/attach", self.attach)
        self.control("/refresh", lambda arg: self.state["refresh"].update(arg) or {})
        self.control("/event", self.put_event)

    # Graph's own refusal of a token, not the base's Google-shaped one.
    def unauthenticated(self):
        return graph_error(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.")

    def forbidden(self, scopes):
        return graph_error(403, "ErrorAccessDenied", "Access is denied. Check credentials and try again.")

    def record(self, req, status, tail):
        super().record(req, status, tail)
        with self.lock:
            self.log[-1]["prefer"] = req.headers.get("Prefer")

    # --- identity ---------------------------------------------------------------------------
    def issue(self, scopes):
        token = "eyJ0." + hashlib.sha256(os.urandom(16)).hexdigest()[:24]
        self.tokens[token] = {"scopes": list(scopes), "expires": self.clock_ms + 3_600_000}
        return token

    def authorize(self, req):
        redirect = req.q("redirect_uri", "")
        if not redirect.startswith("http://127.0.0.1:") and not redirect.startswith("http://localhost:"):
            return graph_error(400, "invalid_request", "AADSTS50011: the redirect URI doesn't match.")
        code = "code-" + hashlib.sha256(os.urandom(8)).hexdigest()[:12]
        with self.lock:
            self.state["codes"][code] = req.q("scope", "").split()
        query = {"code": code, "state": req.q("state", "")}
        return Answer(302, None, {"Location": redirect + "?" + urllib.parse.urlencode(query)})

    def userinfo(self, req):
        with self.lock:
            me = self.state["me"]
            return Answer(200, {"sub": "sub-ann", "name": "Ann", "email": me["mail"]})

    def todo_lists(self, req):
        with self.lock:
            return Answer(200, {"value": list(self.state["todoLists"])})

    def add_task(self, req):
        body = req.json()
        if not isinstance(body, dict) or not body.get("title"):
            return graph_error(400, "invalidRequest", "A title is needed.")
        with self.lock:
            task = dict(body, id="T" + str(len(self.state["tasks"]) + 1), status="notStarted",
                        createdDateTime=self.iso(self.clock_ms), lastModifiedDateTime=self.iso(self.clock_ms))
            self.state["tasks"].append({"list": req.params["list"], "task": task})
            return Answer(201, task)

    def token(self, req):
        form = dict(urllib.parse.parse_qsl(req.body.decode("utf-8")))
        if form.get("grant_type") == "authorization_code":
            with self.lock:
                scopes = self.state["codes"].pop(form.get("code", ""), None)
                if scopes is None:
                    return Answer(400, {"error": "invalid_grant", "error_description": "AADSTS70008: bad code."})
                # Microsoft names Graph's scopes by their full address; the short forms are what the
                # routes check.
                short = [s.rsplit("/", 1)[-1] for s in scopes]
                refresh = "rt-" + hashlib.sha256(os.urandom(8)).hexdigest()[:16]
                self.state["refresh"][refresh] = short
                claims = base64.urlsafe_b64encode(json.dumps(
                    {"sub": "sub-ann", "email": self.state["me"]["mail"], "name": "Ann",
                     "preferred_username": self.state["me"]["mail"]}).encode()).decode().rstrip("=")
                return Answer(200, {"access_token": self.issue(short), "expires_in": 3599, "refresh_token": refresh,
                                    "scope": " ".join(scopes), "token_type": "Bearer",
                                    "id_token": "eyJhbGciOiJub25lIn0." + claims + ".sig"})
        with self.lock:
            scopes = self.state["refresh"].get(form.get("refresh_token", ""))
            if form.get("grant_type") != "refresh_token" or scopes is None:
                return Answer(400, {"error": "invalid_grant", "error_description": "AADSTS70000: bad grant."})
            return Answer(200, {"access_token": self.issue(scopes), "expires_in": 3599,
                                "scope": " ".join(scopes), "token_type": "Bearer"})

    def me(self, req):
        with self.lock:
            return Answer(200, dict(self.state["me"]))

    # --- folders and messages ---------------------------------------------------------------
    def seed(self, arg):
        self.state["seq"] += 1
        message = dict(arg["message"])
        message.setdefault("id", "AAMk" + str(self.state["seq"]) + "+x/y=")
        message.setdefault("receivedDateTime", self.iso(self.clock_ms))
        self.state["messages"].append({"seq": self.state["seq"], "folder": arg.get("folder", "inbox"),
                                       "message": message})
        return {"id": message["id"]}

    @staticmethod
    def iso(ms):
        import datetime
        t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
        return t.strftime("%Y-%m-%dT%H:%M:%SZ")

    def find_folders(self, req, parent):
        flt = req.q("$filter", "")
        prefix = "displayName eq '"
        if not flt.startswith(prefix) or not flt.endswith("'"):
            return graph_error(400, "BadRequest", "Invalid filter clause")
        name = flt[len(prefix):-1]
        if "'" in name.replace("''", ""):
            return graph_error(400, "BadRequest", "Invalid filter clause: unbalanced quote")
        name = name.replace("''", "'")
        with self.lock:
            found = [{"id": f["id"], "displayName": f["displayName"]} for f in self.state["folders"]
                     if f.get("parent") == parent and f["displayName"].lower() == name.lower()]
        return Answer(200, {"value": found})

    def folder_id(self, ref):
        ref = urllib.parse.unquote(ref)
        with self.lock:
            if ref in WELL_KNOWN or any(f["id"] == ref for f in self.state["folders"]):
                return ref
        return None

    def list_messages(self, req):
        folder = self.folder_id(req.params["folder"])
        if folder is None:
            return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.")
        top = int(req.q("$top", "10"))
        with self.lock:
            items = [m["message"] for m in self.state["messages"] if m["folder"] == folder]
        items.sort(key=lambda m: m.get("receivedDateTime", ""), reverse=True)
        return Answer(200, {"value": items[:top]})

    def page_size(self, req):
        for part in (req.headers.get("Prefer") or "").split(","):
            part = part.strip()
            if part.startswith("odata.maxpagesize="):
                return max(1, int(part.split("=", 1)[1]))
        return 10

    def delta(self, req):
        folder = self.folder_id(req.params["folder"])
        if folder is None:
            return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.")
        skip, token = req.q("$skiptoken"), req.q("$deltatoken")
        if skip is not None:
            try:
                cursor = json.loads(base64.urlsafe_b64decode(skip.encode()).decode())
            except ValueError:
                return graph_error(400, "BadRequest", "Invalid skip token")
        elif token is not None:
            with self.lock:
                if not token.isdigit() or int(token) > self.state["seq"]:
                    return graph_error(410, "SyncStateNotFound", "The sync state is no longer valid.")
            cursor = {"after": int(token), "ge": "", "offset": 0}
        else:
            flt = req.q("$filter", "")
            ge = flt[len("receivedDateTime ge "):] if flt.startswith("receivedDateTime ge ") else ""
            cursor = {"after": 0, "ge": ge, "offset": 0}
        with self.lock:
            upto = cursor.get("upto", self.state["seq"])
            items = [m["message"] for m in self.state["messages"]
                     if m["folder"] == folder and cursor["after"] < m["seq"] <= upto
                     and m["message"].get("receivedDateTime", "") >= cursor["ge"]]
        size = self.page_size(req)
        page = items[cursor["offset"]:cursor["offset"] + size]
        base = self.state["origin"] + req.path
        body = {"value": page}
        if cursor["offset"] + size < len(items):
            nxt = dict(cursor, offset=cursor["offset"] + size, upto=upto)
            body["@odata.nextLink"] = base + "?$skiptoken=" + base64.urlsafe_b64encode(json.dumps(nxt).encode()).decode()
        else:
            body["@odata.deltaLink"] = base + "?$deltatoken=" + str(upto)
        return Answer(200, body)

    def message_at(self, mid):
        with self.lock:
            for m in self.state["messages"]:
                if m["message"]["id"] == mid:
                    return m
        return None

    def send_mail(self, req):
        body = req.json()
        if not isinstance(body, dict) or "message" not in body:
            return graph_error(400, "ErrorInvalidRequest", "The message is missing.")
        with self.lock:
            self.state["sent"].append({"action": "sendMail", "body": body})
        return Answer(202, None)

    def sender(self, action):
        def handle(req):
            if self.message_at(req.params["id"]) is None:
                return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.")
            with self.lock:
                self.state["sent"].append({"action": action, "id": req.params["id"], "body": req.json()})
            return Answer(202, None)
        return handle

    def move(self, req):
        m = self.message_at(req.params["id"])
        dest = (req.json() or {}).get("destinationId", "")
        if m is None or self.folder_id(dest) is None:
            return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.")
        with self.lock:
            m["folder"] = dest
            m["message"]["id"] = m["message"]["id"] + "-moved"
            m["message"]["parentFolderId"] = dest
            return Answer(201, dict(m["message"]))

    def attach(self, arg):
        """{"message": id, "name", "size" (as listed), "length" (bytes served), "inline"}"""
        self.state.setdefault("attachments", {}).setdefault(arg["message"], []).append(arg)
        return {"id": "att" + str(len(self.state["attachments"][arg["message"]]))}

    def attachments(self, req):
        with self.lock:
            listed = self.state.get("attachments", {}).get(req.params["id"], [])
            return Answer(200, {"value": [{"@odata.type": "#microsoft.graph.fileAttachment", "id": "att" + str(i + 1),
                                           "name": a["name"], "size": a["size"], "isInline": a.get("inline", False),
                                           "contentType": "application/octet-stream"}
                                          for i, a in enumerate(listed)]})

    def attachment_bytes(self, req):
        with self.lock:
            listed = self.state.get("attachments", {}).get(req.params["id"], [])
            index = int(req.params["aid"][3:]) - 1 if req.params["aid"].startswith("att") else -1
            if not 0 <= index < len(listed):
                return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.")
            length = listed[index]["length"]
        return Answer(200, raw=(b"0123456789" * (length // 10 + 1))[:length], content_type="application/octet-stream")

    def patch(self, req):
        m = self.message_at(req.params["id"])
        if m is None:
            return graph_error(404, "ErrorItemNotFound", "The specified object was not found in the store.")
        with self.lock:
            m["message"].update(req.json() or {})
            return Answer(200, dict(m["message"]))

    # --- OneDrive ---------------------------------------------------------------------------
    def drive_by_id(self, iid):
        with self.lock:
            return next((i for i in self.state["drive"] if i["id"] == iid), None)

    def drive_at(self, path):
        """The item at a path of names below the root, or None ("." and ".." name nothing)."""
        with self.lock:
            item = self.drive_by_id("root")
            for name in [p for p in path.split("/") if p]:
                item = next((i for i in self.state["drive"] if i["parent"] == item["id"] and i["name"] == name), None)
                if item is None:
                    return None
            return item

    def drive_json(self, item):
        out = {"id": item["id"], "name": item["name"], "webUrl": "https://onedrive.live.com/?id=" + item["id"],
               "createdDateTime": self.iso(item.get("created", 0)),
               "lastModifiedDateTime": self.iso(item.get("modified", 0)),
               "parentReference": {"id": item["parent"]} if item["parent"] else {}}
        if item["folder"]:
            out["folder"] = {"childCount": 0}
        else:
            out["file"] = {"mimeType": "application/octet-stream"}
            out["size"] = item["length"]
        return out

    def drive_item_answer(self, item):
        if item is None:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        with self.lock:
            return Answer(200, self.drive_json(item))

    def put_drive_file(self, path, length, conflict="replace"):
        """Makes the folders on the way and the file (or a numbered one, or changes it); the item."""
        with self.lock:
            names = [p for p in path.split("/") if p]
            parent = self.drive_by_id("root")
            for name in names[:-1]:
                found = next((i for i in self.state["drive"] if i["parent"] == parent["id"] and i["name"] == name), None)
                if found is None:
                    self.state["driveSeq"] += 1
                    found = {"id": "D" + str(self.state["driveSeq"]), "name": name, "parent": parent["id"],
                             "folder": True, "created": self.clock_ms, "modified": self.clock_ms,
                             "seq": self.state["driveSeq"]}
                    self.state["drive"].append(found)
                parent = found
            name = names[-1]
            siblings = {i["name"]: i for i in self.state["drive"] if i["parent"] == parent["id"]}
            self.state["driveSeq"] += 1
            if name in siblings and conflict == "replace":
                item = siblings[name]
                item.update({"length": length, "modified": self.clock_ms, "seq": self.state["driveSeq"]})
                return item
            stem, dot, ext = name.rpartition(".")
            number = 1
            while name in siblings:
                number += 1
                name = f"{stem} {number}.{ext}" if dot and stem else f"{name} {number}"
            item = {"id": "F" + str(self.state["driveSeq"]), "name": name, "parent": parent["id"], "folder": False,
                    "length": length, "created": self.clock_ms, "modified": self.clock_ms,
                    "seq": self.state["driveSeq"]}
            self.state["drive"].append(item)
            return item

    def drive_file(self, arg):
        return {"id": self.put_drive_file(arg["path"], int(arg.get("length", 0)))["id"]}

    def drive_delta(self, req):
        token, skip = req.q("token"), int(req.q("skip", "0") or 0)
        with self.lock:
            seq = self.state["driveSeq"]
            base = self.state["origin"] + req.path
            if token == "latest":
                return Answer(200, {"value": [], "@odata.deltaLink": base + "?token=" + str(seq)})
            if token is None or not token.isdigit() or int(token) > seq:
                return graph_error(410, "resyncRequired", "Resync required. Replace any local items with the server's.")
            upto = int(req.q("upto", str(seq)))
            changed = sorted((i for i in self.state["drive"] if int(token) < i["seq"] <= upto), key=lambda i: i["seq"])
            page = [self.drive_json(i) for i in changed[skip:skip + DELTA_PAGE]]
            body = {"value": page}
            if skip + DELTA_PAGE < len(changed):
                body["@odata.nextLink"] = f"{base}?token={token}&skip={skip + DELTA_PAGE}&upto={upto}"
            else:
                body["@odata.deltaLink"] = f"{base}?token={upto}"
            return Answer(200, body)

    def drive_children(self, req):
        with self.lock:
            kids = [self.drive_json(i) for i in self.state["drive"] if i["parent"] == req.params["id"]]
        if req.q("$orderby", "") == "lastModifiedDateTime desc":
            kids.sort(key=lambda i: i["lastModifiedDateTime"], reverse=True)
        return Answer(200, {"value": kids[:int(req.q("$top", "200"))]})

    def drive_upload(self, req):
        conflict = req.q("@microsoft.graph.conflictBehavior", "fail")
        if conflict not in ("rename", "replace"):
            return graph_error(400, "invalidRequest", "Unsupported conflict behavior.")
        names = [p for p in req.params["path"].split("/") if p]
        if not names or any(n in (".", "..") for n in names):
            return graph_error(400, "invalidRequest", "Invalid path.")
        item = self.put_drive_file(req.params["path"], len(req.body), conflict)
        with self.lock:
            item["bytes"] = req.body
            return Answer(201, self.drive_json(item))

    def drive_content(self, req):
        item = self.drive_by_id(req.params["id"])
        if item is None or item["folder"]:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        with self.lock:
            host = self.state["downloadHost"]
        return Answer(302, None, {"Location": f"https://{host}/download/{item['id']}"})

    def download(self, req):
        item = self.drive_by_id(req.params["id"])
        with self.lock:
            self.state["downloads"].append({"id": req.params["id"], "host": req.headers.get("Host"),
                                            "authorization": req.headers.get("Authorization")})
        if item is None or item["folder"]:
            return Answer(404, None, raw=b"", content_type="text/plain")
        data = item.get("bytes")
        if data is None:
            data = (b"0123456789" * (item["length"] // 10 + 1))[:item["length"]]
        return Answer(200, raw=data, content_type="application/octet-stream")
    # --- calendar -----------------------------------------------------------------------------
    def put_event(self, arg):
        """Adds or replaces an event (the control lock is held); each change gets a new sequence."""
        event = dict(arg)
        removed = bool(event.pop("removed", False))
        self.state["eventSeq"] += 1
        event.setdefault("id", "EV" + str(self.state["eventSeq"]))
        event.setdefault("createdDateTime", self.iso(self.clock_ms))
        event["lastModifiedDateTime"] = event.get("lastModifiedDateTime") or self.iso(self.clock_ms)
        events = [e for e in self.state["events"] if e["event"]["id"] != event["id"]]
        events.append({"seq": self.state["eventSeq"], "event": event, "removed": removed})
        self.state["events"] = events
        return {"id": event["id"]}

    @staticmethod
    def in_window(event, start, end):
        s = (event.get("start") or {}).get("dateTime", "")[:19]
        e = (event.get("end") or {}).get("dateTime", "")[:19]
        return s < end[:19] and e > start[:19]

    @staticmethod
    def selected(event, select):
        if not select:
            return dict(event)
        keep = set(select.split(",")) | {"id"}
        return {k: v for k, v in event.items() if k in keep}

    def calendar_view(self, req):
        start, end = req.q("startDateTime"), req.q("endDateTime")
        skip = req.q("$skiptoken")
        if skip is not None:
            try:
                cursor = json.loads(base64.urlsafe_b64decode(skip.encode()).decode())
            except ValueError:
                return graph_error(400, "BadRequest", "Invalid skip token")
        elif not start or not end:
            return graph_error(400, "ErrorInvalidParameter", "startDateTime and endDateTime are required.")
        else:
            cursor = {"start": start, "end": end, "select": req.q("$select", ""), "top": int(req.q("$top", "10")),
                      "offset": 0}
        with self.lock:
            events = [e["event"] for e in self.state["events"]
                      if not e["removed"] and self.in_window(e["event"], cursor["start"], cursor["end"])]
        events.sort(key=lambda e: (e.get("start") or {}).get("dateTime", ""))
        page = events[cursor["offset"]:cursor["offset"] + cursor["top"]]
        body = {"value": [self.selected(e, cursor["select"]) for e in page]}
        if cursor["offset"] + cursor["top"] < len(events):
            nxt = dict(cursor, offset=cursor["offset"] + cursor["top"])
            body["@odata.nextLink"] = (self.state["origin"] + req.path + "?$skiptoken=" +
                                       base64.urlsafe_b64encode(json.dumps(nxt).encode()).decode())
        return Answer(200, body)

    def calendar_delta(self, req):
        skip, token = req.q("$skiptoken"), req.q("$deltatoken")
        try:
            if skip is not None:
                cursor = json.loads(base64.urlsafe_b64decode(skip.encode()).decode())
            elif token is not None:
                cursor = dict(json.loads(base64.urlsafe_b64decode(token.encode()).decode()), offset=0)
                with self.lock:
                    if cursor["after"] > self.state["eventSeq"]:
                        raise ValueError("a token from the future")
            else:
                start, end = req.q("startDateTime"), req.q("endDateTime")
                if not start or not end:
                    return graph_error(400, "ErrorInvalidParameter", "startDateTime and endDateTime are required.")
                cursor = {"after": 0, "start": start, "end": end, "offset": 0}
        except (ValueError, KeyError, TypeError):
            return graph_error(410, "SyncStateNotFound", "The sync state is no longer valid.")
        with self.lock:
            upto = cursor.get("upto", self.state["eventSeq"])
            changes = []
            for e in sorted(self.state["events"], key=lambda e: e["seq"]):
                if not cursor["after"] < e["seq"] <= upto or not self.in_window(e["event"], cursor["start"], cursor["end"]):
                    continue
                if e["removed"]:
                    if cursor["after"]:
                        changes.append({"id": e["event"]["id"], "@removed": {"reason": "deleted"}})
                else:
                    changes.append(dict(e["event"]))
        size = self.page_size(req)
        page = changes[cursor["offset"]:cursor["offset"] + size]
        base = self.state["origin"] + req.path
        body = {"value": page}
        if cursor["offset"] + size < len(changes):
            nxt = dict(cursor, offset=cursor["offset"] + size, upto=upto)
            body["@odata.nextLink"] = base + "?$skiptoken=" + base64.urlsafe_b64encode(json.dumps(nxt).encode()).decode()
        else:
            done = {"after": upto, "start": cursor["start"], "end": cursor["end"]}
            body["@odata.deltaLink"] = base + "?$deltatoken=" + base64.urlsafe_b64encode(json.dumps(done).encode()).decode()
        return Answer(200, body)

    def add_event(self, req):
        body = req.json()
        if not isinstance(body, dict) or not body.get("subject") or "start" not in body or "end" not in body:
            return graph_error(400, "ErrorInvalidRequest", "An event needs a subject, a start and an end.")
        for side in ("start", "end"):
            if (body[side] or {}).get("timeZone") != "UTC":
                return graph_error(400, "ErrorInvalidRequest", "The fake only takes UTC times.")
        with self.lock:
            me = self.state["me"]["mail"]
            event = dict(body, isOrganizer=True, isCancelled=False, showAs="busy",
                         organizer={"emailAddress": {"address": me, "name": "Ann"}},
                         responseStatus={"response": "organizer"})
            for side in ("start", "end"):
                # Graph writes seven digits of fraction, whatever the request had.
                event[side] = {"dateTime": str(body[side]["dateTime"])[:19] + ".0000000", "timeZone": "UTC"}
            made = self.put_event(event)
            event["id"] = made["id"]
            event["webLink"] = "https://outlook.office365.com/owa/?itemid=" + urllib.parse.quote(made["id"])
            for e in self.state["events"]:
                if e["event"]["id"] == made["id"]:
                    e["event"]["webLink"] = event["webLink"]
                    event = dict(e["event"])
        return Answer(201, event)


if __name__ == "__main__":
    GraphFake().serve(sys.argv)
