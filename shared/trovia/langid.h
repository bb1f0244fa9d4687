// Language identifiers in the desktop's form ("pt-BR") from POSIX locale
// names ("pt_BR.UTF-8@euro").
#pragma once

#include <string>
#include <string_view>

namespace trovia {

// Converts a locale name to a language identifier: the codeset and modifier
// are dropped and "_" becomes "-". "C" and "POSIX" (and empty) give "en".
std::string LanguageIdFromLocale(std::string_view locale);

// The user's display language from the environment (LC_ALL, LC_MESSAGES,
// LANG, in that order; the first non-empty one counts; LANGUAGE's first entry
// wins when set), converted with LanguageIdFromLocale.
std::string UserLanguageId();

}  // namespace trovia
