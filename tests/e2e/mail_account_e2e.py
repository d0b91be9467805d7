#!/usr/bin/python3
"""End-to-end run of the mail sign-in form in the real window of the talvick-e2e build, against a
Dovecot (IMAP over TLS) and an aiosmtpd submission server (TLS) on loopback, with certificates of
a CA made for the run (handed to the program through --test-setup).

    tests/run_gui.sh /usr/bin/python3 mail_account_e2e.py PATH/TO/talvick-e2e SCREENSHOT_FOLDER

As a user does it: the pipelines list's "Accounts" button opens the pane; the "Email (IMAP/SMTP)"
section, "Add an email account"; "Another provider (type the servers)" is chosen, the address,
both servers and the password are typed; "Add email account" logs in to both servers and the
account's card shows up, connected (saved as mail-account.png). A wrong password first shows the
server's refusal in the form and stores nothing. Before that, an IMAP server that answers with
20,000 nested parentheses gets a sentence in the form (mail-account-nesting.png), and the
program carries on.
"""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from updates_e2e import make_certificates  # noqa: E402
from webdriver_support import (DrivenProgram, Keyring, Failure, Run, WebDriverError,  # noqa: E402
                               answer, expect_equal, free_port, invoke, stop_process,
                               wait_until)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
USER, PASSWORD = "ann@box.example", "app-secret"


def wait_port(port, what):
    def listening():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return None
    wait_until(what, listening)


def start_dovecot(folder, cert, key, sent_folder=False):
    """Dovecot on a free port, its configuration at FOLDER/dovecot.conf; with `sent_folder`, a
    Sent folder (special use \\Sent) is there from the start."""
    port = free_port()
    for d in ("mail", "run", "state"):
        os.makedirs(os.path.join(folder, d), exist_ok=True)
    shutil.chown(os.path.join(folder, "mail"), "nobody", "nogroup")
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "passwd"), "w") as f:
        f.write(f"{USER}:{{PLAIN}}{PASSWORD}::::::\n")
    conf = os.path.join(folder, "dovecot.conf")
    sent = """
  mailbox Sent {
    special_use = \\Sent
    auto = create
  }""" if sent_folder else ""
    with open(conf, "w") as f:
        f.write(f"""protocols = imap
listen = 127.0.0.1
base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/dovecot.log
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
auth_mechanisms = plain login
auth_failure_delay = 0
default_internal_user = nobody
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {folder}/passwd
}}
userdb {{
  driver = passwd-file
  args = {folder}/passwd
  default_fields = uid=nobody gid=nogroup home={folder}/mail/%u
}}
mail_location = maildir:{folder}/mail/%u
namespace inbox {{
  inbox = yes
  separator = /{sent}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {port}
    ssl = yes
  }}
}}
""")
    process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf])
    wait_port(port, "Dovecot")
    return process, port


def start_sink(folder, cert, key):
    port = free_port()
    os.makedirs(folder, exist_ok=True)
    shutil.copy(cert, os.path.join(folder, "cert.pem"))
    shutil.copy(key, os.path.join(folder, "key.pem"))
    env = dict(os.environ, SINK_PORT=str(port), SINK_DIR=folder, SINK_SECURITY="tls",
               SINK_USER=USER, SINK_PASSWORD=PASSWORD)
    process = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(SOURCE, "pipelines/mailbox/testdata/smtp_sink.py")],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)  # it ends when its stdin does
    if process.stdout.readline().strip() != "ready":
        raise Failure("the SMTP sink didn't start")
    return process, port


class NestingServer:
    """An IMAP server over TLS that greets and answers the capability request with 20,000 nested
    parentheses (40 KB, within one line's limit), on every connection it gets."""

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.answer, args=(raw,), daemon=True).start()

    def answer(self, raw):
        try:
            with self.context.wrap_socket(raw, server_side=True) as tls:
                tls.sendall(b"* OK hi\r\n")
                line = b""
                while not line.endswith(b"\r\n"):
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    line += chunk
                tls.sendall(b"* CAPABILITY IMAP4rev1 " + b"(" * 20000 + b")" * 20000 + b"\r\nF1 OK\r\n")
                while tls.recv(4096):
                    pass
        except OSError:
            pass

    def close(self):
        self.listener.close()


SECTION = '.account-section[aria-label="Email (IMAP/SMTP)"]'
FORM = "form.mail-sign-in"


def fill_mail_form(driver, click, imap_port, smtp_port):
    """Opens the Accounts pane's mail sign-in form and types the address and both loopback
    servers (SMTP over TLS), as a user of another provider does; the password is left to type."""
    def type_into(css, text):
        driver.replace_text(driver.wait_for(css, css), text)

    click(".accounts-button")
    driver.wait_for("the pane", '.accounts-pane[aria-label="Accounts"]')
    click(f"{SECTION} .section-head")
    click(f"{SECTION} button", "Add an email account", exact=True)
    click(f"{FORM} select")
    click(f"{FORM} select option[value=custom]")
    wait_until("the typed servers", lambda: driver.find(f'{FORM} [aria-label="IMAP server (reading) host"]'))
    type_into(f"{FORM} input[type=email]", USER)
    type_into(f'{FORM} [aria-label="IMAP server (reading) host"]', "127.0.0.1")
    type_into(f'{FORM} [aria-label="IMAP server (reading) port"]', str(imap_port))
    type_into(f'{FORM} [aria-label="SMTP server (sending) host"]', "127.0.0.1")
    type_into(f'{FORM} [aria-label="SMTP server (sending) port"]', str(smtp_port))
    click(f'{FORM} [aria-label="SMTP server (sending) encryption"]')
    click(f'{FORM} [aria-label="SMTP server (sending) encryption"] option[value=tls]')


def main():
    binary = sys.argv[1]
    shots = os.path.abspath(sys.argv[2])
    for tool in ("/usr/sbin/dovecot", "openssl"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is not installed", flush=True)
            return 77
    os.makedirs(shots, exist_ok=True)
    run = Run(binary)
    # Short: Dovecot's sockets live under it, and socket paths are limited to 108 bytes.
    work = tempfile.mkdtemp(prefix="talvick-mail-", dir="/tmp")
    os.chmod(work, 0o755)  # Dovecot's auth and mail processes run as other users
    peers = []
    nesting = None
    program = DrivenProgram(binary, keyring=Keyring.UNLOCKED)
    try:
        ca, cert, key = make_certificates(work)
        dovecot, imap_port = start_dovecot(os.path.join(work, "dovecot"), cert, key)
        peers.append(dovecot)
        sink, smtp_port = start_sink(os.path.join(work, "smtp"), cert, key)
        peers.append(sink)
        nesting = NestingServer(cert, key)
        setup_file = os.path.join(work, "test-setup.json")
        with open(setup_file, "w") as f:
            f.write('{"extraCaFile": "%s"}' % ca)
        driver = program.start(["--automation", "--test-setup", setup_file])
        wait_until("the pipelines view",
                   lambda: driver.find('.pipelines-list button[title="New pipeline"]'))

        def click(css, text=None, exact=False):
            for attempt in range(3):
                try:
                    driver.click(driver.wait_for(f"{css} {text or ''}", css, text, exact))
                    return
                except WebDriverError as e:
                    if "stale" not in str(e) or attempt == 2:
                        raise Failure(f"clicking {css} {text or ''}: {e}") from None
                    time.sleep(0.2)

        def type_into(css, text):
            field = driver.wait_for(css, css)
            driver.replace_text(field, text)

        section, form = SECTION, FORM

        def fill_the_form():
            fill_mail_form(driver, click, imap_port, smtp_port)

        if not run.check("the form takes the typed servers", fill_the_form):
            return run.summary()

        def deeply_nested():
            imap_port_field = f'{form} [aria-label="IMAP server (reading) port"]'
            type_into(imap_port_field, str(nesting.port))
            type_into(f"{form} input[type=password]", PASSWORD)
            click(f"{form} button[type=submit]", "Add email account")
            wait_until("the error", lambda: driver.find(f"{form} [role=alert]"))
            text = driver.execute(f"return document.querySelector('{form} [role=alert]').textContent")
            expect_equal("the error", text, "The mail server didn't say what it supports.")
            expect_equal("connections to the nesting server", nesting.connections, 1)
            driver.execute(f"document.querySelector('{form} [role=alert]').scrollIntoView({{block: 'center'}})")
            time.sleep(0.3)
            driver.screenshot(os.path.join(shots, "mail-account-nesting.png"))
            # Still running and answering; nothing was stored. The form goes on with Dovecot.
            expect_equal("the accounts", answer(invoke(driver, "pipelines_accounts"), "accounts"), [])
            type_into(imap_port_field, str(imap_port))

        run.check("an IMAP server's 20,000 nested parentheses get a sentence, not a crash", deeply_nested)

        def refused():
            type_into(f"{form} input[type=password]", "wrong")
            click(f"{form} button[type=submit]", "Add email account")
            wait_until("the refusal", lambda: driver.find(f"{form} [role=alert]", "didn't accept"))
            text = driver.execute(f"return document.querySelector('{form} [role=alert]').textContent")
            expect_equal("the refusal", text,
                         "127.0.0.1 didn't accept that address and password. Check the address, "
                         "and paste the password again (an app password, if your provider uses them).")
            expect_equal("the accounts", answer(invoke(driver, "pipelines_accounts"), "accounts"), [])

        run.check("a wrong password is refused in the form and nothing is kept", refused)

        def added():
            type_into(f"{form} input[type=password]", PASSWORD)
            click(f"{form} button[type=submit]", "Add email account")
            try:
                wait_until("the account's card", lambda: driver.find(f"{section} [data-account]", USER))
            except Failure:
                pane = driver.execute("const p = document.querySelector('.accounts-pane'); return p ? p.innerText : null")
                raise Failure(f"no card for the account (IMAP {imap_port}, SMTP {smtp_port}, "
                              f"ended: {[p.poll() for p in peers]}; the pane: {pane!r})") from None
            accounts = answer(invoke(driver, "pipelines_accounts"), "accounts")
            expect_equal("the stored account", [(a["provider"], a["email"], a["status"]) for a in accounts],
                         [("mail", USER, "connected")])
            time.sleep(1)
            driver.screenshot(os.path.join(shots, "mail-account.png"))

        run.check("the right password adds the account, shown connected", added)
    except (Failure, WebDriverError, OSError) as e:
        run.setup_failed(e)
    finally:
        program.stop()
        if nesting:
            nesting.close()
        for p in peers:
            stop_process(p)
        shutil.rmtree(work, ignore_errors=True)
    return run.summary()


if __name__ == "__main__":
    sys.exit(main())
