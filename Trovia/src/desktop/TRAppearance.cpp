#include "desktop/TRAppearance.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "core/TRLog.h"
#include "trovia/bus.h"

namespace bus = trovia::bus;

namespace {

constexpr const char *kPortal = "org.freedesktop.portal.Desktop";
constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char *kSettings = "org.freedesktop.portal.Settings";
constexpr const char *kAppearance = "org.freedesktop.appearance";
constexpr const char *kColourScheme = "color-scheme";

// The portal's first version wraps the value in one variant more than
// documented; both forms are read.
TRColourScheme schemeIn(GVariant *value) {
  trovia::GVariantPtr v(g_variant_ref(value));
  while (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT)) v.reset(g_variant_get_variant(v.get()));
  guint32 scheme = 0;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(v.get());
  return scheme == 1 ? TRColourScheme::Dark : scheme == 2 ? TRColourScheme::Light : TRColourScheme::NoPreference;
}

// Adds a switch to the web engine's command line, keeping the others.
void addWebEngineFlag(const QByteArray &flag) {
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  // A switch that is already there is not added twice. Otherwise "--a" and a new "--b" become "--a
  // --b".
  if (flags.contains(flag)) return;
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.isEmpty() ? flag : flags + ' ' + flag);
}

}  // namespace

TRColourScheme TRPortalColourScheme() {
  trovia::GObjectPtr<GDBusConnection> session = bus::Shared(bus::BusType::Session, nullptr);
  if (!session) return TRColourScheme::NoPreference;
  // Not started on demand: a desktop without a running portal has no
  // preference to give, and launch must not wait for one.
  trovia::GVariantPtr reply =
      bus::Call(session.get(), {kPortal, kPortalPath, kSettings, "Read"}, g_variant_new("(ss)", kAppearance, kColourScheme),
                G_VARIANT_TYPE("(v)"), nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!reply) return TRColourScheme::NoPreference;
  // The child of the "(v)" reply is itself still a variant, which schemeIn() unwraps.
  trovia::GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
  return schemeIn(value.get());
}

bool TRPrefersDark(TRColourScheme scheme, const QPalette &palette) {
  if (scheme != TRColourScheme::NoPreference) return scheme == TRColourScheme::Dark;
  // A background darker than its text means dark; equal lightness counts as light.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QPalette TRDarkPalette() {
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2e), base(0x1f, 0x1f, 0x22), text(0xe8, 0xe8, 0xea), dim(0x80, 0x80, 0x86);
  const QColor highlight(0x3d, 0x7e, 0xc8);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, dim);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, window.lighter(150));
  p.setColor(QPalette::Midlight, window.lighter(125));
  p.setColor(QPalette::Mid, window.darker(120));
  p.setColor(QPalette::Dark, window.darker(150));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, highlight.lighter(130));
  p.setColor(QPalette::LinkVisited, highlight.lighter(110));
  // This comes after the general colours, because setting a role without a group writes all groups
  // and would overwrite the disabled colour.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) p.setColor(QPalette::Disabled, role, dim);
  return p;
}

// The style name and palette are saved in the initialisers, before apply() can replace them. They
// are what a return to light restores.
TRAppearanceWatch::TRAppearanceWatch()
    : lightStyle_(QApplication::style() ? QApplication::style()->name() : QString()),
      lightPalette_(QApplication::palette()) {
  TRColourScheme scheme = TRPortalColourScheme();
  apply(scheme);
  // Pages see the same preference; the web engine takes it once, at start.
  if (TRPrefersDark(scheme, lightPalette_)) addWebEngineFlag("--force-dark-mode");

  // Without a session bus there is no subscription, and the look chosen at launch stays.
  if (trovia::GObjectPtr<GDBusConnection> session = bus::Shared(bus::BusType::Session, nullptr))
    settingChanged_ = std::make_unique<bus::Subscription>(
        session.get(), bus::Signal{kPortal, kPortalPath, kSettings, "SettingChanged", kAppearance},
        [this](GVariant *params) { onSettingChanged(params); });
}

TRAppearanceWatch::~TRAppearanceWatch() = default;

void TRAppearanceWatch::onSettingChanged(GVariant *params) {
  // g_variant_get() needs a value that fits its format, so a signal of another shape is dropped
  // first.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const char *ns = nullptr, *key = nullptr;
  GVariant *raw = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &raw);
  // The two strings point into `params` and are not freed, but "v" yields a reference of its own,
  // which this pointer takes over.
  trovia::GVariantPtr value(raw);
  if (g_strcmp0(key, kColourScheme) == 0) apply(schemeIn(value.get()));
}

void TRAppearanceWatch::apply(TRColourScheme scheme) {
  // A platform whose own palette is dark keeps its style and palette whatever the scheme; only the
  // flag and the signal follow. On a light platform, going back to light needs `dark_` to be set,
  // so a light launch touches nothing.
  bool dark = TRPrefersDark(scheme, lightPalette_);
  bool platformDark = TRPrefersDark(TRColourScheme::NoPreference, lightPalette_);
  if (dark && !platformDark) {
    // The platform's own style may draw with fixed light colours; Fusion
    // draws everything from the palette.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(TRDarkPalette());
  } else if (!dark && dark_ && !platformDark) {
    // Without a saved style name the current style stays and only the palette goes back.
    if (!lightStyle_.isEmpty()) QApplication::setStyle(QStyleFactory::create(lightStyle_));
    QApplication::setPalette(lightPalette_);
  }
  // The branches above need the previous `dark_`, so it is updated last. A repeated signal with
  // the same outcome emits nothing, and a change made during construction comes before anyone can
  // have connected to the signal.
  if (dark != dark_) {
    dark_ = dark;
    Q_EMIT darkChanged(dark);
  }
}
