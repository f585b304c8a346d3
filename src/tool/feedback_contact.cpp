/*
 * Holds the support group's default number and join link, checks a join link against the
 * GroupJoinHost setting, and reads the recall service's JSON answer into a FeedbackContact.
 * ReadFeedbackCfgAnswer changes the contact's defaults only for fields it reads successfully, and
 * it keeps a link only when IsGroupJoinLink accepts it.
 */
#include "src/tool/feedback_contact.h"

#include <nlohmann/json.hpp>

#include "common/json_number.h"
#include "common/log_writer.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace {

using json = nlohmann::json;

constexpr char kGroupNumber[] = "482913705";

std::string GroupJoinHost() { return platform::GetSetting(platform::Setting::kGroupJoinHost); }

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

std::string DefaultGroupNumber() { return kGroupNumber; }

std::string DefaultJoinLink() {
  // The host is read from the setting on each call, so every new FeedbackContact builds its
  // default link from the current setting.
  return "http://" + GroupJoinHost() +
         "/join?_wv=3&k=Xq7RmT2vLp9wKd4sNb6yHc3jFg8aZe1u"
         "&authKey=Vb4t%2FqPz8LmWx3Rk%2BnJd6Hs9YcT1aGf7EuQ2oZi5KwNy0Xp%2BBr3VhM8jLe4DqSa7"
         "&noverify=0&group_code=" +
         kGroupNumber;
}

bool IsGroupJoinLink(const std::string& url) {
  // Rejecting spaces, controls and quotes first means the link can be put into a shell command
  // line or an attribute without breaking out of it.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'') return false;
  }
  size_t start = 0;
  if (StartsWithNoCase(url, "https://")) {
    start = 8;
  } else if (StartsWithNoCase(url, "http://")) {
    start = 7;
  } else {
    return false;
  }
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return false;
  // A port must be digits only, so "host:" and "host:80a" are refused. With the port removed,
  // "Host:8080" is compared as "Host".
  if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    authority.resize(colon);
  }
  const std::string host = GroupJoinHost();
  // When the setting is empty, every link is refused, so the default link is kept.
  return !host.empty() && platform::EqualsIgnoreCase(std::string_view(authority), std::string_view(host));
}

void ReadFeedbackCfgAnswer(std::string_view body, FeedbackContact& contact) {
  try {
    const json answer = json::parse(body);
    const std::string content =
        answer.at("queue").at(0).at("items").at(0).at("fieldS").at("content").get<std::string>();
    const json group = json::parse(content);
    // The number is stored before the link is checked. A refused link, or a JSON error at the
    // link, therefore keeps the new number together with the default link.
    contact.group_number = std::to_string(json_number::NumberAs<int64_t>(group.at("kx_number"), "kx_number"));
    const std::string link = group.at("kx_group_link").get<std::string>();
    if (!IsGroupJoinLink(link)) {
      PLOG_AS("FetchKXGroupCfg", "json parse fail, message: {}", "kx_group_link is not a join link of the group host");
      return;
    }
    contact.join_link = link;
  } catch (const json::exception& e) {
    PLOG_AS("FetchKXGroupCfg", "json parse fail, message: {}", e.what());
  }
}
