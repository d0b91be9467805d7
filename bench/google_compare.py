#!/usr/bin/python3
"""Python's email package beside bench/google_bench.cpp on the same messages.

    google_compare.py trees CORPUS_FOLDER    Gmail's format=full answers of the corpus (as our
                                             Google fake makes them), one JSON array on stdout
    google_compare.py records CORPUS_FOLDER  records read per second by Python's email package
                                             from the same raw messages: the headers the Gmail
                                             record holds, the plain (else HTML) text and the
                                             attachments
"""
import email
import email.policy
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes"))
from google_fake import GoogleFake  # noqa: E402


def corpus(folder):
    return [open(os.path.join(folder, f), "rb").read() for f in sorted(os.listdir(folder)) if f.endswith(".eml")]


def trees(folder):
    fake = GoogleFake()
    out = []
    for raw in corpus(folder):
        mid = fake.add_message(raw, ["INBOX", "UNREAD"])
        out.append(fake.public_message(mid))
    json.dump(out, sys.stdout)


def record(raw):
    m = email.message_from_bytes(raw, policy=email.policy.default)
    fields = {h: str(m.get(h, "")) for h in ("from", "reply-to", "to", "cc", "subject", "date", "message-id", "references")}
    body = m.get_body(preferencelist=("plain", "html"))
    fields["text"] = body.get_content() if body is not None else ""
    fields["attachments"] = [(a.get_filename(), a.get_content_type()) for a in m.iter_attachments()]
    return fields


def records(folder):
    messages = corpus(folder)
    short = os.environ.get("TALVICK_BENCH_SHORT") == "1"
    rounds = 0
    t = time.perf_counter()
    while time.perf_counter() - t < (0.05 if short else 2):
        for raw in messages:
            record(raw)
        rounds += 1
    spent = time.perf_counter() - t
    print("python email package: %.0f records/s over %d messages" % (rounds * len(messages) / spent, len(messages)))


if __name__ == "__main__":
    {"trees": trees, "records": records}[sys.argv[1]](sys.argv[2])
