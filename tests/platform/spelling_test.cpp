/*
 * Checks how locale names become spell checking languages: anything from "." or "@" on is cut,
 * "C", "POSIX", empty and path-like names are dropped, and a repeated language keeps its first
 * place.
 */
#include "platform/spelling.h"

#include <gtest/gtest.h>

namespace cinevo::platform {
namespace {

using List = std::vector<std::string>;

TEST(Spelling, LanguagesComeFromTheLocaleNamesInOrder) {
  const struct {
    List names;
    List languages;
  } cases[] = {
      {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, {"en_US", "en"}},
      {{"de_AT.UTF-8@euro", "de_AT", "de", "en_GB", "en", "C"}, {"de_AT", "de", "en_GB", "en"}},
      {{"C"}, {}},
      {{"POSIX", "C.UTF-8"}, {}},
      {{"sr_RS@latin", "sr"}, {"sr_RS", "sr"}},
      {{"", "../../etc", "fr_FR"}, {"fr_FR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(spell_checking_languages(c.names), c.languages);
}

}  // namespace
}  // namespace cinevo::platform
