#!/usr/bin/python3
"""Checks the Signature Version 4 of requests a test server received, with botocore.

Reads a JSON list of {"method", "url", "headers", "body", "accessKeyId", "secretAccessKey",
"sessionToken"} from the file named on the command line; prints one line per request: "ok", or
"bad: expected <signature>, got <signature>" with botocore's canonical request.
"""
import json
import re
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def check(seen):
    headers = seen["headers"]
    authorization = headers["authorization"]
    m = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                 r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$", authorization)
    if not m:
        return "bad: authorization " + authorization
    key_id, _date, region, service, signed, signature = m.groups()
    if key_id != seen["accessKeyId"]:
        return "bad: key id " + key_id
    names = signed.split(";")
    request_headers = {n: headers[n] for n in names
                       if n not in ("x-amz-date", "x-amz-security-token", "host")}
    request = AWSRequest(method=seen["method"], url=seen["url"], data=seen["body"].encode(),
                         headers=request_headers)
    request.context["timestamp"] = headers["x-amz-date"]
    token = seen.get("sessionToken") or None
    if (token is None) != ("x-amz-security-token" not in names):
        return "bad: security token signed wrongly"
    if token is not None and headers.get("x-amz-security-token") != token:
        return "bad: security token sent wrongly"
    auth = SigV4Auth(Credentials(seen["accessKeyId"], seen["secretAccessKey"], token), service, region)
    auth._modify_request_before_signing(request)
    if sorted(auth.headers_to_sign(request)) != sorted(names):
        return "bad: signed headers %s, botocore signs %s" % (names, sorted(auth.headers_to_sign(request)))
    canonical = auth.canonical_request(request)
    expected = auth.signature(auth.string_to_sign(request, canonical), request)
    if expected != signature:
        return "bad: expected %s, got %s; canonical request %r" % (expected, signature, canonical)
    return "ok"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        for seen in json.load(f):
            print(check(seen))


if __name__ == "__main__":
    main()
