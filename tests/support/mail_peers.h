// Mail servers for tests, all on 127.0.0.1 with free ports: Dovecot (IMAP over TLS and
// STARTTLS), aiosmtpd (SMTP submission over TLS and STARTTLS), a scripted TCP server for odd
// peers, and the certificates they present, made for the run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"

namespace talvick::test {

// ---------------------------------------------------------------------------------------------
// Certificates

struct Pem {
  // Both strings are PEM text. The key is unencrypted, so a server can load it without a
  // passphrase.
  std::string cert;
  std::string key;
  // The same certificate as `cert` in binary form, for a test that compares or hashes the exact
  // bytes.
  std::string der;  // the certificate's DER bytes
};

// One authority per object, held in memory only: what leaf() signs verifies against this object's
// ca_pem() and no other's. Callers get plain strings, which stay valid after the object is gone.
class MailCerts {
 public:
  MailCerts() : ca_key_(new_key()) {
    // Shared by all objects in the process, so that with the pid each authority gets its own name:
    // in process 4321 the second is "Talvick mail test CA 4321-2". A verifier looks an issuer up
    // by name, and two authorities sharing one name but not a key would be confused.
    static std::atomic<int> count{0};
    std::string cn = "Talvick mail test CA " + std::to_string(::getpid()) + "-" + std::to_string(++count);
    ca_ = make(ca_key_.get(), nullptr, ca_key_.get(), cn.c_str(), {}, -3600, 86400, true);
  }
  [[nodiscard]] std::string ca_pem() const { return pem_of(ca_.get()); }

  // A leaf for 127.0.0.1 (and `names`), signed by the CA, valid from `from_s` to `to_s` seconds
  // from now.
  [[nodiscard]] Pem leaf(std::vector<std::string> names = {"IP:127.0.0.1", "DNS:localhost"},
                         long from_s = -3600, long to_s = 86400) {
    // Every call makes a new key. Both offsets count from now, so from_s = -7200 with to_s = -3600
    // gives a certificate that expired an hour ago.
    auto key = new_key();
    auto cert = make(key.get(), ca_.get(), ca_key_.get(), "127.0.0.1", names, from_s, to_s, false);
    return pem(cert.get(), key.get());
  }
  // A self-signed leaf, as a local bridge program presents.
  [[nodiscard]] static Pem self_signed(long from_s = -3600, long to_s = 86400) {
    // With no issuer, the leaf names itself as issuer and signs with its own key. It is still made
    // as a server certificate, without CA:TRUE, and doesn't chain to any ca_pem().
    auto key = new_key();
    auto cert = make(key.get(), nullptr, key.get(), "127.0.0.1", {"IP:127.0.0.1"}, from_s, to_s, false);
    return pem(cert.get(), key.get());
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key new_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  // A null `issuer` means self-issued, and `issuer_key` must then be `key` itself; otherwise it
  // must be the private key that belongs to `issuer`. The keys stay the caller's, and the returned
  // certificate is owned by the result.
  static Cert make(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                   const std::vector<std::string>& names, long from_s, long to_s, bool ca) {
    // Counts across all authorities in the process and is raised before use, so the first
    // certificate gets 101 and no two get the same serial.
    static std::atomic<long> serial{100};
    Cert c(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, the version that may carry the
    // extensions added below.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), from_s);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), to_s);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The name is copied here, so for a self-issued certificate the CN has to be in the subject
    // already.
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    auto ext = [&](int nid, const std::string& value) {
      X509V3_CTX ctx;
      X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      // X509_add_ext stores a copy, so `e` is freed here in either case; the free accepts null. A
      // value OpenSSL can't parse gives null, and the certificate is made without that extension.
      if (e) X509_add_ext(c.get(), e, -1);
      X509_EXTENSION_free(e);
    };
    if (ca) {
      ext(NID_basic_constraints, "critical,CA:TRUE");
      ext(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      std::string san;
      for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
      if (!san.empty()) ext(NID_subject_alt_name, san);
      ext(NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // change after it would make the signature invalid.
    X509_sign(c.get(), issuer_key, EVP_sha256());
    return c;
  }
  static std::string pem_of(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    // `data` points into the BIO's own buffer and isn't zero-terminated, so it is copied by length
    // before the BIO is freed.
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
  static Pem pem(X509* c, EVP_PKEY* k) {
    Pem p;
    p.cert = pem_of(c);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    p.key.assign(data, static_cast<std::size_t>(n));
    BIO_free(b);
    // Starting from null makes i2d_X509 allocate the buffer itself, which then has to go back
    // through OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(c, &der);
    p.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return p;
  }

  Key ca_key_;
  Cert ca_{nullptr, X509_free};
};



// Goes through the shell and returns what std::system does, a wait status rather than the bare
// exit code: on Linux a command that exits with 1 gives 256. Zero still means success.
inline int run_command(const std::string& command) { return std::system(command.c_str()); }

// Replaces what the file held. The temporary stream is destroyed at the end of the statement, so
// the text has been flushed before a program started next reads it.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
// A file that doesn't exist reads as an empty string, so the counts taken from a log are 0 until
// the log appears.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------------------------
// Dovecot

struct DovecotOptions {
  std::vector<std::pair<std::string, std::string>> users = {{"alice", "wonderland"}};
  bool special_use = true;          // Sent, Drafts, Trash, Junk, Archive marked with their roles
  std::string capability;           // imap_capability after login; empty: Dovecot's own
  std::string mechanisms = "plain login";
  // Placed after the generated settings and directly before the `service imap-login` block, so it
  // has to consist of whole lines, the last one ended by a newline too.
  std::string extra;                // more configuration lines
};

// Runs a real Dovecot as a child process with its configuration, log and mail in a temporary
// directory. The constructor blocks until both ports are served or the attempts are used up, so a
// test checks ready() before it connects.
class Dovecot {
 public:
  explicit Dovecot(const Pem& cert, DovecotOptions options = {})
      : dir_("talvick-dovecot-"), tls_port_(free_port()), starttls_port_(free_port()) {
    namespace fs = std::filesystem;
    const auto& d = dir_.path();
    // Mail processes run as `nobody` (default_fields below) and have to pass through this
    // directory to reach the mailboxes.
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(d / "mail");
    fs::create_directories(d / "run");
    fs::create_directories(d / "state");
    // Maildirs are created on demand by processes running as `nobody`, so that user must own their
    // parent directory.
    run_command("chown nobody:nogroup '" + (d / "mail").string() + "'");
    write_file(d / "cert.pem", cert.cert);
    write_file(d / "key.pem", cert.key);
    std::string passwd;
    // For alice this writes "alice:{PLAIN}wonderland::::::". The uid, gid and home fields stay
    // empty, and default_fields in the userdb supplies them.
    for (const auto& [u, p] : options.users) passwd += u + ":{PLAIN}" + p + "::::::\n";
    write_file(d / "passwd", passwd);
    std::string D = d.string();
    // A `<` before a path makes Dovecot read the value from that file, and %u stands for the
    // user's name. The text ends inside the open inbox namespace, because the mailboxes added next
    // must lie within it; the closing brace follows them.
    std::string conf =
        "protocols = imap\nlisten = 127.0.0.1\n"
        "base_dir = " + D + "/run\nstate_dir = " + D + "/state\n"
        "log_path = " + D + "/dovecot.log\ninfo_log_path = " + D + "/dovecot.log\n"
        "ssl = yes\nssl_cert = <" + D + "/cert.pem\nssl_key = <" + D + "/key.pem\n"
        "ssl_min_protocol = TLSv1.2\n"
        "auth_mechanisms = " + options.mechanisms + "\n"
        "auth_failure_delay = 0\ndisable_plaintext_auth = yes\ndefault_internal_user = nobody\ndefault_login_user = dovenull\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + D + "/passwd\n}\n"
        "userdb {\n  driver = passwd-file\n  args = " + D + "/passwd\n"
        "  default_fields = uid=nobody gid=nogroup home=" + D + "/mail/%u\n}\n"
        "mail_location = maildir:" + D + "/mail/%u\n"
        "namespace inbox {\n  inbox = yes\n  separator = /\n";
    // When this is off, the five folders are not only unmarked but also not created here, since
    // `auto = create` sits in the same blocks.
    if (options.special_use) {
      for (auto [name, use] : std::vector<std::pair<const char*, const char*>>{
               {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"},
               {"Junk", "\\Junk"}, {"Archive", "\\Archive"}}) {
        conf += std::string("  mailbox ") + name + " {\n    special_use = " + use +
                "\n    auto = create\n  }\n";
      }
    }
    conf += "}\n";
    if (!options.capability.empty()) conf += "imap_capability = " + options.capability + "\n";
    conf += options.extra;
    conf_ = D + "/dovecot.conf";
    // Dovecot ends at once when one of its ports was taken first.
    ready_ = start_on_free_ports(
        [&] {
          // The file is written anew on each attempt, since start_on_free_ports changes the two
          // port members, through its references, before a retry. `conf` itself stays free of
          // ports.
          write_file(conf_, conf + "service imap-login {\n  inet_listener imap {\n    port = " +
                                std::to_string(starttls_port_) + "\n  }\n  inet_listener imaps {\n    port = " +
                                std::to_string(tls_port_) + "\n    ssl = yes\n  }\n}\n");
          // -F keeps Dovecot in the foreground, so pid_ is the master itself. If it went to the
          // background, the process started here would exit and listening() would take that for a
          // failed start.
          std::vector<char*> argv = {const_cast<char*>("/usr/sbin/dovecot"), const_cast<char*>("-F"),
                                     const_cast<char*>("-c"), conf_.data(), nullptr};
          // posix_spawn returns an error number and may leave pid_ undefined on failure; -1 keeps
          // stop() from signalling some other process.
          if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
          }
          if (listening()) return true;
          // Needed when the time ran out with the master still running: the next attempt
          // overwrites pid_. When listening() has already reaped the process, pid_ is -1 and this
          // does nothing.
          stop();
          return false;
        },
        tls_port_, starttls_port_);
  }
  ~Dovecot() { stop(); }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint16_t tls_port() const { return tls_port_; }
  [[nodiscard]] std::uint16_t starttls_port() const { return starttls_port_; }
  [[nodiscard]] const std::string& conf() const { return conf_; }

  // doveadm with this configuration; the exit status.
  int doveadm(const std::string& args, const std::string& stdin_text = {}) const {
    // `args` reaches the shell as it stands, so the caller quotes whatever needs it, as save()
    // does for the folder.
    std::string cmd = "doveadm -c '" + conf_ + "' " + args;
    // Empty text means no redirection, and the command then inherits this process's standard
    // input. The file's name is fixed, so calls on one object must not overlap.
    if (!stdin_text.empty()) {
      auto f = dir_.path() / "stdin.eml";
      write_file(f, stdin_text);
      cmd += " < '" + f.string() + "'";
    }
    return run_command(cmd + " >/dev/null 2>&1");
  }
  // Stores a message in the user's mailbox.
  int save(const std::string& user, const std::string& folder, const std::string& message) const {
    return doveadm("save -u " + user + " -m '" + folder + "'", message);
  }
  // The logins the server has seen so far.
  [[nodiscard]] int logins() const {
    auto log = read_file(dir_.path() / "dovecot.log");
    int n = 0;
    // Moving one character past a match's start is enough to find the next one. The whole log is
    // counted on every call, so the number covers the server's life so far.
    for (std::size_t at = 0; (at = log.find("Login: user=<", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // The logins seen once there are at least `n` (or `eventually` gives up): Dovecot's log process
  // writes a login's line a moment after the client has been let in, later still on a busy machine.
  [[nodiscard]] int logins_reaching(int n) const {
    (void)eventually([&] { return logins() >= n; });
    // Counted afresh, so the result can be above `n`, or below it after giving up; the test
    // compares the real number.
    return logins();
  }
  // Counts sessions the client ended with LOGOUT; a dropped connection is logged with another
  // reason. Unlike logins_reaching this doesn't wait, so a line not yet written is not counted.
  [[nodiscard]] int logouts() const {
    auto log = read_file(dir_.path() / "dovecot.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("Disconnected: Logged out", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  [[nodiscard]] std::string log() const { return read_file(dir_.path() / "dovecot.log"); }

 private:
  // Both listeners are the master's while it still runs (it ends when one can't bind).
  bool listening() {
    // The limit holds for one attempt; with three attempts the constructor can take about 45
    // seconds before ready() is false.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      // This call also reaps the ended child, after which the kernel may reuse its number, so pid_
      // is cleared before stop() could signal it.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      // The master itself holds both listeners (another test's server could answer too).
      if (wait_for_own_ports(pid_, {tls_port_, starttls_port_}, std::chrono::milliseconds(0)))
        return ::waitpid(pid_, nullptr, WNOHANG) == 0;
      // The port check above has a zero limit and looks just once; the waiting happens here, so
      // that an exit of the master is noticed between two looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Returns only once the master has ended and been reaped, with no time limit. It can be called
  // again without effect, which the destructor relies on after a failed start.
  void stop() {
    // The master stops its own children on SIGTERM.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  TempDir dir_;
  // A retry replaces both, so they are final only once the constructor has returned.
  std::uint16_t tls_port_, starttls_port_;
  std::string conf_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------------------------
// aiosmtpd

struct SmtpSinkOptions {
  std::string security = "tls";  // or "startTls"
  std::string user = "alice";
  std::string password = "wonderland";
  std::string hide;               // EHLO keywords to leave out, comma-separated ("8BITMIME,SMTPUTF8")
  std::string refuse;             // "MAIL:550", "RCPT:550", "DATA:554", "AUTH:454", "GREET:421"
  bool silent_data_end = false;   // never answers the end of DATA
  std::string auth = "";          // the AUTH mechanisms offered, empty: aiosmtpd's
  // Files each accepted message in this Dovecot's Sent after that many seconds, as a provider
  // that keeps sent mail does ("" never).
  std::string sent_copy_after;
  std::string dovecot_conf;
  std::string dovecot_user = "alice";
};

// Runs a Python script as a child process: settings go in through its environment, readiness comes
// back as its first line of output, and what it received through a file in the temporary
// directory.
class SmtpSink {
 public:
  SmtpSink(const Pem& cert, SmtpSinkOptions options = {}) : dir_("talvick-smtp-"), port_(free_port()) {
    const auto& d = dir_.path();
    write_file(d / "cert.pem", cert.cert);
    write_file(d / "key.pem", cert.key);
    std::string script = std::string(TALVICK_SOURCE_DIR) + "/pipelines/mailbox/testdata/smtp_sink.py";
    // The sink ends without a word when its port was taken first.
    ready_ = start_on_free_ports(
        [&] {
          // The environment is built again on each attempt and so carries the current port_. On a
          // retry the new Peer is constructed before the assignment lets go of the old one.
          process_ = std::make_unique<Peer>(
            std::vector<std::string>{"/usr/bin/python3", script},
            std::map<std::string, std::string>{{"SINK_PORT", std::to_string(port_)},
                                               {"SINK_DIR", d.string()},
                                               {"SINK_SECURITY", options.security},
                                               {"SINK_USER", options.user},
                                               {"SINK_PASSWORD", options.password},
                                               {"SINK_HIDE", options.hide},
                                               {"SINK_REFUSE", options.refuse},
                                               {"SINK_AUTH", options.auth},
                                               {"SINK_SILENT_DATA_END", options.silent_data_end ? "1" : ""},
                                               {"SINK_SENT_COPY", options.sent_copy_after},
                                               {"SINK_DOVEADM_CONF", options.dovecot_conf},
                                               {"SINK_DOVEADM_USER", options.dovecot_user}});
          // Blocks for the script's first line. No line, or a different one, counts as a failed
          // start and leads to another attempt on a new port.
          return process_->read_line().value_or("") == "ready";
        },
        port_);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // What the sink recorded: one line per event ("MAIL …", "RCPT …", "DATA <base64>", "QUIT").
  [[nodiscard]] std::vector<std::string> events() const {
    // The file is read again on every call, so this is a snapshot: an event the sink hasn't
    // written yet is missing, and with no file the list is empty.
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.path() / "events.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Peer> process_;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------------------------
// A scripted server: one connection, a list of steps, optionally TLS from the first byte. With
// `Connections`, one script per connection in turn; later connections are closed at once.

class ScriptedServer {
 public:
  struct Step {
    enum class Kind { Send, Read, Sleep, Close, StartTls } kind;
    std::string text;  // Send: bytes; Read: nothing (reads one line)
    int ms = 0;
  };
  // The text is sent exactly as given, so it includes its own "\r\n". A script such as send("* OK
  // hi\r\n"), read(), send("a1 OK\r\n") greets, waits for one line and answers it.
  static Step send(std::string t) { return {Step::Kind::Send, std::move(t), 0}; }
  static Step read() { return {Step::Kind::Read, {}, 0}; }
  static Step sleep(int ms) { return {Step::Kind::Sleep, {}, ms}; }
  static Step close() { return {Step::Kind::Close, {}, 0}; }
  // Needs a certificate passed to the constructor, as `tls_first` does; the steps after it run
  // encrypted.
  static Step start_tls() { return {Step::Kind::StartTls, {}, 0}; }
  struct Connections {
    std::vector<std::vector<Step>> scripts;
  };

  // After the single script the server's thread ends, so a further client is neither accepted nor
  // counted. `tls` is read during construction only.
  ScriptedServer(std::vector<Step> steps, const Pem* tls = nullptr, bool tls_first = false)
      : ScriptedServer(Connections{{std::move(steps)}}, tls, tls_first, /*then_close=*/false) {}
  ScriptedServer(Connections connections, const Pem* tls, bool tls_first)
      : ScriptedServer(std::move(connections), tls, tls_first, /*then_close=*/true) {}
  ~ScriptedServer() {
    // Set before the sockets are shut down, so that the thread, woken from a read, leaves its loop
    // instead of starting the next script. A Sleep step is not cut short: the join below waits for
    // it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    int fd = fd_.load();
    // Only shut down here, which wakes a blocked read; the server's thread still uses the
    // descriptor and closes it in end_connection().
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    // Freed after the join, since the thread makes its TLS sessions from this context.
    if (ctx_) SSL_CTX_free(ctx_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The lines the client wrote, in order, over all connections.
  [[nodiscard]] std::vector<std::string> received() {
    std::lock_guard g(mutex_);
    return lines_;
  }
  // How many connections the server accepted.
  [[nodiscard]] int connections() const { return accepted_.load(); }

 private:
  ScriptedServer(Connections connections, const Pem* tls, bool tls_first, bool then_close)
      : scripts_(std::move(connections.scripts)) {
    // A client that goes first must not take the test process with it.
    ::signal(SIGPIPE, SIG_IGN);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns; the kernel queues it until accept.
    listener_ = listen_on_loopback(4, port_);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      // The BIO reads the caller's string in place, without a copy, so that string has to last
      // until the parsing below is done.
      BIO* cb = BIO_new_mem_buf(tls->cert.data(), static_cast<int>(tls->cert.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(tls->key.data(), static_cast<int>(tls->key.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      // The context takes its own references to the certificate and key, so the local ones are
      // released right after.
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
    // Started last, when the listener and the TLS context it uses are in place.
    thread_ = std::thread([this, tls_first, then_close] {
      for (const auto& steps : scripts_) {
        if (!accept_one()) return;
        // A script that breaks off, by a failed handshake or a client that left, isn't reported;
        // the next connection still gets the next script.
        serve(steps, tls_first);
        end_connection();
        if (stopping_) return;
      }
      while (then_close && accept_one()) end_connection();
    });
  }

  bool accept_one() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return false;
    fd_ = fd;
    ++accepted_;
    // Bytes left over from the previous client must not show up as this one's first line.
    buf_.clear();
    return true;
  }
  void end_connection() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    // The member is emptied before the close, so that a destructor looking later finds -1 and not
    // a number that may already belong to another socket.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  // Returns at the first step that fails and drops the rest of the script; the caller then closes
  // the connection.
  void serve(const std::vector<Step>& steps, bool tls_first) {
    if (tls_first && !handshake()) return;
    for (const auto& s : steps) {
      switch (s.kind) {
        case Step::Kind::Send:
          if (!write_all(s.text)) return;
          break;
        case Step::Kind::Read: {
          auto l = read_line();
          if (!l) return;
          // Locked only after the line has arrived, so received() isn't held up while the server
          // waits for the client.
          std::lock_guard g(mutex_);
          lines_.push_back(*l);
          break;
        }
        case Step::Kind::Sleep:
          std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
          break;
        case Step::Kind::Close:
          // Sends TLS's own closing message first, so the client sees an orderly end rather than a
          // cut connection. The descriptor is closed later, by end_connection().
          if (ssl_) SSL_shutdown(ssl_);
          ::shutdown(fd_, SHUT_RDWR);
          return;
        case Step::Kind::StartTls:
          if (!handshake()) return;
          break;
      }
    }
    // Keep the connection open until the client goes.
    char c;
    // What arrives here is thrown away and doesn't appear in received(). The loop ends when the
    // client closes or the destructor shuts the socket down.
    while (ssl_ ? SSL_read(ssl_, &c, 1) > 0 : ::read(fd_, &c, 1) > 0) {
    }
  }
  // After a failed handshake ssl_ stays set, and end_connection() frees it.
  bool handshake() {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  bool write_all(const std::string& t) {
    std::size_t done = 0;
    while (done < t.size()) {
      // The length is capped at 1 MiB (1048576) to fit SSL_write's int: 2500000 bytes go out as
      // 1048576, 1048576 and 402848. A write may also take less than offered, and the loop then
      // continues from `done`.
      int n = ssl_ ? SSL_write(ssl_, t.data() + done, static_cast<int>(std::min<std::size_t>(t.size() - done, 1 << 20)))
                   : static_cast<int>(::write(fd_, t.data() + done, t.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Returns a line without its "\r\n" and keeps what follows: from "a1 NOOP\r\na2 L" it returns
  // "a1 NOOP" and leaves "a2 L" for the next call. A bare "\n" doesn't end a line, and an
  // unfinished line is dropped when the connection ends.
  std::optional<std::string> read_line() {
    for (;;) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        auto l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
      }
      char chunk[4096];
      int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::read(fd_, chunk, sizeof chunk));
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::vector<Step>> scripts_;
  int listener_ = -1;
  // Atomic because the destructor reads it while the server's thread sets and clears it; -1 means
  // no connection is open.
  std::atomic<int> fd_{-1};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  // Used by the server's thread alone. Non-null means the connection has switched to TLS, and
  // reads and writes choose their path by it.
  SSL* ssl_ = nullptr;
  std::thread thread_;
  // Guards lines_, which the server's thread fills while a test reads it.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string buf_;
};

}  // namespace talvick::test
