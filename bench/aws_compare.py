#!/usr/bin/python3
"""The Python figures printed beside bench/aws_bench in the same run.

  aws_compare.py sign FILE N   botocore's SigV4Auth signing the request of FILE (JSON) N times
  aws_compare.py xml FILE N    xml.etree.ElementTree parsing the document of FILE N times
"""
import json
import sys
import time


def sign(path, n):
    try:
        from botocore.auth import SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
    except ImportError:
        print("botocore SigV4Auth: python3-botocore isn't installed")
        return
    with open(path, encoding="utf-8") as f:
        r = json.load(f)
    credentials = Credentials(r["accessKeyId"], r["secretAccessKey"])
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(n):
            request = AWSRequest(method="POST", url=r["url"], data=r["body"].encode(), headers=dict(r["headers"]))
            request.context["timestamp"] = r["amzDate"]
            SigV4Auth(credentials, r["service"], r["region"]).add_auth(request)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    print("botocore SigV4Auth: %.1f us per signed 1 KiB request (best of 3 rounds of %d)" % (best / n * 1e6, n))


def xml(path, n):
    import xml.etree.ElementTree as ET
    with open(path, "rb") as f:
        data = f.read()
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(n):
            ET.fromstring(data)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    print("Python xml.etree: %.1f MB/s (%d bytes, best of 3 rounds of %d)" % (len(data) * n / best / 1e6, len(data), n))


if __name__ == "__main__":
    {"sign": sign, "xml": xml}[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
