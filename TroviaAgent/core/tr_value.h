// The agent's JSON value: requests, argument dictionaries, results and
// replies are all TRValue trees.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class TRValue {
 public:
  enum class Type : uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };
  using Array = std::vector<TRValue>;
  using Object = std::map<std::string, TRValue, std::less<>>;

  TRValue() = default;
  TRValue(std::nullptr_t) {}
  TRValue(bool b) : v_(b) {}
  TRValue(int i) : v_(int64_t{i}) {}
  TRValue(long i) : v_(int64_t{i}) {}
  TRValue(long long i) : v_(int64_t{i}) {}
  TRValue(unsigned u) : v_(uint64_t{u}) {}
  TRValue(unsigned long u) : v_(uint64_t{u}) {}
  TRValue(unsigned long long u) : v_(uint64_t{u}) {}
  TRValue(double d) : v_(d) {}
  TRValue(const char *s) : v_(std::string(s)) {}
  TRValue(std::string s) : v_(std::move(s)) {}
  TRValue(std::string_view s) : v_(std::string(s)) {}
  TRValue(Array a) : v_(std::move(a)) {}
  TRValue(Object o) : v_(std::move(o)) {}

  static TRValue object() { return TRValue(Object{}); }
  static TRValue array() { return TRValue(Array{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }
  // Booleans count as numbers, as they do for the argument getters.
  bool isNumber() const {
    Type t = type();
    return t == Type::Bool || t == Type::Int || t == Type::UInt || t == Type::Double;
  }

  bool boolValue() const { return std::get<bool>(v_); }
  int64_t intValue() const { return std::get<int64_t>(v_); }
  uint64_t uintValue() const { return std::get<uint64_t>(v_); }
  double doubleValue() const { return std::get<double>(v_); }
  // Any number (or boolean) as a double.
  double numberAsDouble() const;
  const std::string &string() const { return std::get<std::string>(v_); }
  std::string &string() { return std::get<std::string>(v_); }
  const Array &items() const { return std::get<Array>(v_); }
  Array &items() { return std::get<Array>(v_); }
  const Object &members() const { return std::get<Object>(v_); }
  Object &members() { return std::get<Object>(v_); }

  // Dictionary access. `find` gives null when this is not a dictionary or
  // has no such key; `set` replaces an earlier value.
  const TRValue *find(std::string_view key) const;
  TRValue &set(std::string_view key, TRValue value);
  void append(TRValue value) { items().push_back(std::move(value)); }

  bool operator==(const TRValue &other) const = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};
