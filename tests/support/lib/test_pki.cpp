/*
 * Generates a certificate authority and a server certificate signed by it, in memory with OpenSSL,
 * and hands them out as PEM text. test_pki() runs build() on first use: the CA key and its
 * self-signed certificate come first, because signing the server certificate needs both. The PEM
 * strings are copies that outlive the OpenSSL objects, which are freed when build() returns.
 * Failures that are checked end in die(), so callers have no error to handle.
 */
#include "test_pki.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace keldo::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Key make_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) die("EC key generation");
  return Key(k);
}

// The context carries issuer and subject so that "hash" and "keyid:always" can be worked out from
// the certificates; the public key must therefore be set before this runs. X509_add_ext stores a
// copy, hence the free afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes the certificate self-signed: it is its own signer, and `key` signs it.
// `san` is read only when `ca` is false.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& san) {
  Cert cert(X509_new());
  if (!cert) die("X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit (0xF3 becomes 0x73) keeps the positive serial within 16 bytes in DER,
  // with no extra zero byte in front.
  serial_bytes[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kel-Do tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Taken from the CA's subject key identifier, so the CA certificate must carry one.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) die("X509_sign");
  return cert;
}

// The BIO owns the bytes and they have no terminator, so the text is copied by length before `bio`
// is freed.
std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// With no cipher the key is written unencrypted, so make_server can load it without a password.
std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TestPki build() {
  TestPki pki;
  pki.dns_names = test_certificate_names();
  std::string san;
  for (const std::string& n : pki.dns_names) {
    if (!san.empty()) san += ",";
    san += "DNS:" + n;
  }
  // "IP:::1" is the prefix "IP:" followed by the address ::1.
  san += ",IP:127.0.0.1,IP:::1";
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Kel-Do test CA", nullptr, nullptr, true, {});
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "animeworld.so", ca.get(), ca_key.get(), false, san);
  pki.ca_cert_pem = cert_pem(ca.get());
  pki.server_cert_pem = cert_pem(server.get());
  pki.server_key_pem = key_pem(server_key.get());
  return pki;
}

}  // namespace

const std::vector<std::string>& test_certificate_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* domain : {"animeworld.so", "animeworld.tv", "animeworld.ac", "animeworld.it", "anilist.co",
                               "myanimelist.net", "aniskip.com", "wikidata.org", "wikipedia.org", "example.com",
                               "example.org", "example.net", "animeunity.to", "animeunity.so", "animesaturn.cx",
                               "animesaturn.tv", "kel-do.example"}) {
      out.emplace_back(domain);
      // A wildcard does not match the bare domain, so both forms are listed.
      out.emplace_back(std::string("*.") + domain);
    }
    for (const char* host : {"cdn.myanimelist.net", "img.animeworld.so"}) out.emplace_back(host);
    out.emplace_back("localhost");
    return out;
  }();
  return names;
}

const TestPki& test_pki() {
  static const TestPki pki = build();
  return pki;
}

std::filesystem::path write_test_ca_file(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << test_pki().ca_cert_pem;
  // Closing before the check brings a failed flush to light; a failed open also leaves the stream
  // in error.
  out.close();
  if (!out) die("writing the CA file");
  return path;
}

}  // namespace keldo::test
