#include "src/tool/feedback.h"

namespace {

constexpr char kGroupNumber[] = "482913705";
constexpr char kJoinHost[] = "group.peloris.invalid";

}  // namespace

std::string DefaultGroupNumber() { return kGroupNumber; }

std::string DefaultJoinLink() {
  return std::string("http://") + kJoinHost +
         "/join?_wv=3&k=Xq7RmT2vLp9wKd4sNb6yHc3jFg8aZe1u"
         "&authKey=Vb4t%2FqPz8LmWx3Rk%2BnJd6Hs9YcT1aGf7EuQ2oZi5KwNy0Xp%2BBr3VhM8jLe4DqSa7"
         "&noverify=0&group_code=" +
         kGroupNumber;
}

void OpenLink(const std::string& url, bool with_diagnosis) {}

void OpenSupportPage(bool with_diagnosis) {}
