// Qt side of the browser control.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>

#include <memory>

#include "platform/browser/browser.h"

class QWebEngineView;
class QWidget;
class QWebChannel;

namespace qpbrowser {

// The object the trusted page reaches as `bridge` through the QWebChannel.
class PageBridge : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(std::weak_ptr<BrowserState> state, QObject* parent = nullptr)
        : QObject(parent), state_(std::move(state)) {}
    // The page sends one "app:..." text.
    Q_INVOKABLE void navigate(const QString& address);

private:
    std::weak_ptr<BrowserState> state_;
};

// The page: every main-frame navigation passes the host's hook, and the
// bridge goes with trusted local pages only.
class BridgePage : public QWebEnginePage {
    Q_OBJECT
public:
    BridgePage(std::weak_ptr<BrowserState> state, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    std::weak_ptr<BrowserState> state_;
};

struct BrowserState {
    CExplorer1* owner = nullptr;
    QPointer<QWebEngineView> view;
    QPointer<QWidget> container;
    QPointer<BridgePage> page;
    QPointer<QWebChannel> channel;
    QPointer<PageBridge> bridge;
    bool loaded = false;
    bool bridgeGiven = false;
    // Where the view is a window of its own (on an X display), puts that
    // window into host, filling it. Qt composes a window that holds a web
    // view through OpenGL at every flush, which on a software renderer costs
    // a core beside a playing video; in a window of its own the page is
    // composed only when it changed.
    void Embed(QWidget* host);
    // Gives or withdraws the bridge for a page about to load.
    void SetBridge(bool on);
};

}  // namespace qpbrowser
