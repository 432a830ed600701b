/*
 * Answers HTTP requests for map tiles with PNGs drawn on demand and kept in memory. Start opens
 * the socket and runs the accept loop on its own thread; each connection then gets a detached
 * thread that answers its requests in turn. Those threads share the mutex-guarded tile cache and
 * atomic counters, and the destructor waits a limited time for the open-connection count to reach
 * zero. UrlTemplate has a usable port once Start has succeeded.
 */
#include "tile_server.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPen>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace qpbench {

namespace {

constexpr int kTile = 256;
// Streets every this many pixels of the world map at every zoom; every
// fourth one is a main road.
constexpr int kBlock = 160;

// send may take part of the buffer, so the loop goes on from there. With MSG_NOSIGNAL a closed
// peer gives a failed send instead of SIGPIPE, which by default ends the process.
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Index of a street crossing from the floor of a world pixel.
long StreetIndex(long pixel) {
    // Integer division rounds toward zero, so negative pixels are shifted first to round down: 160
    // gives 1, and -1 gives -160 / 160 = -1 rather than 0.
    return pixel >= 0 ? pixel / kBlock : (pixel - kBlock + 1) / kBlock;
}

} // namespace

TileServer::~TileServer() {
    stop_ = true;
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    // Closed after the join, because the accept loop uses the descriptor until then.
    if (listen_ >= 0) close(listen_);
    // Connections still served finish on their own within their time-out.
    for (int i = 0; i < 100 && open_.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool TileServer::Start() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

std::string TileServer::UrlTemplate() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/{z}/{x}/{y}.png";
}

void TileServer::AcceptLoop() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The browser opens several connections at once and may open one
        // it sends nothing on: each gets a thread of its own.
        ++open_;
        // open_ goes up before the thread exists, so the destructor cannot miss it, and down as
        // the thread's last use of this object.
        std::thread([this, fd] {
            Serve(fd);
            close(fd);
            --open_;
        }).detach();
    }
}

void TileServer::Serve(int fd) {
    std::string request;
    char buf[2048];
    for (;;) {
        // A connection without a request for 5 s is closed.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, size_t(n));
        if (request.size() > 16384) return;
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        int z = 0, x = 0, y = 0;
        // A zoom level has 2^z tiles a side, so z = 3 allows 0 to 7. Testing z first keeps the
        // shift within an int.
        const bool tile = std::sscanf(request.c_str(), "GET /%d/%d/%d.png", &z, &x, &y) == 3 && z >= 0 &&
                          z <= 22 && x >= 0 && y >= 0 && x < (1 << z) && y < (1 << z);
        request.erase(0, end + 4);
        if (!tile) {
            const char notFound[] =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
            if (!SendAll(fd, notFound, sizeof notFound - 1)) return;
            continue;
        }
        const QByteArray png = Tile(z, x, y);
        char head[256];
        const int h = std::snprintf(head, sizeof head,
                                    "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: %lld\r\n"
                                    "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\n",
                                    static_cast<long long>(png.size()));
        if (!SendAll(fd, head, size_t(h)) || !SendAll(fd, png.constData(), size_t(png.size()))) return;
        ++served_;
    }
}

// The lock is held while drawing, so two connections asking for the same new tile draw it once.
QByteArray TileServer::Tile(int z, int x, int y) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tiles_.find({z, x, y});
    if (it != tiles_.end()) return it->second;

    QImage image(kTile, kTile, QImage::Format_RGB32);
    image.fill(QColor(0xf2, 0xef, 0xe9));
    QPainter g(&image);
    g.setRenderHint(QPainter::Antialiasing, false);
    // Shapes are placed in world pixels and shifted by left and top, so they line up across tiles.
    // For x = 1, left is 256 and block 1 starts at 160 - 256 + 10 = -86, clipped by the painter.
    const long left = long(x) * kTile, top = long(y) * kTile;
    // Blocks: some are parks, the others built.
    for (long by = StreetIndex(top); by <= StreetIndex(top + kTile); ++by)
        for (long bx = StreetIndex(left); bx <= StreetIndex(left + kTile); ++bx) {
            // The hash depends on the block's world position alone, so a block split between tiles
            // has one colour.
            const unsigned long h = (unsigned long)(bx * 73856093L) ^ (unsigned long)(by * 19349663L);
            const QColor fill = h % 7 == 0 ? QColor(0xcd, 0xe8, 0xc4) : QColor(0xe0, 0xdb, 0xd2);
            g.fillRect(int(bx * kBlock - left + 10), int(by * kBlock - top + 10), kBlock - 20, kBlock - 20,
                       fill);
        }
    // Streets: white, main roads wider and yellow.
    for (long s = StreetIndex(left); s <= StreetIndex(left + kTile); ++s) {
        // Street lines and tile edges both lie on multiples of 32, so a street past the last index
        // is too far off for its half-width of 6 to reach this tile. Changing kTile or kBlock can
        // break this.
        const bool main = s % 4 == 0;
        g.fillRect(int(s * kBlock - left - (main ? 6 : 4)), 0, main ? 12 : 8, kTile,
                   main ? QColor(0xf7, 0xd9, 0x8b) : Qt::white);
    }
    for (long s = StreetIndex(top); s <= StreetIndex(top + kTile); ++s) {
        const bool main = s % 4 == 0;
        g.fillRect(0, int(s * kBlock - top - (main ? 6 : 4)), kTile, main ? 12 : 8,
                   main ? QColor(0xf7, 0xd9, 0x8b) : Qt::white);
    }
    g.setPen(QColor(0x80, 0x80, 0x80));
    // A one-pixel outline covers one pixel more than the given size, hence the - 1.
    g.drawRect(0, 0, kTile - 1, kTile - 1);
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    g.setFont(font);
    g.drawText(QRect(4, 2, kTile - 8, 14), Qt::AlignLeft | Qt::AlignTop,
               QString("%1/%2/%3").arg(z).arg(x).arg(y));
    g.end();

    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "PNG");
    tiles_[{z, x, y}] = png;
    return png;
}

} // namespace qpbench
