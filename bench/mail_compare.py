"""Python's imaplib and smtplib on the same servers as mail_bench: the 40 MiB fetch (time and
peak memory) and 100 sends. Arguments: the IMAP TLS port, the SMTP TLS port, the CA file."""
import imaplib
import resource
import smtplib
import ssl
import sys
import time

imap_port, smtp_port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
imap = imaplib.IMAP4_SSL("127.0.0.1", imap_port, ssl_context=ctx)
imap.login("alice", "wonderland")
imap.select("Big", readonly=True)
status, data = imap.uid("FETCH", "1", "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[])")
size = len(data[0][1])
imap.logout()
fetch_ms = (time.perf_counter() - start) * 1000
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

start = time.perf_counter()
for _ in range(100):
    s = smtplib.SMTP_SSL("127.0.0.1", smtp_port, context=ctx)
    s.login("alice", "wonderland")
    s.sendmail("alice@example.test", ["bob@example.test"], b"Subject: hi\r\n\r\nHello.\r\n")
    s.quit()
send_ms = (time.perf_counter() - start) * 1000

print(f"python imaplib: 40 MiB fetch ({size / 2**20:.1f} MiB) {fetch_ms:.0f} ms, "
      f"peak RSS {peak / 1024:.1f} MiB (rise {(peak - before) / 1024:.1f} MiB)")
print(f"python smtplib: 100 sends {send_ms:.0f} ms")
