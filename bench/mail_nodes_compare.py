#!/usr/bin/python3
"""Python's email package beside the reader and composer of bench/mail_nodes_bench.cpp: messages
read per second and MB/s over the same .eml corpus (with the text body chosen as the reader does:
the plain part, else the HTML one), the peak memory of reading the same 40 MiB message, and
emails composed per second.

    mail_nodes_compare.py CORPUS_FOLDER
"""
import email
import email.policy
import os
import resource
import sys
import time
from email.message import EmailMessage


def big_message():
    head = ("From: Anna <anna@example.org>\r\nTo: me@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
            "See the file.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n")
    line = "Q" * 76 + "\r\n"
    size = (40 << 20) - 64
    count = max(0, (size - len(head) + len(line) - 1) // len(line))
    return (head + line * count + "--b--\r\n").encode()


def read(raw):
    m = email.message_from_bytes(raw, policy=email.policy.default)
    body = m.get_body(preferencelist=("plain", "html"))
    text = body.get_content() if body is not None else ""
    files = [(a.get_filename(), len(a.get_payload(decode=True) or b"")) for a in m.iter_attachments()]
    return m["subject"], m["from"], text, files


def main():
    folder = sys.argv[1]
    corpus = [open(os.path.join(folder, f), "rb").read() for f in sorted(os.listdir(folder)) if f.endswith(".eml")]
    big = big_message()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t = time.perf_counter()
    read(big)
    big_ms = (time.perf_counter() - t) * 1000
    rise = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    total = sum(len(m) for m in corpus)
    rounds = 0
    t = time.perf_counter()
    while time.perf_counter() - t < 2:
        for m in corpus:
            read(m)
        rounds += 1
    spent = time.perf_counter() - t
    per_s = rounds * len(corpus) / spent
    mb_s = rounds * total / spent / 1e6
    n = 0
    t = time.perf_counter()
    while time.perf_counter() - t < 2:
        msg = EmailMessage()
        msg["To"] = "Anna <anna@example.org>, tom@example.org"
        msg["Cc"] = "carl@example.org"
        msg["Subject"] = "Grüße zum Bericht für Oktober"
        msg["In-Reply-To"] = "<a@example.org>"
        msg["References"] = "<r@example.org>"
        msg["Message-ID"] = email.utils.make_msgid(domain="example.com")
        msg["Date"] = email.utils.formatdate(0)
        msg.set_content("x" * 2000, cte="base64")
        msg.as_bytes()
        n += 1
    composed = n / (time.perf_counter() - t)
    print(f"python email: corpus {per_s:,.0f} messages/s, {mb_s:.1f} MB/s; "
          f"40 MiB message {big_ms:.0f} ms, peak rise {rise:.0f} MiB; composed {composed:,.0f}/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
