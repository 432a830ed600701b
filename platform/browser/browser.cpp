#include "platform/browser/browser.h"

#include <unistd.h>

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QVariant>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/browser/browser_p.h"
#include "platform/kernel.h"
#include "platform/media/video_surface.h"
#include "platform/text.h"

namespace qpbrowser {

namespace {

std::mutex g_folderMutex;
std::string g_trustedFolder;  // empty: the program folder's utilities/dep

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

// The engine's process-wide settings, before the first page: as root the
// engine refuses to start inside its sandbox. On an X display whose OpenGL
// is itself software (Mesa's llvmpipe) or missing, the page's view draws
// through Qt Quick's software renderer: through OpenGL, every frame of the
// page (each marker move) went through a context, a texture upload and a
// buffer swap on the processor, which cost about a third more CPU with a
// fleet driving on the map than with the map hidden. QT_QUICK_BACKEND,
// when set, decides instead.
void PrepareEngine() {
    static bool done = false;
    if (done) return;
    done = true;
    if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX"))
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !std::getenv("QT_QUICK_BACKEND") &&
        media::OpenGlSupport() != media::OpenGl::Hardware)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

QUrl AddressToUrl(const std::u16string& address) {
    const QString a = Q(address);
    if (a.startsWith(QLatin1Char('/'))) {
        // A local path, optionally with a query ("page.html?x=y"). The query
        // is part of an address, percent-encoded as such: it is taken as it
        // is (decoded, its "%3A" would reach the page as "%253A").
        const qsizetype q = a.indexOf(QLatin1Char('?'));
        QUrl url = QUrl::fromLocalFile(q < 0 ? a : a.left(q));
        if (q >= 0) url.setQuery(a.mid(q + 1), QUrl::TolerantMode);
        return url;
    }
    return QUrl(a);
}

bool IsTrustedUrl(const QUrl& url) {
    if (!url.isLocalFile()) return false;
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    if (path.isEmpty()) return false;
    const QString folder = QFileInfo(QString::fromStdString(TrustedPageFolder())).canonicalFilePath();
    if (folder.isEmpty()) return false;
    return path.startsWith(folder + QLatin1Char('/'));
}

// The call of one page function: name and arguments as one JSON array, read
// by a fixed wrapper.
QString CallScript(const std::u16string& name, const std::vector<std::u16string>& args) {
    QJsonArray list;
    for (const auto& a : args) list.append(Q(a));
    QJsonArray call{Q(name), list};
    const QString json = QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact));
    return QStringLiteral(
               "(function(c){try{var f=window[c[0]];if(typeof f!=='function')return {ok:false};"
               "var r=f.apply(window,c[1]);return {ok:true,value:(r===undefined||r===null)?'':String(r)};}"
               "catch(e){return {ok:false};}})(") +
           json + QStringLiteral(")");
}

QString WebChannelScript() {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Keeps the browser the size of its window.
class FillFilter : public QObject {
public:
    FillFilter(QWidget* host, QWidget* view) : QObject(view), host_(host), view_(view) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == host_ && (e->type() == QEvent::Resize || e->type() == QEvent::Show) && view_)
            view_->setGeometry(host_->rect());
        return false;
    }

private:
    QPointer<QWidget> host_;
    QPointer<QWidget> view_;
};

}  // namespace

void SetTrustedPageFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lk(g_folderMutex);
    g_trustedFolder = folder;
}

std::string TrustedPageFolder() {
    std::lock_guard<std::mutex> lk(g_folderMutex);
    return g_trustedFolder.empty() ? platform::ProgramFolder() + "/utilities/dep" : g_trustedFolder;
}

bool IsTrustedPage(const std::u16string& address) { return IsTrustedUrl(AddressToUrl(address)); }

void PageBridge::navigate(const QString& address) {
    auto s = state_.lock();
    if (!s || !s->owner || !s->page) return;
    // Only the trusted page that is shown now may speak.
    if (!s->bridgeGiven || !IsTrustedUrl(s->page->url())) return;
    // A page that speaks runs its script: it takes calls, also while its
    // images (map tiles from a slow server) keep its load from ending.
    s->loaded = true;
    if (s->owner->OnBeforeNavigate) s->owner->OnBeforeNavigate(address.toStdU16String());
}

BridgePage::BridgePage(std::weak_ptr<BrowserState> state, QObject* parent)
    : QWebEnginePage(QWebEngineProfile::defaultProfile(), parent), state_(std::move(state)) {}

bool BridgePage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    auto s = state_.lock();
    if (!s || !s->owner) return true;
    if (!isMainFrame) return true;
    const std::u16string address = url.toString().toStdU16String();
    if (s->owner->OnBeforeNavigate && s->owner->OnBeforeNavigate(address)) return false;
    s->SetBridge(IsTrustedUrl(url));
    return true;
}

void BridgePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                          const QString& source) {
    // Page diagnostics for whoever asks for them.
    if (std::getenv("QP_PAGE_CONSOLE"))
        std::fprintf(stderr, "page %s:%d: %s\n", source.toUtf8().constData(), line, message.toUtf8().constData());
}

void BrowserState::Embed(QWidget* host) {
    if (!host || !view || container) return;
    // Only now, with the page's drawing surface made, is the view's window
    // the one it keeps: a view's window is made again as an OpenGL one when
    // that surface appears.
    QWindow* window = QWindow::fromWinId(view->winId());
    container = QWidget::createWindowContainer(window, host);
    host->installEventFilter(new FillFilter(host, container));
    container->setGeometry(host->rect());
    container->show();
    view->show();
}

void BrowserState::SetBridge(bool on) {
    if (!page) return;
    if (on == bridgeGiven && (page->webChannel() != nullptr) == on) return;
    bridgeGiven = on;
    page->setWebChannel(on ? channel.data() : nullptr);
}

}  // namespace qpbrowser

using namespace qpbrowser;

CExplorer1::CExplorer1() : state_(std::make_shared<BrowserState>()) { state_->owner = this; }

CExplorer1::~CExplorer1() {
    state_->owner = nullptr;
    // The host lets go of the view's window before the window goes.
    if (state_->container) delete state_->container.data();
    if (state_->view) delete state_->view.data();
}

BOOL CExplorer1::Create(const RECT& r, CWnd* parent, UINT id) {
    if (!CWnd::Create(u"QpWnd", u"", WS_CHILD | WS_VISIBLE, r, parent, id)) return FALSE;
    return CreateBrowser();
}

BOOL CExplorer1::CreateBrowser() {
    if (state_->view) return TRUE;
    QWidget* host = Widget();
    if (!host) return FALSE;
    PrepareEngine();
    // On an X display the page gets a window of its own, put into the host
    // once the page's first load ended (see BrowserState::Embed).
    const bool own = QGuiApplication::platformName() == QLatin1String("xcb");
    auto* view = new QWebEngineView(own ? nullptr : host);
    auto* page = new BridgePage(state_, view);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    const QString channelJs = WebChannelScript();
    if (!channelJs.isEmpty()) {
        QWebEngineScript script;
        script.setName(QStringLiteral("qwebchannel"));
        script.setSourceCode(channelJs);
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page->scripts().insert(script);
    }
    auto* channel = new QWebChannel(page);
    auto* bridge = new PageBridge(state_, channel);
    channel->registerObject(QStringLiteral("bridge"), bridge);
    view->setPage(page);
    std::weak_ptr<BrowserState> weak = state_;
    QObject::connect(page, &QWebEnginePage::loadStarted, page, [weak] {
        if (auto s = weak.lock()) s->loaded = false;
    });
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [weak](bool ok) {
        auto s = weak.lock();
        if (!s || !s->page) return;
        if (s->owner && s->view && s->view->isWindow() && !s->container) s->Embed(s->owner->Widget());
        s->loaded = ok;
        if (s->owner && s->owner->OnDocumentComplete)
            s->owner->OnDocumentComplete(s->page->url().toString().toStdU16String(), ok);
    });
    state_->view = view;
    state_->page = page;
    state_->channel = channel;
    state_->bridge = bridge;
    if (own) {
        view->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        view->resize(host->size());
        // The view goes with its host window, as a child would: a host made
        // again (the pop-out window) gets a browser of its own.
        QObject::connect(host, &QObject::destroyed, view, [weak, view] {
            if (auto s = weak.lock(); s && s->view == view) {
                s->view = nullptr;
                s->page = nullptr;
                s->loaded = false;
                s->bridgeGiven = false;
            }
            view->deleteLater();
        });
        return TRUE;
    }
    host->installEventFilter(new FillFilter(host, view));
    view->setGeometry(host->rect());
    view->show();
    return TRUE;
}

bool CExplorer1::HasBrowser() const { return state_->view != nullptr; }

void CExplorer1::UpdateWindow() {
    if (!state_->view) CWnd::UpdateWindow();
}

void CExplorer1::Navigate(const std::u16string& address) {
    if (!state_->page) return;
    const QUrl url = AddressToUrl(address);
    const bool trusted = IsTrustedUrl(url);
    state_->loaded = false;
    state_->SetBridge(trusted);
    // The program's own pages draw map tiles from the tile server of the
    // settings; what else they may load from outside their folder their
    // Content-Security-Policy says (images only). Other local pages load
    // nothing from outside.
    state_->page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, trusted);
    state_->page->load(url);
}

std::u16string CExplorer1::LocationURL() const {
    return state_->page ? state_->page->url().toString().toStdU16String() : std::u16string();
}

bool CExplorer1::DocumentReady() const { return state_->page && state_->loaded; }

bool CExplorer1::BridgeGiven() const { return state_->page && state_->bridgeGiven; }

void CExplorer1::FocusBrowser() {
    if (state_->view) state_->view->setFocus(Qt::OtherFocusReason);
}

bool CExplorer1::CallFunction(const std::u16string& name, const std::vector<std::u16string>& args,
                              ScriptResult done) {
    if (!DocumentReady()) return false;
    state_->page->runJavaScript(CallScript(name, args), [done](const QVariant& v) {
        if (!done) return;
        const QVariantMap m = v.toMap();
        done(m.value(QStringLiteral("ok")).toBool(), m.value(QStringLiteral("value")).toString().toStdU16String());
    });
    return true;
}

// ---- CWebPage ------------------------------------------------------------------------

void CWebPage::SetDocument(CExplorer1* browser) {
    page_ = browser ? browser->State() : std::shared_ptr<BrowserState>();
}

bool CWebPage::HasDocument() const {
    auto s = page_.lock();
    return s && s->owner && s->owner->DocumentReady();
}

bool CWebPage::InvokeScript(const std::u16string& fn, const std::vector<std::u16string>& args, ScriptResult done) {
    auto s = page_.lock();
    if (!s || !s->owner) return false;
    return s->owner->CallFunction(fn, args, std::move(done));
}

bool CWebPage::CallPageFunction(const std::u16string& fn) { return InvokeScript(fn, {}); }

bool CWebPage::CallPageFunction1(const std::u16string& fn, const std::u16string& a) { return InvokeScript(fn, {a}); }

bool CWebPage::CallPageFunction2(const std::u16string& fn, const std::u16string& a, const std::u16string& b) {
    return InvokeScript(fn, {a, b});
}

bool CWebPage::CallPageFunctionResult(const std::u16string& fn, const std::u16string& a, ScriptResult done) {
    return InvokeScript(fn, {a}, std::move(done));
}

bool CWebPage::CallPageFunctionArgs(const std::u16string& fn, const std::vector<std::u16string>& args) {
    return InvokeScript(fn, args);
}
