// The tile setting ([Address] MapTileUrl) reaches the local map page: the
// main window's page takes the address and asks a tile server on loopback
// (a process of its own) for its tiles; while the tiles are on their way
// the page, ready, takes the program's calls (markers, fences).
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/main_dlg.h"
#include "platform/browser/browser.h"
#include "platform/text.h"
#include "platform/win/wnd.h"
#include "tests/spine/net_play_helpers.h"
#include "tests/spine/program_folder.h"

namespace fs = std::filesystem;

namespace {

// Limit for each wait on the page or the server; it is meant to be reached when something fails,
// not in a normal run.
constexpr uint32_t kDeadlineMs = 30000;

// A 1 x 1 PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
                              0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                              0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
                              0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
                              0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00,
                              0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// A tile server in a process of its own: writes each request's first line
// to a pipe and answers it with the PNG once it is released (a slow server).
struct TileServerProcess {
    // Stays -1 until the fork, and the destructor kills for a positive pid only, because kill with
    // -1 would signal every process it may reach.
    pid_t pid = -1;
    int lines = -1;   // read end of the request lines
    int release = -1; // write end: a byte lets the answers go
    uint16_t port = 0;

    // Listens on loopback and forks the server. The bind asks for port 0, so the system picks a
    // free one and getsockname reads it back. As listen comes before the fork, a client can
    // connect before the child reaches accept.
    bool Start() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int fds[2], go[2];
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(fds) != 0 || pipe(go) != 0)
            return false;
        port = ntohs(a.sin_port);
        pid = fork();
        if (pid == 0) {
            // The serving loop never ends by itself, so the kernel kills the child if the test
            // dies without running the destructor.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            close(go[1]);
            // Connections are served one after another, and each waits for the release before the
            // next is accepted. Until then at most one request line reaches the pipe.
            for (;;) {
                const int c = accept(s, nullptr, nullptr);
                if (c < 0) continue;
                char request[4096];
                ssize_t got = 0;
                pollfd p{c, POLLIN, 0};
                // Reading stops at a full buffer, five seconds of silence, a closed connection or
                // the blank line that ends the headers.
                while (got < ssize_t(sizeof request) && poll(&p, 1, 5000) > 0) {
                    const ssize_t n = read(c, request + got, sizeof request - size_t(got));
                    if (n <= 0) break;
                    got += n;
                    // Searches all bytes so far, since the four may arrive split over two reads.
                    if (memmem(request, size_t(got), "\r\n\r\n", 4)) break;
                }
                // A connection that sent no complete line has no '\r' and is closed without an
                // answer.
                const void* eol = memchr(request, '\r', size_t(got));
                if (eol) {
                    (void)!write(fds[1], request, size_t(static_cast<const char*>(eol) - request));
                    (void)!write(fds[1], "\n", 1);
                    // The byte is polled for but never read, so it stays in the pipe and one
                    // release lets later answers through as well.
                    pollfd released{go[0], POLLIN, 0};
                    while (poll(&released, 1, -1) <= 0) {}
                    char head[160];
                    const int h =
                        snprintf(head, sizeof head,
                                 "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: %zu\r\n"
                                 "Connection: close\r\n\r\n",
                                 sizeof kPng);
                    (void)!write(c, head, size_t(h));
                    (void)!write(c, kPng, sizeof kPng);
                }
                close(c);
            }
        }
        close(s);
        close(fds[1]);
        close(go[0]);
        release = go[1];
        lines = fds[0];
        // Lets Requests() return when the pipe is empty instead of blocking the test's event loop.
        fcntl(lines, F_SETFL, O_NONBLOCK);
        return pid > 0;
    }
    // The request lines that arrived so far.
    std::string Requests() {
        // Reading empties the pipe, so the text is gathered in seen and each call returns the
        // whole history.
        char buf[4096];
        for (ssize_t n; (n = read(lines, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
        return seen;
    }
    ~TileServerProcess() {
        if (pid > 0) {
            // waitpid after the kill reaps the child, so no zombie is left.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (lines >= 0) close(lines);
        if (release >= 0) close(release);
    }
    void Release() { (void)!write(release, "g", 1); }
    std::string seen;
};

// Asks the page for its state and returns the tile address it holds; a refused call, a failed
// script or a time-out gives an empty string.
std::string PageTiles(CQuorvelPlayerDlg& dlg) {
    // Shared with the callback, which may still run after a time-out, when this function has
    // returned.
    auto answer = std::make_shared<std::u16string>();
    auto done = std::make_shared<bool>(false);
    if (!dlg.MapSide().MainPage().InvokeScript(u"GetMapState", {},
                                               [answer, done](bool ok, const std::u16string& v) {
                                                   if (ok) *answer = v;
                                                   *done = true;
                                               }))
        return {};
    qpwin::PumpUntil([done] { return *done; }, kDeadlineMs);
    const QJsonObject state = QJsonDocument::fromJson(QString::fromStdU16String(*answer).toUtf8()).object();
    return state.value("tiles").toString().toStdString();
}

} // namespace

TEST(MapTiles, TheTileSettingReachesTheLocalPage) {
    // QApplication keeps references to argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "map_tiles_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    TileServerProcess tiles;
    ASSERT_TRUE(tiles.Start());
    // The port is known only after Start(). The braces stay literal here; the page fills them in.
    const std::string address = "http://127.0.0.1:" + std::to_string(tiles.port) + "/{z}/{x}/{y}.png";
    spinetest::ProgramFolder f = spinetest::MakeProgramFolder(
        "map-tiles", 0, {},
        "[UnitSetting]\r\nDefaultMapType=1\r\n[Address]\r\nMapTileUrl=" + address + "\r\n");
    fs::create_directories(f.folder + "/utilities/dep");
    for (const auto& e : fs::directory_iterator(std::string(QP_BIN_DIR) + "/utilities/dep"))
        fs::copy(e.path(), f.folder + "/utilities/dep/" + e.path().filename().string(),
                 fs::copy_options::recursive);
    netplaytest::UseProgramFolder(f);

    {
        // The inner block destroys the dialog before its program folder is removed.
        CQuorvelPlayerDlg dlg;
        bool checked = false;
        // DoModal blocks, so the checks run from a timer inside its event loop.
        QTimer::singleShot(300, [&] {
            EXPECT_TRUE(qpwin::PumpUntil([&] { return dlg.MapSide().MapReadyFlag == 1; }, kDeadlineMs));
            // The page asks the server for tiles of its view.
            EXPECT_TRUE(qpwin::PumpUntil(
                [&] { return tiles.Requests().find("GET /2/") != std::string::npos; }, kDeadlineMs))
                << tiles.Requests();
            EXPECT_NE(tiles.Requests().find(".png HTTP/1.1"), std::string::npos) << tiles.Requests();
            // Ready, with its tiles still on their way, it takes calls.
            EXPECT_EQ(PageTiles(dlg), address) << platform::U16ToUtf8(dlg.MapSide().Browser().LocationURL());
            // Comes after PageTiles(), so that call was answered while no tile had been.
            tiles.Release();
            EXPECT_TRUE(
                qpwin::PumpUntil([&] { return dlg.MapSide().Browser().DocumentReady(); }, kDeadlineMs));
            checked = true;
            // Ends DoModal. The checks above are EXPECTs, so a failed one still gets here.
            dlg.PostMessage(WM_CLOSE);
        });
        dlg.DoModal();
        EXPECT_TRUE(checked);
    }
    fs::remove_all(f.root);
}
