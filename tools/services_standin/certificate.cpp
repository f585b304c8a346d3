/*
 * Builds a throwaway self-signed certificate for one host name or IP address and can save it as a
 * PEM file. MakeCertificate fills a caller-owned Certificate, whose destructor frees the key and
 * the certificate. This happens whether creation finished or stopped part way. WriteCertificatePem
 * needs a Certificate that MakeCertificate has already filled.
 */
#include "certificate.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

// Formats the oldest error in OpenSSL's thread error queue, prefixed with the step that failed.
std::string OpenSslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, which the "hash" subject key identifier
  // needs in order to read the public key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Decides between an "IP:" and a "DNS:" subject alternative name. Both address families are tried.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Certificate::~Certificate() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

bool MakeCertificate(const std::string& host, Certificate* out, std::string* error) {
  // On any failure below, the key and the certificate stay in out, and the destructor frees them.
  out->key = EVP_EC_gen("P-256");
  if (out->key == nullptr) {
    *error = OpenSslError("key");
    return false;
  }
  out->cert = X509_new();
  X509* x = out->cert;
  unsigned char serial[8];
  if (x == nullptr || RAND_bytes(serial, sizeof serial) != 1) {
    *error = OpenSslError("certificate");
    return false;
  }
  // Clearing the top bit keeps the 64-bit random serial a positive ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // The value 2 selects X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  // Starting validity an hour in the past lets a client whose clock is somewhat behind still
  // accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, out->key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // Issuer is set equal to subject, so the certificate signs itself with its own key.
  X509_set_issuer_name(x, name);
  const std::string san = (IsIpAddress(host) ? "IP:" : "DNS:") + host;
  if (!AddExtension(x, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(x, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(x, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(x, NID_subject_key_identifier, "hash") ||
      !AddExtension(x, NID_subject_alt_name, san)) {
    *error = OpenSslError("extensions");
    return false;
  }
  if (X509_sign(x, out->key, EVP_sha256()) == 0) {
    *error = OpenSslError("sign");
    return false;
  }
  return true;
}

bool WriteCertificatePem(const Certificate& certificate, const std::string& path,
                         std::string* error) {
  // The PEM is written to a temporary file and then renamed, so a reader watching the path never
  // sees a half-written file.
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) {
    *error = "cannot write " + temp;
    return false;
  }
  const bool ok = PEM_write_X509(f, certificate.cert) == 1;
  if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}
