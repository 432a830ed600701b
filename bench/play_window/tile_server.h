// A tile server for the map benchmark: serves generated street-map tiles
// ("/z/x/y.png", 256 x 256 PNG) over HTTP on a loopback port of its own,
// so that the local map page draws tiles without any outside server.
// Each tile is drawn once (blocks, streets and its own coordinates, so
// that a moving map shows) and kept.
#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

namespace qpbench {

class TileServer {
public:
    TileServer() = default;
    ~TileServer();
    TileServer(const TileServer&) = delete;
    TileServer& operator=(const TileServer&) = delete;

    // Listens on 127.0.0.1 (a port the system picks); false when it cannot.
    bool Start();
    // The page's tile address: "http://127.0.0.1:<port>/{z}/{x}/{y}.png".
    std::string UrlTemplate() const;
    // Tiles served so far.
    long Served() const { return served_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);
    QByteArray Tile(int z, int x, int y);

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> served_{0};
    std::atomic<int> open_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::map<std::tuple<int, int, int>, QByteArray> tiles_;
};

} // namespace qpbench
