/*
 * Checks the TLS configuration by running real handshakes between a client and a server in one
 * thread, over a socket pair. The server starts out permissive and a case narrows it, so that a
 * refusal can be put down to what the client offers. While the handshake runs, a callback copies
 * the codes from the client's hello, and the negotiated values are read afterwards from the
 * client's side. Loading the hybrid's provider and installing the default happen once per process,
 * so the tests that depend on the state before that run their body in a child process.
 */
#include "core/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace talvick::core {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

enum class KeyType { Ec, Rsa };

struct Identity {
  Key key;
  Cert cert;
};

// A self-signed certificate for "localhost", made for the test.
Identity make_identity(KeyType type) {
  Identity id;
  // The RSA size is read from variable arguments as a size_t, so a plain int literal would have
  // the wrong type.
  id.key.reset(type == KeyType::Ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  id.cert.reset(X509_new());
  X509* x = id.cert.get();
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity begins an hour in the past, so the certificate is already valid when the handshake
  // checks it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  // The certificate has no subject alternative name, so the host check in handshake falls back to
  // this common name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same and the key signs its own certificate, which lets trust add it
  // as a root. Signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, id.key.get());
  X509_sign(x, id.key.get(), EVP_sha256());
  return id;
}

const Identity& identity(KeyType type) {
  // Made once per process, so that server_context and trust see the same certificate; a freshly
  // made one would not verify. The first call makes both, whichever type it asks for.
  static const Identity ec = make_identity(KeyType::Ec);
  static const Identity rsa = make_identity(KeyType::Rsa);
  return type == KeyType::Ec ? ec : rsa;
}

// What the client put in its hello, as the server saw it.
struct Hello {
  std::vector<unsigned> suites;
  std::vector<unsigned> groups;
  std::vector<unsigned> sigalgs;
};

// A list of 16-bit codes after a length prefix of `prefix` bytes.
std::vector<unsigned> codes(const unsigned char* p, size_t n, size_t prefix) {
  std::vector<unsigned> out;
  // Codes are big-endian: the bytes 0x13 0x02 give 0x1302. The bound stops before a lone last
  // byte, and a list no longer than its prefix gives an empty result.
  for (size_t i = prefix; i + 1 < n; i += 2) out.push_back(unsigned(p[i]) << 8 | p[i + 1]);
  return out;
}

// The server calls this with the Hello registered in handshake, before it has chosen a suite or
// group, so the lists are filled even when the handshake is then refused. An extension the client
// didn't send leaves its list as it was.
int record_hello(SSL* s, int*, void* arg) {
  auto* hello = static_cast<Hello*>(arg);
  const unsigned char* p = nullptr;
  size_t n = SSL_client_hello_get0_ciphers(s, &p);
  // OpenSSL hands over the suites without their length, but an extension's data still begins with
  // the two-byte length of its list.
  hello->suites = codes(p, n, 0);
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_supported_groups, &p, &n))
    hello->groups = codes(p, n, 2);
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_signature_algorithms, &p, &n))
    hello->sigalgs = codes(p, n, 2);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// What the server offers in one case; empty texts keep the permissive defaults below.
struct ServerSetup {
  KeyType key = KeyType::Ec;
  int max_version = TLS1_3_VERSION;
  // Security level 0 lets the server use SHA-1 signatures and TLS 1.1, which higher levels would
  // rule out on its own side.
  std::string tls12 = "ALL:@SECLEVEL=0";
  // The CCM suite here, like P-521 and ffdhe2048 among the groups and the two SHA-1 schemes below,
  // is something the client doesn't offer.
  std::string tls13 = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                      "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256";
  std::string groups = "X25519:P-256:P-384:P-521:ffdhe2048";
  std::string sigalgs =
      "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:ed25519:"
      "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:"
      "rsa_pkcs1_sha384:rsa_pkcs1_sha512:ECDSA+SHA1:RSA+SHA1";
};

Ctx server_context(const ServerSetup& setup) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  auto& id = identity(setup.key);
  // These checks are EXPECT and not ASSERT because ASSERT can be used only in functions that
  // return void.
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), id.cert.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()), 1);
  // Once the default is installed, SSL_CTX_new applies it to servers too. Version range, suites,
  // groups and schemes are therefore all set explicitly, and the floor is low enough for the TLS
  // 1.1 case to reach the client.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), setup.max_version);
  EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), setup.tls12.c_str()), 1);
  EXPECT_EQ(SSL_CTX_set_ciphersuites(ctx.get(), setup.tls13.c_str()), 1);
  // Naming the hybrid here works only if its provider was loaded before this context was made.
  EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), setup.groups.c_str()), 1);
  EXPECT_EQ(SSL_CTX_set1_sigalgs_list(ctx.get(), setup.sigalgs.c_str()), 1);
  return ctx;
}

// The client verifies the server against its test certificate.
void trust(SSL_CTX* client, KeyType key) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client), identity(key).cert.get());
  // By default a client goes on despite a certificate that doesn't verify; with this, such a
  // handshake fails.
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
}

// The three texts are set only when ok is true. The hello can be filled in either case.
struct Outcome {
  bool ok = false;
  std::string suite;      // standard name of the negotiated suite
  std::string group;      // negotiated group
  std::string signature;  // the server's signature: scheme type and hash
  Hello hello;
};

// The negotiated group: OpenSSL's short name for its own, the TLS name for a provider's.
std::string group_name(SSL* ssl) {
  int nid = SSL_get_negotiated_group(ssl);
  // A group without an OpenSSL number of its own comes back as its TLS code with a flag bit set,
  // and OBJ_nid2sn couldn't name it. So P-256 reads as "prime256v1", but the hybrid as
  // "X25519MLKEM768".
  const char* name = (nid & TLSEXT_nid_unknown) ? SSL_group_to_name(ssl, nid) : OBJ_nid2sn(nid);
  return name ? name : "";
}

// A full handshake between the two contexts over a socket pair.
Outcome handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  Outcome out;
  // The context keeps this pointer to a local, so a server context used again has to come back
  // through this function, which registers the new one.
  SSL_CTX_set_client_hello_cb(server_ctx, record_hello, &out.hello);
  int fds[2];
  // One thread drives both ends, so a blocking read on one side would wait forever for the other.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return out;
  Ssl client(SSL_new(client_ctx)), server(SSL_new(server_ctx));
  SSL_set_fd(client.get(), fds[0]);
  SSL_set_fd(server.get(), fds[1]);
  SSL_set_tlsext_host_name(client.get(), "localhost");
  // The line above only sends the name; this one makes verification compare it with the
  // certificate.
  SSL_set1_host(client.get(), "localhost");
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  bool client_done = false, server_done = false, failed = false;
  // The round limit turns a handshake that stalls into a failed outcome instead of a hanging test.
  for (int round = 0; round < 1000 && !failed && !(client_done && server_done); ++round) {
    // The pair is copied, but its second member is a pointer, so setting *done changes the flag
    // outside the loop.
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      if (*done) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      // Asked straight after the call it explains, as OpenSSL also looks at the thread's error
      // queue. Wanting to read or write means that the other side has to move first; other results
      // end the handshake.
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
    }
    if (!failed && !(client_done && server_done)) {
      // Returns at once if either side has bytes waiting, and after 100 ms at the latest.
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      ::poll(p, 2, 100);
    }
  }
  // A refused handshake leaves errors in the thread's queue, which could distort SSL_get_error in
  // the next one.
  ERR_clear_error();
  if (!failed && client_done && server_done) {
    out.ok = true;
    out.suite = SSL_CIPHER_standard_name(SSL_get_current_cipher(client.get()));
    out.group = group_name(client.get());
    int type = 0, hash = 0;
    // Read on the client, the peer's signature is the server's: key type and hash are joined as in
    // "id-ecPublicKey+SHA256".
    SSL_get_peer_signature_type_nid(client.get(), &type);
    SSL_get_peer_signature_nid(client.get(), &hash);
    out.signature = std::string(OBJ_nid2sn(type)) + "+" + OBJ_nid2sn(hash);
  }
  // SSL_set_fd doesn't make the connection own its descriptor, so both are closed by hand once the
  // connections are gone.
  client.reset();
  server.reset();
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

Ctx configured_client() {
  // As main does, the hybrid's provider is loaded before the context is made.
  (void)tls_groups();
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(apply_tls_config(ctx.get()));
  return ctx;
}

std::vector<std::string> cipher_names(SSL_CTX* ctx) {
  std::vector<std::string> out;
  // The list belongs to the context and must not be freed here. It holds the TLS 1.3 suites ahead
  // of the TLS 1.2 ones.
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
    out.push_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(list, i)));
  return out;
}

// The same suites as kTls13CipherSuites followed by kTls12CipherList, under their standard names.
// A change to either constant, even of order alone, has to be repeated here and in the codes the
// next test expects.
const std::vector<std::string> kSuites = {
    "TLS_AES_256_GCM_SHA384",
    "TLS_AES_128_GCM_SHA256",
    "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
};

TEST(Tls, ClientHelloOffersExactlyTheConfigurationInOrder) {
  auto client = configured_client();
  trust(client.get(), KeyType::Ec);
  EXPECT_EQ(cipher_names(client.get()), kSuites);
  auto server = server_context({});
  auto out = handshake(client.get(), server.get());
  ASSERT_TRUE(out.ok);
  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV (0x00ff) is a signal, not a suite.
  std::erase(out.hello.suites, 0x00ffu);
  // The codes stand in the order of kSuites: 0x1302 is TLS_AES_256_GCM_SHA384, and 0xcca8 at the
  // end is the ECDHE-RSA ChaCha20 suite.
  EXPECT_EQ(out.hello.suites, (std::vector<unsigned>{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b,
                                                     0xcca9, 0xc030, 0xc02f, 0xcca8}));
  // X25519, P-256, P-384 and X25519MLKEM768, in the order of kTlsGroups.
  EXPECT_EQ(out.hello.groups, (std::vector<unsigned>{0x001d, 0x0017, 0x0018, 0x11ec}));
  // The order of kTlsSignatureSchemes, from ecdsa_secp384r1_sha384 (0x0503) to rsa_pkcs1_sha256
  // (0x0401).
  EXPECT_EQ(out.hello.sigalgs, (std::vector<unsigned>{0x0503, 0x0403, 0x0603, 0x0807, 0x0806,
                                                      0x0805, 0x0804, 0x0601, 0x0501, 0x0401}));
}

TEST(Tls, NegotiatesOnlyTheConfiguredSuitesAndGroups) {
  struct Case {
    const char* name;
    ServerSetup server;
    std::optional<std::string> suite;  // none: the client refuses the handshake
    std::string group;
    std::string signature;
  };
  // Starts from the permissive defaults and applies one change, so a case spells out just what
  // sets it apart.
  auto with = [](auto change) {
    ServerSetup s;
    change(s);
    return s;
  };
  // The server sets no preference of its own, so the client's order decides; that is why a server
  // listing the hybrid first still ends up with X25519. TLS 1.3 ties an ECDSA scheme to its curve:
  // with the P-256 key the client's first scheme, for P-384, is passed over and SHA256 results.
  const Case cases[] = {
      {"TLS 1.3, ECDSA", {}, "TLS_AES_256_GCM_SHA384", "X25519", "id-ecPublicKey+SHA256"},
      {"TLS 1.3, RSA: the client's first RSA scheme",
       with([](ServerSetup& s) { s.key = KeyType::Rsa; }), "TLS_AES_256_GCM_SHA384", "X25519",
       "RSASSA-PSS+SHA512"},
      // TLS 1.2 does not tie ECDSA schemes to a curve: the client's first one is taken.
      {"TLS 1.2, ECDSA", with([](ServerSetup& s) { s.max_version = TLS1_2_VERSION; }),
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "X25519", "id-ecPublicKey+SHA384"},
      {"TLS 1.2, RSA",
       with([](ServerSetup& s) {
         s.max_version = TLS1_2_VERSION;
         // A TLS 1.2 suite names the type of the server's key, so the ECDHE-RSA suites need the
         // RSA identity. TLS 1.3 suites leave the key type open.
         s.key = KeyType::Rsa;
       }),
       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "X25519", "RSASSA-PSS+SHA512"},
      {"server with P-384 only", with([](ServerSetup& s) { s.groups = "P-384"; }),
       "TLS_AES_256_GCM_SHA384", "secp384r1", "id-ecPublicKey+SHA256"},
      {"server with P-256 only, TLS 1.2",
       with([](ServerSetup& s) {
         s.groups = "P-256";
         s.max_version = TLS1_2_VERSION;
       }),
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "prime256v1", "id-ecPublicKey+SHA384"},
      // The hybrid comes from the same provider on the server's side here; the tests against
      // another TLS library's hybrid are in tls_hybrid_peer_test.cpp.
      {"server with the hybrid only", with([](ServerSetup& s) { s.groups = "X25519MLKEM768"; }),
       "TLS_AES_256_GCM_SHA384", "X25519MLKEM768", "id-ecPublicKey+SHA256"},
      {"server preferring the hybrid",
       with([](ServerSetup& s) { s.groups = "X25519MLKEM768:X25519"; }),
       "TLS_AES_256_GCM_SHA384", "X25519", "id-ecPublicKey+SHA256"},
      {"server with the hybrid only, TLS 1.2: it is a TLS 1.3 group",
       with([](ServerSetup& s) {
         s.groups = "X25519MLKEM768";
         // Without TLS 1.3 the server has no group left to share with the client, so no ECDHE
         // suite can be used.
         s.max_version = TLS1_2_VERSION;
       }),
       std::nullopt, "", ""},
      {"server with ChaCha20 only",
       with([](ServerSetup& s) { s.tls13 = "TLS_CHACHA20_POLY1305_SHA256"; }),
       "TLS_CHACHA20_POLY1305_SHA256", "X25519", "id-ecPublicKey+SHA256"},
      {"server with ECDHE-RSA AES-128 only",
       with([](ServerSetup& s) {
         s.max_version = TLS1_2_VERSION;
         s.key = KeyType::Rsa;
         // Sixth of the client's TLS 1.2 suites by preference is ChaCha20 and fifth is this one:
         // it is reached because the server has none of those before it.
         s.tls12 = "ECDHE-RSA-AES128-GCM-SHA256";
       }),
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "X25519", "RSASSA-PSS+SHA512"},
      {"CBC suite", with([](ServerSetup& s) {
         // The cap matters in the refusal cases that change tls12: the server still has its TLS
         // 1.3 suites, and without the cap the handshake would succeed with one of them.
         s.max_version = TLS1_2_VERSION;
         s.key = KeyType::Rsa;
         s.tls12 = "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:@SECLEVEL=0";
       }),
       std::nullopt, "", ""},
      {"CBC suite with ECDSA", with([](ServerSetup& s) {
         s.max_version = TLS1_2_VERSION;
         // The key stays ECDSA to match these suites, which leaves the CBC cipher as the reason
         // for the refusal.
         s.tls12 = "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0";
       }),
       std::nullopt, "", ""},
      {"RSA key exchange", with([](ServerSetup& s) {
         s.max_version = TLS1_2_VERSION;
         s.key = KeyType::Rsa;
         // These are AEAD suites like the client's own; what differs is the key exchange.
         s.tls12 = "AES256-GCM-SHA384:AES128-GCM-SHA256:@SECLEVEL=0";
       }),
       std::nullopt, "", ""},
      {"finite-field DH", with([](ServerSetup& s) {
         s.max_version = TLS1_2_VERSION;
         s.key = KeyType::Rsa;
         s.tls12 = "DHE-RSA-AES256-GCM-SHA384:@SECLEVEL=0";
       }),
       std::nullopt, "", ""},
      {"finite-field group only", with([](ServerSetup& s) { s.groups = "ffdhe2048"; }),
       std::nullopt, "", ""},
      {"AES-CCM only", with([](ServerSetup& s) { s.tls13 = "TLS_AES_128_CCM_SHA256"; }),
       std::nullopt, "", ""},
      {"TLS 1.1", with([](ServerSetup& s) {
         // The server's highest version now lies below the client's minimum of TLS 1.2.
         s.max_version = TLS1_1_VERSION;
         s.key = KeyType::Rsa;
       }),
       std::nullopt, "", ""},
      {"SHA-1 signatures only", with([](ServerSetup& s) {
         s.max_version = TLS1_2_VERSION;
         s.key = KeyType::Rsa;
         // The client's schemes use SHA-256 or stronger, or Ed25519, so the two lists have nothing
         // in common.
         s.sigalgs = "RSA+SHA1";
       }),
       std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client comes before the server because making it loads the hybrid's provider, which the
    // server contexts that name the hybrid need.
    auto client = configured_client();
    // Trusting the certificate this case uses keeps a refusal from being a mere verification
    // failure.
    trust(client.get(), c.server.key);
    // A machine's OpenSSL may be built without the finite-field DH suites, and then no server
    // here can offer them: the client is checked to offer none itself, which is what the
    // handshake would show.
    if (Ctx probe(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_set_cipher_list(probe.get(), c.server.tls12.c_str()) != 1) {
      // The failed probe leaves an error in the queue, which is cleared before going on.
      ERR_clear_error();
      ASSERT_EQ(std::string_view(c.name), "finite-field DH") << "only these suites may be missing here";
      STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(client.get());
      for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i)
        EXPECT_NE(SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(offered, i)), NID_kx_dhe);
      continue;
    }
    auto server = server_context(c.server);
    auto out = handshake(client.get(), server.get());
    // Stops the test on a mismatch, so that *c.suite below is read only when it has a value.
    ASSERT_EQ(out.ok, c.suite.has_value());
    if (!out.ok) continue;
    EXPECT_EQ(out.suite, *c.suite);
    EXPECT_EQ(out.group, c.group);
    EXPECT_EQ(out.signature, c.signature);
  }
}

TEST(Tls, InstalledDefaultReachesEveryNewContext) {
  install_default_tls_config();
  install_default_tls_config();  // a second call changes nothing
  // Made without apply_tls_config: what this client offers comes from the installed default.
  Ctx client(SSL_CTX_new(TLS_client_method()));
  EXPECT_EQ(cipher_names(client.get()), kSuites);
  // One client meets both an RSA and an ECDSA server here, so it trusts both certificates; the CBC
  // server must not be refused for its certificate.
  trust(client.get(), KeyType::Rsa);
  trust(client.get(), KeyType::Ec);
  auto cbc = server_context({.key = KeyType::Rsa,
                             .max_version = TLS1_2_VERSION,
                             .tls12 = "ECDHE-RSA-AES128-SHA:AES128-SHA:@SECLEVEL=0"});
  EXPECT_FALSE(handshake(client.get(), cbc.get()).ok);
  auto good = server_context({});
  auto out = handshake(client.get(), good.get());
  ASSERT_TRUE(out.ok);
  std::erase(out.hello.suites, 0x00ffu);
  // Three TLS 1.3 suites and six for TLS 1.2, once the signalling value is removed.
  EXPECT_EQ(out.hello.suites.size(), 9u);
  EXPECT_EQ(out.hello.groups, (std::vector<unsigned>{0x001d, 0x0017, 0x0018, 0x11ec}));
  EXPECT_EQ(out.hello.sigalgs.size(), 10u);
}

// The configuration as installed and as applied offers only the classical groups and
// negotiates X25519.
bool classical_groups_alone() {
  install_default_tls_config();
  // Results are gathered in a bool because this runs in the death test's child, which reports
  // through its exit code.
  bool ok = std::string(tls_groups()) == kTlsClassicalGroups;
  auto server = server_context({});
  for (bool applied : {true, false}) {
    // The first pass sets the configuration on the context, the second relies on the installed
    // default alone.
    Ctx client = applied ? configured_client() : Ctx(SSL_CTX_new(TLS_client_method()));
    trust(client.get(), KeyType::Ec);
    auto out = handshake(client.get(), server.get());
    ok = ok && out.ok && out.group == "X25519" &&
         out.hello.groups == std::vector<unsigned>{0x001d, 0x0017, 0x0018};
  }
  return ok;
}

// A machine whose OpenSSL configuration already claims the provider's name for a module that
// isn't there: the provider can't be loaded, the process says so once on stderr, and its
// connections keep the three classical groups.
TEST(TlsDeathTest, WithoutTheHybridsProviderTheClassicalGroupsStillWork) {
  // In this style the child starts the test program afresh, so OpenSSL reads its configuration
  // again and the provider hasn't been loaded by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto conf = dir.path() / "openssl.cnf";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // OpenSSL reads it.
  std::ofstream(conf) << "openssl_conf = init\n"
                         "[init]\n"
                         "providers = providers\n"
                         "[providers]\n"
                         "default = default_provider\n"
                         "talvick-pq = missing_provider\n"
                         "[default_provider]\n"
                         "activate = 1\n"
                         "[missing_provider]\n"
                         "module = /nonexistent/talvick-pq.so\n";
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  // The pattern is anchored at both ends: repeated calls to tls_groups must produce the message
  // once, with nothing else on stderr.
  EXPECT_EXIT(std::exit(classical_groups_alone() ? 0 : 1), ::testing::ExitedWithCode(0),
              "^tls: couldn't load the X25519MLKEM768 provider; "
              "offering the classical groups only\n$");
  ::unsetenv("OPENSSL_CONF");
}

// A context made before the provider was loaded doesn't know the hybrid: applying the
// configuration gives it the classical groups, and contexts made afterwards get all four.
bool early_context_gets_the_classical_groups() {
  // This has to come before the first call to tls_groups in the process. apply_tls_config then
  // loads the provider, finds that this context can't take the full list and falls back to the
  // classical one.
  Ctx early(SSL_CTX_new(TLS_client_method()));
  bool ok = static_cast<bool>(apply_tls_config(early.get()));
  trust(early.get(), KeyType::Ec);
  auto server = server_context({});
  auto out = handshake(early.get(), server.get());
  ok = ok && out.ok && out.hello.groups == std::vector<unsigned>{0x001d, 0x0017, 0x0018};
  auto later = configured_client();
  trust(later.get(), KeyType::Ec);
  out = handshake(later.get(), server.get());
  return ok && out.ok &&
         out.hello.groups == std::vector<unsigned>{0x001d, 0x0017, 0x0018, 0x11ec};
}

TEST(TlsDeathTest, AContextMadeBeforeTheProviderKeepsTheClassicalGroups) {
  // A fresh process is needed here too: had an earlier test loaded the provider, the early context
  // would know the hybrid.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Empty stderr shows that the provider did load, so the early context's shorter list isn't due
  // to a failed load.
  EXPECT_EXIT(std::exit(early_context_gets_the_classical_groups() ? 0 : 1),
              ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace talvick::core
