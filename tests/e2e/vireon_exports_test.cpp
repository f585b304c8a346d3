// The ten VireonClient operations are dynamic symbols of the installer and
// of the SDK's shared library, so another program can call them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/prefix_fixture.h"

namespace {

std::string DynamicSymbols(const std::string& file) {
  std::string out;
  FILE* pipe = popen(("nm -DC --defined-only '" + file + "' 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST(VireonExports, TenOperationsAreDynamicSymbols) {
  const char* operations[] = {
      "VireonClient::InitSDK(VireonConfig const&)",
      "VireonClient::UninitSDK()",
      "VireonClient::set_common_params(",
      "VireonClient::common_params[abi:cxx11]()",
      "VireonClient::set_common_param_getters(",
      "VireonClient::common_param_getters[abi:cxx11]()",
      "VireonClient::config()",
      "VireonClient::Report(",
      "VireonClient::VireonDeviceId[abi:cxx11]()",
      "VireonClient::PrepareParams(",
  };
  for (const std::string& file : {testing_support::BuiltProgram("PelorisInstaller.exe"),
                                 testing_support::BuiltProgram("vireon_sdk/libvireon_sdk.so")}) {
    const std::string symbols = DynamicSymbols(file);
    for (const char* op : operations)
      EXPECT_NE(symbols.find(std::string(" T ") + op), std::string::npos) << file << ": " << op;
  }
}

}  // namespace
