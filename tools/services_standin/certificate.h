// A self-signed certificate made at start-up for the stand-in's HTTPS mode.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

struct Certificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Certificate();
};

// A P-256 key and a certificate valid from an hour ago for seven days, whose
// subject alternative name is `host` (an IP address or a DNS name).  The
// certificate is its own authority, so a client trusts it by trusting the
// PEM file.  False with `error` set on failure.
bool MakeCertificate(const std::string& host, Certificate* out, std::string* error);
// Writes the certificate as PEM (atomically: temporary file, then rename).
bool WriteCertificatePem(const Certificate& certificate, const std::string& path,
                         std::string* error);
