// Feedback: the support chat group's contact, and opening its join link or
// the support page.
//
// Every window and dialog that shows or opens the contact starts from the
// defaults below; the recall service's answer replaces them.
#pragma once
#include <string>

// The group's number (9 decimal digits by default) and its join link, both
// UTF-8.
std::string DefaultGroupNumber();
std::string DefaultJoinLink();

struct FeedbackContact {
  std::string group_number = DefaultGroupNumber();
  std::string join_link = DefaultJoinLink();
};

// Opens `url` (UTF-8) with the shell; with a diagnosis also collects one and
// puts its key on the clipboard.  Reports nothing back.  UI thread.
void OpenLink(const std::string& url, bool with_diagnosis);
// Opens the support page, optionally with a diagnosis.  Reports nothing back.
void OpenSupportPage(bool with_diagnosis);
