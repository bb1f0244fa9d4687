/*
 * Sets up one shared web profile on first use and answers what a page asks of its user: script
 * alerts, confirmations, prompts, file choices and the context menu. Building a page fetches that
 * profile, so storage, script and request interceptor are in place before it loads anything. The
 * dialogs block until answered, and the waiting script gets the result. A prompt can also carry a
 * script call, which goes to the page's bridge instead of a dialog.
 */
#include "TRWebPage.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineProfile>

#include <memory>

#include "TRCfg.h"
#include "TROriginPolicy.h"
#include "TRServerAuth.h"
#include "jsc/TRWebScript.h"

namespace {

// Script dialogs carry the application's title.
void setAlertTitle(QWidget *alert) { alert->setWindowTitle(TRCfg::instance()->appTitle()); }

}  // namespace

TRWebPage::TRWebPage(QObject *parent) : QWebEnginePage(profile(), parent) {}

QWebEngineProfile *TRWebPage::profile() {
  // The lambda runs once, at the first call, and later calls get the same pointer. The
  // QApplication must exist by then, as it becomes the profile's parent.
  static QWebEngineProfile *const profile = [] {
    // Lives as long as the application; the web engine tears it down at exit.
    auto *p = new QWebEngineProfile(QStringLiteral("Trovia"), qApp);
    const QString &store = TRCfg::instance()->webStorePath();
    if (!store.isEmpty()) p->setPersistentStoragePath(store);
    p->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    // Without a dictionary folder named in the environment spell checking stays off, and the
    // context menu has no misspelled word to offer guesses for.
    if (!qEnvironmentVariableIsEmpty("QTWEBENGINE_DICTIONARIES_PATH")) {
      p->setSpellCheckLanguages({QStringLiteral("en-US")});
      p->setSpellCheckEnabled(true);
    }
    TRWebScript::installOn(p);
    // Presents the user's server secret on requests to the running server.
    const TRServerOriginPolicy &policy = TRServerOriginPolicy::application();
    p->setUrlRequestInterceptor(new TRServerAuth(policy.server(), policy, p));
    return p;
  }();
  return profile;
}

void TRWebPage::javaScriptAlert(const QUrl &, const QString &message) {
  QMessageBox box(QMessageBox::Warning, QString(), message, QMessageBox::Ok, QWebEngineView::forPage(this));
  setAlertTitle(&box);
  box.exec();
}

bool TRWebPage::javaScriptConfirm(const QUrl &, const QString &message) {
  QMessageBox box(QMessageBox::Warning, QString(), message, QMessageBox::NoButton, QWebEngineView::forPage(this));
  QPushButton *ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.setDefaultButton(ok);
  setAlertTitle(&box);
  box.exec();
  // Escape or the window's close button counts as Cancel, so only OK answers true.
  return box.clickedButton() == ok;
}

bool TRWebPage::javaScriptPrompt(const QUrl &origin, const QString &prompt, const QString &defaultText,
                                 QString *result) {
  // Comes before the dialog, or the user would be shown the script's internal call as a question.
  // Without a bridge the script receives null.
  if (TRWebScript::isBridgePrompt(prompt)) return bridge_ && bridge_->answerPrompt(origin, url(), defaultText, result);
  QInputDialog dialog(QWebEngineView::forPage(this));
  setAlertTitle(&dialog);
  dialog.setLabelText(prompt);
  dialog.setTextValue(defaultText);
  dialog.setOkButtonText(QStringLiteral("OK"));
  dialog.setCancelButtonText(QStringLiteral("Cancel"));
  if (auto *field = dialog.findChild<QLineEdit *>()) field->setMinimumWidth(300);
  // A cancelled prompt leaves `result` alone and the script gets null; accepting an empty field
  // gives it an empty string instead.
  if (dialog.exec() != QDialog::Accepted) return false;
  *result = dialog.textValue();
  return true;
}

QStringList TRWebPage::chooseFiles(FileSelectionMode mode, const QStringList &, const QStringList &) {
  QFileDialog dialog(QWebEngineView::forPage(this));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(mode == FileSelectOpenMultiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

void TRWebView::contextMenuEvent(QContextMenuEvent *event) {
  QWebEngineContextMenuRequest *request = lastContextMenuRequest();
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  QList<QAction *> keep{pageAction(QWebEnginePage::Copy), pageAction(QWebEnginePage::Cut),
                        pageAction(QWebEnginePage::Paste), pageAction(QWebEnginePage::Reload)};
  QStringList guesses = request ? request->spellCheckerSuggestions() : QStringList();
  for (QAction *action : menu->actions()) {
    bool isGuess = request && !request->misspelledWord().isEmpty() && guesses.contains(action->text());
    // actions() returned a copy of the list, so removing entries does not disturb the loop.
    // Standard actions are matched by pointer, guesses by text: of Back, a separator and Reload,
    // just Reload stays.
    if (action->isSeparator() || !(keep.contains(action) || isGuess)) menu->removeAction(action);
  }
  if (request && !request->misspelledWord().isEmpty() && guesses.isEmpty()) {
    QAction *none = menu->addAction(QStringLiteral("No Guesses Found"));
    none->setEnabled(false);
  }
  if (menu->isEmpty()) return;
  menu->exec(event->globalPos());
}
