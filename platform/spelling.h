// The languages to check spelling in, from the user's locale settings.
#pragma once

#include <string>
#include <vector>

namespace cinevo::platform {

// `locale_names` are the user's locale names in order of preference, as the C library's
// environment gives them (LANGUAGE's entries, then LC_ALL, LC_MESSAGES, LANG: "de_AT.UTF-8",
// "en", "C"). The answer is the dictionaries' names ("de_AT", "en"), first preferences
// first, without repeats, encodings or modifiers; "C" and "POSIX" name no language.
std::vector<std::string> spell_checking_languages(const std::vector<std::string>& locale_names);

}  // namespace cinevo::platform
