// Owning pointers for GLib objects: each alias releases its object with the
// function GLib documents for it, so that no early return can leak one.
//
//   trovia::GErrorPtr err(raw);             // g_error_free
//   trovia::GObjectPtr<GCancellable> c(...); // g_object_unref
#pragma once

#include <gio/gio.h>

#include <memory>

namespace trovia {

// Calls `Release` on the pointer; usable for any GLib release function.
template <auto Release>
struct GReleaser {
  template <typename T>
  void operator()(T *p) const {
    Release(p);
  }
};

using GErrorPtr = std::unique_ptr<GError, GReleaser<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, GReleaser<g_variant_unref>>;
using GCharPtr = std::unique_ptr<gchar, GReleaser<g_free>>;
using GStrvPtr = std::unique_ptr<gchar *, GReleaser<g_strfreev>>;
using GMainContextPtr = std::unique_ptr<GMainContext, GReleaser<g_main_context_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GReleaser<g_main_loop_unref>>;
using GSourcePtr = std::unique_ptr<GSource, GReleaser<g_source_unref>>;
using GOptionContextPtr = std::unique_ptr<GOptionContext, GReleaser<g_option_context_free>>;
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GReleaser<g_dbus_node_info_unref>>;

// Any GObject (GDBusConnection, GCancellable, GUnixFDList, GFile, ...).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GReleaser<g_object_unref>>;

// The message of an error, or `fallback` when there is none.
inline const char *GErrorText(const GError *error, const char *fallback = "unknown error") {
  return error && error->message ? error->message : fallback;
}

}  // namespace trovia
