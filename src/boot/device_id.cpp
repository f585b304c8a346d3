/*
 * Converts the UTF-8 device id to wide text once, then writes that same value under the
 * environment's key in both roots.
 */
#include "src/boot/device_id.h"

#include "common/environment.h"
#include "common/utils.h"

void SaveDeviceId(std::string_view device_id) {
  const std::wstring id = utils::Utf8ToWide(device_id);
  const std::wstring key = Environment::Instance().GetEnvKey();
  utils::RegWriteString(platform::reg::Root::kLocalMachine, key, L"svid", id);
  utils::RegWriteString(platform::reg::Root::kCurrentUser, key, L"svid", id);
}
