// The ten VireonClient operations are dynamic symbols of the installer and
// of the SDK's shared library, so another program can call them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>
#include <string>

#include "report/vireon_config.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

// Lists the file's dynamic symbol table with nm: -D reads the dynamic symbols, -C demangles their
// names, and --defined-only drops the symbols the file only imports, so what remains is what the
// file exports.
std::string DynamicSymbols(const std::string& file) {
  return testing_support::RunChild("/usr/bin/nm", {"-DC", "--defined-only", file}).output;
}

TEST(VireonExports, TenOperationsAreDynamicSymbols) {
  // Entries that end at the opening parenthesis match any demangled parameter list that follows.
  // The [abi:cxx11] tag is part of the demangled name of functions whose return type uses the
  // new-ABI std::string.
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
    // The leading " T " requires a global symbol defined in the text section, so a local
    // (lower-case t) or undefined entry does not satisfy the check.
    for (const char* op : operations)
      EXPECT_NE(symbols.find(std::string(" T ") + op), std::string::npos) << file << ": " << op;
  }
}

// Another program loads the shared library and calls the operations by
// their symbols, as it would with its own declarations.
class VireonSharedLibraryTest : public testing_support::PrefixTest {};

TEST_F(VireonSharedLibraryTest, AnotherProgramCallsTheOperations) {
  // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than at
  // a later call. RTLD_LOCAL keeps the library's symbols out of the global scope.
  void* sdk = dlopen(testing_support::BuiltProgram("vireon_sdk/libvireon_sdk.so").c_str(),
                     RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(sdk, nullptr) << dlerror();
  using Params = std::map<std::string, std::string>;
  // Each operation is looked up by its mangled name and cast to the signature a caller would
  // declare. dlsym does not check that signature, so the casts must match the library's
  // declarations.
  auto init = reinterpret_cast<void (*)(const VireonConfig&)>(
      dlsym(sdk, "_ZN12VireonClient7InitSDKERK12VireonConfig"));
  auto config = reinterpret_cast<const VireonConfig& (*)()>(dlsym(sdk, "_ZN12VireonClient6configEv"));
  auto device_id = reinterpret_cast<const std::string& (*)()>(
      dlsym(sdk, "_ZN12VireonClient14VireonDeviceIdB5cxx11Ev"));
  auto set_common = reinterpret_cast<void (*)(const Params&)>(dlsym(
      sdk, "_ZN12VireonClient17set_common_paramsERKSt3mapINSt7__cxx1112basic_stringIcSt11char_"
           "traitsIcESaIcEEES6_St4lessIS6_ESaISt4pairIKS6_S6_EEE"));
  auto common = reinterpret_cast<const Params& (*)()>(
      dlsym(sdk, "_ZN12VireonClient13common_paramsB5cxx11Ev"));
  auto uninit = reinterpret_cast<void (*)()>(dlsym(sdk, "_ZN12VireonClient9UninitSDKEv"));
  // A failed lookup stops the test here, before a null pointer could be called.
  ASSERT_TRUE(init && config && device_id && set_common && common && uninit);

  VireonConfig c;
  c.app_key = "OTHERPROGRAMKEY1";
  c.uninit_timeout_ms = 250;
  init(c);
  EXPECT_EQ(config().app_key, "OTHERPROGRAMKEY1");
  EXPECT_EQ(config().uninit_timeout_ms, 250);
  const std::string id = device_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  set_common({{"k", "v"}});
  // Only "k" was given, yet the common parameters read back must hold "A3" equal to the device id.
  EXPECT_EQ(common().at("A3"), id);
  uninit();
}

}  // namespace
