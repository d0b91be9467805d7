"""An SMTP submission server for the mail transport's tests (aiosmtpd).

Settings come from the environment: SINK_PORT, SINK_DIR (cert.pem, key.pem; events.txt is
written there), SINK_SECURITY ("tls" or "startTls"), SINK_USER and SINK_PASSWORD, SINK_HIDE
(EHLO keywords to leave out), SINK_REFUSE ("MAIL:550", "RCPT:550", "DATA:554", "AUTH:454",
"AUTH:535", "GREET:421"), SINK_AUTH (the AUTH line to offer instead of aiosmtpd's) and
SINK_SILENT_DATA_END (never answer the end of DATA), SINK_SENT_COPY (seconds after which each
accepted message is filed in Dovecot's Sent, as a provider that keeps sent mail does) with
SINK_DOVEADM_CONF and SINK_DOVEADM_USER. Prints "ready" when it listens.
"""
import asyncio
import base64
import logging
import os
import ssl
import sys
import warnings

warnings.filterwarnings("ignore")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

env = os.environ
DIR = env["SINK_DIR"]
HIDE = [h for h in env.get("SINK_HIDE", "").split(",") if h]
REFUSE = dict(r.split(":") for r in env.get("SINK_REFUSE", "").split(",") if r)
EVENTS = os.path.join(DIR, "events.txt")


def record(line):
    with open(EVENTS, "a") as f:
        f.write(line + "\n")


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        record("EHLO " + hostname)
        session.host_name = hostname
        out = []
        for r in responses:
            word = r[4:].split(" ")[0]
            if word in HIDE:
                continue
            if word == "AUTH" and env.get("SINK_AUTH"):
                r = r[:4] + "AUTH " + env["SINK_AUTH"]
            out.append(r)
        if env.get("SINK_AUTH") and not any(r[4:].startswith("AUTH") for r in out):
            out.insert(len(out) - 1, "250-AUTH " + env["SINK_AUTH"])
        return out

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        record("MAIL " + address + ("" if not mail_options else " " + " ".join(mail_options)))
        if "MAIL" in REFUSE:
            return REFUSE["MAIL"] + " refused by the test"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        record("RCPT " + address)
        if "RCPT" in REFUSE:
            return REFUSE["RCPT"] + " no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record("DATA " + base64.b64encode(envelope.original_content or b"").decode())
        if env.get("SINK_SILENT_DATA_END"):
            await asyncio.sleep(3600)
        if "DATA" in REFUSE:
            return REFUSE["DATA"] + " message refused"
        if env.get("SINK_SENT_COPY"):
            asyncio.get_running_loop().create_task(file_in_sent(envelope.original_content or b""))
        return "250 Message accepted"

    async def handle_QUIT(self, server, session, envelope):
        record("QUIT")
        return "221 Bye"


async def file_in_sent(content):
    await asyncio.sleep(float(env["SINK_SENT_COPY"]))
    proc = await asyncio.create_subprocess_exec(
        "/usr/bin/doveadm", "-c", env["SINK_DOVEADM_CONF"], "save", "-u", env["SINK_DOVEADM_USER"], "-m",
        "Sent", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.DEVNULL,
        stderr=asyncio.subprocess.DEVNULL)
    await proc.communicate(content)
    record("SENTCOPY")


def authenticator(server, session, envelope, mechanism, auth_data):
    record("AUTH " + mechanism)
    ok = auth_data.login.decode() == env["SINK_USER"] and auth_data.password.decode() == env["SINK_PASSWORD"]
    return AuthResult(success=ok, handled=False)


class Sink(SMTP):
    async def push(self, status):
        if isinstance(status, bytes):
            return await super().push(status)
        if status.startswith("220 ") and "GREET" in REFUSE and not getattr(self, "_greeted", False):
            self._greeted = True
            status = REFUSE["GREET"] + " too busy, come back later"
        if status.startswith("235") and "AUTH" in REFUSE:
            status = REFUSE["AUTH"] + " authentication refused by the test"
        return await super().push(status)


class SinkController(Controller):
    def factory(self):
        return Sink(self.handler, **self.SMTP_kwargs)


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(DIR, "cert.pem"), os.path.join(DIR, "key.pem"))
    kwargs = dict(
        authenticator=authenticator,
        auth_required=True,
        enable_SMTPUTF8="SMTPUTF8" not in HIDE,
        decode_data=False,
    )
    port = int(env["SINK_PORT"])
    if env.get("SINK_SECURITY") == "startTls":
        kwargs.update(tls_context=ctx, require_starttls=True)
        c = SinkController(Handler(), hostname="127.0.0.1", port=port, server_kwargs=kwargs)
    else:
        kwargs["auth_require_tls"] = False
        c = SinkController(Handler(), hostname="127.0.0.1", port=port, ssl_context=ctx,
                           server_kwargs=kwargs)
    c.start()
    print("ready", flush=True)
    try:
        sys.stdin.read()
    finally:
        c.stop()


if __name__ == "__main__":
    main()
