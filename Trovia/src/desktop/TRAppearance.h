// The desktop's light or dark preference, followed by the application's
// own parts: the widgets' palette (menus, dialogs) and the colour scheme
// that the web views report to pages (prefers-color-scheme), so that the
// status page can style itself.
//
// The preference is read from the desktop portal's settings
// (org.freedesktop.appearance color-scheme: 0 no preference, 1 dark,
// 2 light); without a portal or without a preference, the palette of the
// platform theme decides.
#pragma once

#include <QObject>
#include <QPalette>
#include <QString>

#include <memory>

#include <gio/gio.h>

namespace trovia::bus {
class Subscription;
}

enum class TRColourScheme { NoPreference = 0, Dark = 1, Light = 2 };

// Reads the portal's color-scheme; NoPreference when there is no portal or
// it does not answer in time.
TRColourScheme TRPortalColourScheme();
// Whether the application should look dark for `scheme` with `palette` as
// the platform's own palette.
bool TRPrefersDark(TRColourScheme scheme, const QPalette &palette);
// The palette used for the dark look.
QPalette TRDarkPalette();

// Applies the preference at launch and follows its changes. Made after the
// application object and before the first web view: the web engine reads
// its colour scheme once, when it starts.
class TRAppearanceWatch : public QObject {
  Q_OBJECT

 public:
  TRAppearanceWatch();
  ~TRAppearanceWatch() override;
  bool dark() const { return dark_; }

 Q_SIGNALS:
  void darkChanged(bool dark);

 private:
  void apply(TRColourScheme scheme);
  void onSettingChanged(GVariant *params);

  std::unique_ptr<trovia::bus::Subscription> settingChanged_;
  QString lightStyle_;
  QPalette lightPalette_;
  bool dark_ = false;
};
