// A program with one deliberate fault, started by sanitizer_probe_test in the
// sanitizer build to show that the fault's report reaches the run:
//   qp_sanitizer_probe overflow  a signed overflow
//   qp_sanitizer_probe vptr      a downcast to a class the object is not of
//   qp_sanitizer_probe page      a page in headless Qt WebEngine whose console
//                                message handler and load-finished slot leak
// Every faulting function is named QpSanitizerProbe..., which the sanitizer
// run takes as the mark of an expected report.
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* volatile g_sink = nullptr;

// Each allocates a block that nothing points to once it returns.
[[gnu::noinline]] void QpSanitizerProbeConsoleLeak() {
    char* p = new char[77];
    std::memset(p, 0x5a, 77);
    g_sink = p;
    g_sink = nullptr;
}

[[gnu::noinline]] void QpSanitizerProbeLoadFinishedLeak() {
    char* p = new char[55];
    std::memset(p, 0x5b, 55);
    g_sink = p;
    g_sink = nullptr;
}

[[gnu::noinline]] int QpSanitizerProbeOverflow(int value) { return value + 1; }

struct ProbeBase {
    virtual ~ProbeBase() = default;
};
struct ProbeShape : ProbeBase {
    int sides = 4;
    [[gnu::noinline]] int Sides() const { return sides; }
};
struct ProbeSound : ProbeBase {
    int rate = 8000;
};

[[gnu::noinline]] int QpSanitizerProbeVptr(ProbeBase* object) { return static_cast<ProbeShape*>(object)->Sides(); }

class ProbePage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;
    bool consoleSeen = false;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {
        QpSanitizerProbeConsoleLeak();
        consoleSeen = true;
    }
};

int Page(int argc, char** argv) {
    // As root the engine refuses to start inside its sandbox.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QApplication app(argc, argv);
    QWebEngineView view;
    auto* page = new ProbePage(QWebEngineProfile::defaultProfile(), &view);
    view.setPage(page);
    bool finished = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [&](bool) {
        QpSanitizerProbeLoadFinishedLeak();
        finished = true;
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (finished && page->consoleSeen) app.quit();
    });
    poll.start(50);
    QTimer::singleShot(240000, &app, [&] { app.exit(3); });
    page->setHtml(QStringLiteral("<html><body><script>console.log('probe')</script>probe</body></html>"));
    view.resize(200, 100);
    view.show();
    const int status = app.exec();
    if (status == 0) std::puts("page done");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "overflow") == 0) {
        volatile int top = INT_MAX;
        std::printf("%d\n", QpSanitizerProbeOverflow(top));
        return 0;
    }
    if (std::strcmp(mode, "vptr") == 0) {
        ProbeSound sound;
        std::printf("%d\n", QpSanitizerProbeVptr(&sound));
        return 0;
    }
    if (std::strcmp(mode, "page") == 0) return Page(argc, argv);
    std::fprintf(stderr, "usage: qp_sanitizer_probe overflow|vptr|page\n");
    return 2;
}
