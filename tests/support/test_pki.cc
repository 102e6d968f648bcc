/*
 * Builds short-lived certificate authorities and server certificates in memory with OpenSSL and
 * returns each as a pair of PEM texts, certificate and private key. A CA comes first; making a
 * leaf parses the CA's PEM pair back into OpenSSL objects, so callers hold only strings. Both
 * kinds share one routine for the basic fields, then get their issuer and extensions. Signing
 * comes last because the signature covers everything set before it.
 */
#include "test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

namespace mail {
namespace {

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The buffer belongs to the BIO and has no terminating NUL, so it is copied by length before
  // BIO_free releases it.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and keyOf needs no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY* keyOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

X509* certOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The context matters for computed values: "hash" is taken from the key of `cert`, "keyid" from
// `issuer`.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  // X509_add_ext stores a copy, so `ext` is still ours to free; -1 appends.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, long fromDays, long toDays) {
  static long serial = 1000;
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // Days count from now: -1 gives 86400 seconds ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestIdentity makeTestCa(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = newCert(key, commonName, -1, 2);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present for the "keyid" of leaves, which is copied from it.
  addExt(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  TestIdentity out{pemOf(cert), pemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestIdentity makeTestLeaf(const TestIdentity& ca, const LeafOptions& options) {
  EVP_PKEY* caKey = keyOf(ca.keyPem);
  X509* caCert = certOf(ca.certPem);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const std::string cn = options.dnsNames.empty()
                             ? (options.ips.empty() ? "test server" : options.ips[0])
                             : options.dnsNames[0];
  X509* cert = newCert(key, cn, options.notBeforeDays, options.notAfterDays);
  X509_set_issuer_name(cert, X509_get_subject_name(caCert));
  std::string san;
  for (const auto& d : options.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : options.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExt(cert, caCert, NID_subject_alt_name, san);
  addExt(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, caCert, NID_ext_key_usage, "serverAuth");
  addExt(cert, caCert, NID_authority_key_identifier, "keyid");
  X509_sign(cert, caKey, EVP_sha256());
  TestIdentity out{pemOf(cert), pemOf(key)};
  X509_free(cert);
  X509_free(caCert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace mail
