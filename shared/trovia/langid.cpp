#include "trovia/langid.h"

#include <algorithm>
#include <cstdlib>

namespace trovia {

std::string LanguageIdFromLocale(std::string_view locale) {
  std::string_view name = locale.substr(0, locale.find_first_of(".@:"));
  if (name.empty() || name == "C" || name == "POSIX") return "en";
  std::string id(name);
  for (char &c : id)
    if (c == '_') c = '-';
  return id;
}

std::string UserLanguageId() {
  auto env = [](const char *key) -> std::string_view {
    const char *v = std::getenv(key);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view locale = env("LC_ALL");
  if (locale.empty()) locale = env("LC_MESSAGES");
  if (locale.empty()) locale = env("LANG");
  // LANGUAGE is a priority list that gettext honours unless the locale is
  // "C" (or "POSIX", or unset); its first entry is then the user's display
  // language. A plain "en" locale is not "C", so the list counts there too.
  std::string_view list = env("LANGUAGE");
  std::string_view base = locale.substr(0, locale.find_first_of(".@"));
  const bool cLocale = base.empty() || base == "C" || base == "POSIX";
  if (!cLocale) {
    // The first non-empty entry: gettext skips empty ones.
    while (!list.empty()) {
      std::string_view entry = list.substr(0, list.find(':'));
      if (!entry.empty()) return LanguageIdFromLocale(entry);
      list.remove_prefix(std::min(list.size(), entry.size() + 1));
    }
  }
  return LanguageIdFromLocale(locale);
}

}  // namespace trovia
