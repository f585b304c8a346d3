// "The client is installed and registered", as the end-to-end tests check
// it after a successful install: the client's setup left it installed, and
// the prefix's registry holds the product values, the uninstall entry, the
// URL protocol and the auto-start switches.
//
//   EXPECT_TRUE(testing_support::ClientRegistered(L"2.5.0.1"));
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Each value that differs is named in the failure.  Paths are Windows
// paths as registered.
::testing::AssertionResult ClientRegistered(const std::wstring& version,
                                            const std::wstring& install_path = L"C:\\Program Files\\Quendar\\Peloris",
                                            const std::wstring& data_path = L"C:\\PelorisData");

}  // namespace testing_support
