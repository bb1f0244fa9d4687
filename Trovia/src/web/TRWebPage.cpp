/*
 * Gives web pages a shared profile, dialogs in the application's style and a short context menu. A
 * page takes the profile from TRWebProfile as it is constructed, so the first page brings the
 * profile into being. Script alerts, confirms and prompts then run as modal boxes over the page's
 * view, except for prompts that carry bridge calls, which go to the TRWebScript set on the page.
 */
#include "web/TRWebPage.h"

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

#include "core/TRCfg.h"
#include "core/TROriginPolicy.h"
#include "desktop/TRServerAuth.h"
#include "jsc/TRWebScript.h"

TRWebProfile::TRWebProfile(const TRCfg &cfg, const TRServerOriginPolicy &policy, TRWebScripts &scripts)
    : cfg_(cfg), policy_(policy), scripts_(scripts) {}

// Every page of the profile has gone by now (the application deletes its
// windows first), so the web engine can let go of it.
TRWebProfile::~TRWebProfile() = default;

QWebEngineProfile *TRWebProfile::get() {
  if (!profile_) {
    auto p = std::make_unique<QWebEngineProfile>(QStringLiteral("Trovia"));
    const QString &store = cfg_.webStorePath();
    if (!store.isEmpty()) p->setPersistentStoragePath(store);
    p->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    // Spell checking is turned on only where a dictionary folder is named; an empty variable
    // counts as unset.
    if (!qEnvironmentVariableIsEmpty("QTWEBENGINE_DICTIONARIES_PATH")) {
      p->setSpellCheckLanguages({QStringLiteral("en-US")});
      p->setSpellCheckEnabled(true);
    }
    // The script and the interceptor are in place before a page can be made on the profile, so its
    // first request already meets them.
    TRWebScript::installOn(p.get(), scripts_);
    // Presents the user's server secret on requests to the running server.
    p->setUrlRequestInterceptor(new TRServerAuth(policy_.server(), policy_, p.get()));
    profile_ = std::move(p);
  }
  return profile_.get();
}

TRWebPage::TRWebPage(const TRWebParts &parts, QObject *parent)
    : QWebEnginePage(parts.profile.get(), parent), cfg_(parts.cfg) {}

void TRWebPage::setAlertTitle(QWidget *alert) const { alert->setWindowTitle(cfg_.appTitle()); }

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
  // Closing the box with Escape or from its frame does not click OK, so it counts as a refusal.
  return box.clickedButton() == ok;
}

bool TRWebPage::javaScriptPrompt(const QUrl &origin, const QString &prompt, const QString &defaultText,
                                 QString *result) {
  // Bridge calls must be caught before the dialog is made, or the user would see them as
  // questions. Without a bridge the answer is false, as for a cancelled prompt.
  if (TRWebScript::isBridgePrompt(prompt)) return bridge_ && bridge_->answerPrompt(origin, url(), defaultText, result);
  QInputDialog dialog(QWebEngineView::forPage(this));
  setAlertTitle(&dialog);
  dialog.setLabelText(prompt);
  dialog.setTextValue(defaultText);
  dialog.setOkButtonText(QStringLiteral("OK"));
  dialog.setCancelButtonText(QStringLiteral("Cancel"));
  if (auto *field = dialog.findChild<QLineEdit *>()) field->setMinimumWidth(300);
  if (dialog.exec() != QDialog::Accepted) return false;
  *result = dialog.textValue();
  // An emptied field that is confirmed still gives true with an empty string, which the script can
  // tell from a cancel.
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
    // Suggestions have no page action to compare with, so they are known by their text: for "teh"
    // with the guess "the", the entry "the" stays.
    bool isGuess = request && !request->misspelledWord().isEmpty() && guesses.contains(action->text());
    if (action->isSeparator() || !(keep.contains(action) || isGuess)) menu->removeAction(action);
  }
  if (request && !request->misspelledWord().isEmpty() && guesses.isEmpty()) {
    QAction *none = menu->addAction(QStringLiteral("No Guesses Found"));
    none->setEnabled(false);
  }
  if (menu->isEmpty()) return;
  menu->exec(event->globalPos());
}
