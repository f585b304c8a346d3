// The support chat group offered for a failed installation: its defaults,
// the check of its join link and the reader of the recall service's answer
// that replaces them (the fetch itself is FetchKXGroupCfg, feedback.h).
#pragma once
#include <string>
#include <string_view>

// The group's number (9 decimal digits by default) and its join link, both
// UTF-8.  The link's host is the GroupJoinHost setting.
std::string DefaultGroupNumber();
std::string DefaultJoinLink();

struct FeedbackContact {
  std::string group_number = DefaultGroupNumber();
  std::string join_link = DefaultJoinLink();
};

// An absolute http or https URL whose host is the GroupJoinHost setting
// (without regard to case; a port may follow), without user information and
// without blanks, quotes or control characters.
bool IsGroupJoinLink(const std::string& url);

// Reads the recall service's answer into `contact`: its
// queue[0].items[0].fieldS.content is JSON text holding the integer
// "kx_number" (a number outside the 64-bit range counts as a JSON error) and
// the text "kx_group_link".  A JSON error logs "json parse fail, message:
// {}" and keeps what was read before it; a link that IsGroupJoinLink refuses
// is logged the same way and counts as missing.  The lines carry the name of
// the fetch, FetchKXGroupCfg.
void ReadFeedbackCfgAnswer(std::string_view body, FeedbackContact& contact);
