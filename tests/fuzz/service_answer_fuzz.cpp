// Fuzz target: the answers of the remote services as their readers take
// them.  The first byte picks the service, the rest is the answer's body:
// 0 the downloader policy, 1 the client update (with its component
// checks), 2 the app detail (of the package "com.example.game"), 3 the
// feedback-group configuration.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "src/global_config.h"
#include "src/tool/feedback_contact.h"
#include "src/update/app_detail.h"
#include "src/update/update_queries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseFreshPrefix();
  static const char* const argv[] = {"PelorisInstaller.exe", nullptr};
  GlobalConfig::Create(1, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      ReadPolicyAnswer(body);
      break;
    case 1:
      ReadClientUpdateAnswer(body);
      break;
    case 2:
      ReadAppDetailAnswer(body, "com.example.game");
      break;
    case 3: {
      FeedbackContact contact;
      ReadFeedbackCfgAnswer(body, contact);
      break;
    }
  }
  return 0;
}
