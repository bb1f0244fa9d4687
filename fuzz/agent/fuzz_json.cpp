// Whatever parses must write, and what is written must read back equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tr_json.h"
#include "guarded_input.h"

namespace {

// Equal as JSON: a double with an integral value (1.0, -0.0) is written as
// an integer and reads back as one, so numbers compare by value.
bool sameValue(const TRValue &a, const TRValue &b) {
  using T = TRValue::Type;
  if (a.isNumber() && b.isNumber() && !a.isBool() && !b.isBool()) {
    if (a.type() == T::Double || b.type() == T::Double) return a.numberAsDouble() == b.numberAsDouble();
    if (a.type() == b.type()) return a == b;
    const TRValue &i = a.type() == T::Int ? a : b;
    const TRValue &u = a.type() == T::Int ? b : a;
    return i.intValue() >= 0 && static_cast<uint64_t>(i.intValue()) == u.uintValue();
  }
  if (a.type() != b.type()) return false;
  if (a.isArray()) {
    if (a.items().size() != b.items().size()) return false;
    for (size_t k = 0; k < a.items().size(); ++k)
      if (!sameValue(a.items()[k], b.items()[k])) return false;
    return true;
  }
  if (a.isObject()) {
    if (a.members().size() != b.members().size()) return false;
    for (auto ia = a.members().begin(), ib = b.members().begin(); ia != a.members().end(); ++ia, ++ib)
      if (ia->first != ib->first || !sameValue(ia->second, ib->second)) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static GuardedInput input;
  std::string_view text = input.copy(data, size);
  TRValue value;
  std::string fault;
  if (!TRJsonParse(text, value, fault)) {
    if (fault.empty()) std::abort();
    return 0;
  }
  for (int opts : {kTRJsonCompact, kTRJsonPretty}) {
    std::string out;
    if (!TRJsonWrite(value, opts, out)) continue;  // only non-finite doubles refuse
    TRValue again;
    if (!TRJsonParse(out, again, fault)) std::abort();
    // Doubles print with 17 digits, so they read back exactly.
    if (!sameValue(again, value)) std::abort();
  }
  return 0;
}
