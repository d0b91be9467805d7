#!/usr/bin/python3
"""Checks AWS Signature Version 4 signatures independently of the C++ signer.

Written from AWS's published description with hmac and hashlib only, so that a fault shared by the
signer and its tests can't hide; where python3-botocore is installed, each request is also signed
by botocore's SigV4Auth and the two must agree.

Input (a file named on the command line, or standard input): a JSON list of requests, each
  {"method", "host", "target" (path and query as sent), "headers": [[name, value], ...] (as sent,
  authorization and x-amz-date included), "body", "secretAccessKey", "signedOnly" (optional: a
  received request, whose unsigned headers are left out), "botocore" (optional, false
  where botocore reads the query differently by design: empty pieces, "+", unsorted encodings)}
or {"signingKey": {"secret", "date", "region", "service"}}.
Output: one line per entry: "ok" (or the signing key's hex), or "bad: <why>"; with botocore
present, " botocore" is appended to "ok" when it agreed too.
"""
import hashlib
import hmac
import json
import re
import sys

UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def uri_encode(data, keep_slash):
    out = []
    for b in data:
        if b in UNRESERVED or (keep_slash and b == ord("/")):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def percent_decode(text):
    out = bytearray()
    raw = text.encode("utf-8", "surrogateescape")
    i = 0
    hexdigits = b"0123456789abcdefABCDEF"
    while i < len(raw):
        if raw[i] == ord("%") and i + 2 < len(raw) and raw[i + 1] in hexdigits and raw[i + 2] in hexdigits:
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out).decode("utf-8", "replace").encode("utf-8")


def canonical_path(path):
    kept = []
    for segment in path.split("/"):
        if segment == "..":
            if kept:
                kept.pop()
        elif segment and segment != ".":
            kept.append(segment)
    joined = "/" + "/".join(kept)
    if kept and path.endswith("/"):
        joined += "/"
    return uri_encode(joined.encode("utf-8", "surrogateescape"), True)


def canonical_query(query):
    pairs = []
    for piece in query.split("&"):
        if not piece:
            continue
        name, _, value = piece.partition("=")
        pairs.append((uri_encode(percent_decode(name), False), uri_encode(percent_decode(value), False)))
    pairs.sort(key=lambda p: (p[0].encode(), p[1].encode()))
    return "&".join(n + "=" + v for n, v in pairs)


def signing_key(secret, date, region, service):
    key = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                  r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


def own_check(seen):
    headers = seen["headers"]
    auth = [v for n, v in headers if n.lower() == "authorization"]
    if len(auth) != 1:
        return "bad: %d authorization headers" % len(auth), None
    m = AUTH.match(auth[0])
    if not m:
        return "bad: authorization " + auth[0], None
    key_id, date, region, service, signed, signature = m.groups()
    if key_id != seen.get("accessKeyId", key_id):
        return "bad: key id " + key_id, None
    amz_date = [v for n, v in headers if n.lower() == "x-amz-date"]
    if len(amz_date) != 1 or not amz_date[0].startswith(date):
        return "bad: x-amz-date %r against scope date %s" % (amz_date, date), None
    if seen.get("signedOnly"):
        # A received request: the HTTP client adds headers of its own that nobody signs.
        names_signed = set(signed.split(";"))
        headers = [(n, v) for n, v in headers if n.strip().lower() in names_signed]
    merged = {"host": [seen["host"]]}
    for n, v in headers:
        name = n.strip().lower()
        if name in ("authorization", "host"):
            continue
        merged.setdefault(name, []).append(" ".join(v.split()))
    names = sorted(merged)
    if ";".join(names) != signed:
        return "bad: signed headers %s, sent %s" % (signed, ";".join(names)), None
    block = "".join("%s:%s\n" % (n, ",".join(merged[n])) for n in names)
    path, _, query = seen["target"].partition("?")
    body = seen.get("body", "").encode("utf-8", "surrogateescape")
    canonical = "\n".join([seen["method"].upper(), canonical_path(path or "/"), canonical_query(query),
                           block, signed, hashlib.sha256(body).hexdigest()])
    scope = "%s/%s/%s/aws4_request" % (date, region, service)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date[0], scope,
                         hashlib.sha256(canonical.encode("utf-8", "surrogateescape")).hexdigest()])
    expected = hmac.new(signing_key(seen["secretAccessKey"], date, region, service),
                        to_sign.encode(), hashlib.sha256).hexdigest()
    if expected != signature:
        return "bad: expected %s, got %s; canonical request %r" % (expected, signature, canonical), None
    return "ok", (region, service, amz_date[0], signature, signed)


def botocore_check(seen, region, service, amz_date, signature, signed):
    try:
        from botocore.auth import SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
    except ImportError:
        return None
    token = None
    request = AWSRequest(method=seen["method"], url="https://" + seen["host"] + seen["target"],
                         data=seen.get("body", "").encode("utf-8", "surrogateescape"))
    names_signed = set(signed.split(";"))
    for n, v in seen["headers"]:
        low = n.lower()
        if seen.get("signedOnly") and low not in names_signed:
            continue
        if low == "x-amz-security-token":
            token = v
        elif low not in ("authorization", "x-amz-date", "host"):
            request.headers[n] = v  # a repeated name is added again, as a second line
    request.context["timestamp"] = amz_date
    auth = SigV4Auth(Credentials(seen.get("accessKeyId", "x"), seen["secretAccessKey"], token), service, region)
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    expected = auth.signature(auth.string_to_sign(request, canonical), request)
    if expected != signature:
        return "bad: botocore expected %s; its canonical request %r" % (expected, canonical)
    return "ok"


def check(seen):
    if "signingKey" in seen:
        k = seen["signingKey"]
        return signing_key(k["secret"], k["date"], k["region"], k["service"]).hex()
    verdict, found = own_check(seen)
    if found is None or seen.get("botocore", True) is False:
        return verdict
    boto = botocore_check(seen, *found)
    if boto is None:
        return verdict
    return verdict + " botocore" if boto == "ok" else boto


def main():
    source = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin
    for seen in json.load(source):
        print(check(seen))


if __name__ == "__main__":
    main()
