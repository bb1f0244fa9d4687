// `helper`: passes the media server's command to the helper daemon with the
// request's whole argument dictionary, and waits until the daemon took it.
#include "helper/helper_cmd.h"

#include <cstdint>
#include <memory>

#include "trovia/helper_client.h"
#include "core/tr_cmd.h"
#include "core/tr_id.h"
#include "trovia/trlog.h"

namespace {

// Arrays and dictionaries nested inside each other, the argument dictionary
// itself counted. A JSON dictionary becomes three D-Bus levels (array, entry,
// variant) and the bus drops a message nested deeper than 64 levels, along
// with the sender's connection; 20 keeps clear of that.
constexpr int kMaxDepth = 20;

bool carriable(const std::string &s, trovia::Error *error) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return true;
  return trovia::SetError(error, "Helper command arguments hold a string that cannot be sent");
}

GVariant *convert(const TRValue &value, int depth, trovia::Error *error) {
  switch (value.type()) {
    case TRValue::Type::Null:
      return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    case TRValue::Type::Bool:
      return g_variant_new_boolean(value.boolValue());
    case TRValue::Type::Int:
      return g_variant_new_int64(value.intValue());
    case TRValue::Type::UInt:
      if (value.uintValue() <= static_cast<uint64_t>(INT64_MAX))
        return g_variant_new_int64(static_cast<int64_t>(value.uintValue()));
      return g_variant_new_uint64(value.uintValue());
    case TRValue::Type::Double:
      return g_variant_new_double(value.doubleValue());
    case TRValue::Type::String:
      if (!carriable(value.string(), error)) return nullptr;
      return g_variant_new_string(value.string().c_str());
    case TRValue::Type::Array:
    case TRValue::Type::Object:
      break;
  }
  if (depth >= kMaxDepth) {
    trovia::SetError(error, "Helper command arguments nest too deeply");
    return nullptr;
  }
  GVariantBuilder builder;
  bool isObject = value.isObject();
  g_variant_builder_init(&builder, isObject ? G_VARIANT_TYPE_VARDICT : G_VARIANT_TYPE("av"));
  auto fail = [&builder] {
    g_variant_builder_clear(&builder);
    return nullptr;
  };
  if (isObject) {
    for (const auto &[key, member] : value.members()) {
      if (!carriable(key, error)) return fail();
      GVariant *inner = convert(member, depth + 1, error);
      if (!inner) return fail();
      g_variant_builder_add(&builder, "{sv}", key.c_str(), inner);
    }
  } else {
    for (const TRValue &item : value.items()) {
      GVariant *inner = convert(item, depth + 1, error);
      if (!inner) return fail();
      g_variant_builder_add(&builder, "v", inner);
    }
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

GVariant *TRValueToVariant(const TRValue &value, trovia::Error *error) {
  trovia::Error why;
  GVariant *v = convert(value, 0, &why);
  if (!v) {
    trovia::SetError(error, why.description);
    return nullptr;
  }
  return g_variant_ref_sink(v);
}

TRResult cmd_helper(const char *, const TRValue &args) {
  const TRValue *given = args.find(id_name);
  if (given && !given->isString()) return TRError("Helper command 'name' must be a string");
  const std::string *name = TRMapGetStr(args, id_name);
  if (!name) return TRError("Empty helper command 'name'");

  trovia::Error why;
  GVariant *userArgs = TRValueToVariant(args, &why);
  if (!userArgs) return TRError("%s", why.description.c_str());
  // Not detected as a failure of the command: the daemon may simply not be
  // installed or running, which its senders cannot tell apart.
  if (!trovia::helper::SendCommand(*name, userArgs, &why)) TRErr("%s", why.description.c_str());
  static const TRValue posted(true);
  return posted;
}
