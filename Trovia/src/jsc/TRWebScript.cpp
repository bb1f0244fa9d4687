#include "jsc/TRWebScript.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <unistd.h>

#include "core/TRCfg.h"
#include "core/TRLog.h"
#include "trovia/bundle.h"
#include "core/TROriginPolicy.h"
#include "cmd/TRCmd.h"

namespace {

constexpr const char *kWindowHeader = "X-Trovia-Window";

// The page side of the bridge. It keeps its own references to what it uses,
// so a page that later replaces them does not change the bridge.
//
// A call goes first through the page's prompt, which the window answers
// at once (the quick way); a prompt the engine does not allow (a sandboxed
// frame, a page going away) gives null and the call goes as a synchronous
// request to the "trovia:" scheme instead. Commands that run a modal panel,
// and the alert for a failed command, always take the request, which the
// application answers from its event loop.
constexpr const char *kPageScript = R"JS(
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'trovia')) return;
  var XHR = XMLHttpRequest, stringify = JSON.stringify, parse = JSON.parse, ask = window.prompt,
      encode = encodeURIComponent, isArray = Array.isArray, map = Array.prototype.map;
  function toWire(v) {
    switch (typeof v) {
      case 'string': return v;
      case 'number': return isFinite(v) ? v : {t: 'num', v: String(v)};
      case 'boolean': return v ? 1 : 0;
      case 'undefined': case 'symbol': return {t: 'undef'};
      case 'bigint': return Number(v);
    }
    if (v === null) return null;
    var copy = null;
    try { copy = parse(stringify(v)); } catch (e) {}
    return {t: 'obj', v: copy === undefined ? null : copy};
  }
  function fromWire(v) {
    if (v === null || typeof v !== 'object') return v;
    switch (v.t) {
      case 'num': return Number(v.v);
      case 'list': return map.call(v.v, fromWire);
      case 'obj': return v.v === null ? {} : v.v;
    }
    return undefined;
  }
  function send(path, text) {
    var xhr = new XHR();
    try {
      xhr.open('GET', 'trovia:/' + path + '?' + encode(text), false);
      xhr.send();
    } catch (e) {
      return null;
    }
    return xhr.status === 200 ? xhr.responseText : null;
  }
  function trovia() {
    var call = stringify(map.call(arguments, toWire)), answer = null;
    try { answer = ask.call(window, '\u0001trovia-call', call); } catch (e) {}
    if (answer === null) answer = send('call', call);
    try {
      var reply = parse(answer);
      if (reply.panel) reply = parse(send('call', call));
      else if (reply.alert) { send('alert', reply.alert); return undefined; }
      return fromWire(reply.r);
    } catch (e) {
      return undefined;
    }
  }
  Object.defineProperty(window, 'trovia', {value: trovia, writable: false, configurable: false, enumerable: false});
})();
)JS";

// The prompt text that marks a bridge call.
constexpr const char *kPromptMark = "\x01trovia-call";  // as the page script writes it

}  // namespace

TRWebScript::TRWebScript(TRCmdWindow *win, const TROriginPolicy &policy, const TRCmdTable &commands,
                         TRWebScripts &scripts, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent),
      win_(win),
      policy_(policy),
      commands_(commands),
      scripts_(scripts),
      id_(scripts.nextId_++) {
  scripts_.live_.insert(id_, this);
}

TRWebScript::~TRWebScript() { scripts_.live_.remove(id_); }

void TRWebScript::interceptRequest(QWebEngineUrlRequestInfo &info) {
  if (info.requestUrl().scheme() != QLatin1String(TRBRIDGE_SCHEME)) return;
  if (!policy_.isOwnOrigin(info.initiator(), info.firstPartyUrl())) {
    info.block(true);
    return;
  }
  // Replaces whatever a page might have put there itself.
  info.setHttpHeader(kWindowHeader, QByteArray::number(id_));
}

void TRWebScript::prepareProcess() {
  // The web engine's sandbox cannot run as root; everyone else keeps it.
  if (geteuid() == 0) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    TRLog(QStringLiteral("Running as root: the web engine's sandbox is off"));
  } else if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    TRLog(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX is set: the web engine's sandbox is off"));
  }
  // Spelling dictionaries travel in the bundle's resources.
  QString dictionaries = QString::fromStdString(
      trovia::bundle::ResourcePath(TRCfg::runningBundlePath().toStdString(), "qtwebengine_dictionaries"));
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_DICTIONARIES_PATH") && QFileInfo::exists(dictionaries))
    qputenv("QTWEBENGINE_DICTIONARIES_PATH", QFile::encodeName(dictionaries));
  QWebEngineUrlScheme scheme(TRBRIDGE_SCHEME);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // The pages' own content policy allows only their server; the bridge's
  // scheme passes it. It exists in the application's engine alone, and the
  // window's interceptor refuses every request to it from a page that is
  // not the application's own, so a page in a plain browser (or a foreign
  // one in a window) still gets no bridge.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void TRWebScript::installOn(QWebEngineProfile *profile, TRWebScripts &scripts) {
  profile->installUrlSchemeHandler(TRBRIDGE_SCHEME, new TRWebBridge(scripts, profile));
  QWebEngineScript script;
  script.setName(QStringLiteral("trovia"));
  script.setSourceCode(QString::fromUtf8(kPageScript));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  // On the profile, so that it also reaches the first document after a
  // navigation to another origin.
  profile->scripts()->insert(script);
}

bool TRWebScript::isBridgePrompt(const QString &message) { return message == QLatin1String(kPromptMark); }

bool TRWebScript::answerPrompt(const QUrl &origin, const QUrl &topDocument, const QString &call, QString *reply) {
  if (!policy_.isOwnOrigin(origin, topDocument)) return false;
  QJsonDocument parsed = QJsonDocument::fromJson(call.toUtf8());
  if (!parsed.isArray()) return false;
  QJsonArray args = parsed.array();
  QJsonObject answer;
  if (commands_.showsPanel(args)) {
    answer.insert(QStringLiteral("panel"), 1);
  } else {
    try {
      TRCmdResult result = commands_.dispatch(win_, args);
      if (result) answer.insert(QStringLiteral("r"), *result);
    } catch (const TRCmdFailure &failure) {
      // The alert is modal, so it is shown from the event loop, through the
      // request the page sends for it.
      answer.insert(QStringLiteral("alert"), QString::number(holdFailure(failure)));
    } catch (const std::exception &e) {
      TRLog(QStringLiteral("Script command failed: %1").arg(QString::fromUtf8(e.what())));
    }
  }
  *reply = QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
  return true;
}

quint64 TRWebScript::holdFailure(const TRCmdFailure &failure) {
  auto &held = scripts_.held_;
  // Failures nobody came for (a page that went away at once) do not pile up.
  if (held.size() >= 64) held.clear();
  quint64 id = scripts_.nextId_++;
  held.insert(id, {id_, QString::fromUtf8(failure.what())});
  return id;
}

void TRWebScript::showHeldFailure(quint64 id) {
  auto &held = scripts_.held_;
  auto it = held.find(id);
  if (it == held.end() || it->script != id_) return;
  QString reason = it->reason;
  held.erase(it);
  TRCmdShowFailure(reason);
}

void TRWebBridge::requestStarted(QWebEngineUrlRequestJob *job) {
  TRWebScript *script = scripts_.forId(job->requestHeaders().value(kWindowHeader).toULongLong());
  // Only requests that a window marked, from one of the application's pages.
  if (!script || job->initiator().isEmpty() || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = job->requestUrl().path();
  QByteArray payload = QByteArray::fromPercentEncoding(job->requestUrl().query(QUrl::FullyEncoded).toLatin1());
  QJsonArray args;
  if (path == QLatin1String("/call")) {
    QJsonDocument call = QJsonDocument::fromJson(payload);
    if (!call.isArray()) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    args = call.array();
  } else if (path != QLatin1String("/alert")) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The command runs from the event loop, outside the web engine's own
  // work, so that a modal panel it shows leaves every other window working.
  QTimer::singleShot(0, job, [job, bridge = QPointer<TRWebScript>(script), path, args, payload] {
    QPointer<QWebEngineUrlRequestJob> alive(job);
    TRCmdResult result;
    if (bridge) {
      try {
        if (path == QLatin1String("/alert"))
          bridge->showHeldFailure(payload.toULongLong());
        else
          result = bridge->commands().run(bridge->window(), args);
      } catch (const std::exception &e) {
        // Nothing escapes into the web engine; the page gets undefined.
        TRLog(QStringLiteral("Script command failed: %1").arg(QString::fromUtf8(e.what())));
      }
    }
    // A command may have run a nested event loop while the page went away.
    if (!alive) return;
    QJsonObject answer;
    if (result) answer.insert(QStringLiteral("r"), *result);
    auto *body = new QBuffer(job);
    body->setData(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    job->reply("application/json", body);
  });
}
