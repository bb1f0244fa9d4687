/*
 * Widens the JSON value's numbers to double and looks up or stores dictionary members.
 */
#include "core/tr_value.h"

double TRValue::numberAsDouble() const {
  switch (type()) {
    case Type::Bool: return boolValue() ? 1.0 : 0.0;
    case Type::Int: return static_cast<double>(intValue());
    case Type::UInt: return static_cast<double>(uintValue());
    case Type::Double: return doubleValue();
    default: return 0.0;
  }
}

const TRValue *TRValue::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Object &m = members();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Throws std::bad_variant_access when this is not a dictionary, null included, where find gives
// null. The returned reference is to the stored member.
TRValue &TRValue::set(std::string_view key, TRValue value) {
  Object &m = members();
  auto it = m.find(key);
  if (it != m.end()) {
    it->second = std::move(value);
    return it->second;
  }
  return m.emplace(std::string(key), std::move(value)).first->second;
}
