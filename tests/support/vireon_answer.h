// Answer frames of the analytics report host, built with the SDK's own
// codec and envelope steps, for tests of the code that opens them.
#pragma once
#include <cstdint>
#include <string>

#include "report/payload_envelope.h"

namespace testing_support {

// A frame whose encrypted, gzipped ResponseBodyPacket holds a body map
// {detail_key: common.ResponsePackage with `result`}.  `corrupt_gzip` damages
// the compressed bytes before encryption.
std::string MakeVireonAnswer(const Vireon::SessionKey& key, int32_t result,
                             const std::string& detail_key = "detail", bool corrupt_gzip = false);

// Writes a new RSA key pair's public half (PEM) to `path` and returns the
// private half (PEM).
std::string WriteRsaPublicKey(const std::string& path, int bits = 1024);

}  // namespace testing_support
