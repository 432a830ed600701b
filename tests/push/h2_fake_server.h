// An HTTP/2 server over TLS on an ephemeral loopback port (ALPN "h2"), the
// base of the push services' fakes. Each connection is served on its own
// thread; the test's handler answers each complete request (it may block,
// which holds that connection as a slow service would).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace pushtest {

struct H2Request {
    std::string method, path, scheme, authority;
    std::map<std::string, std::string> headers;  // regular headers, names in lower case
    std::string body;
    int connection = 0;                           // 0 for the first connection accepted
    bool clientCertificate = false;               // the client proved a certificate of the client CA
};

struct H2Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool goAwayAfter = false;   // send GOAWAY after this answer and close the connection
    bool dropInstead = false;   // close the connection without any answer
};

struct H2FakeConfig {
    std::string certFile, keyFile;
    std::string clientCaFile;   // non-empty: a client certificate from this CA is asked for
};

class H2FakeServer {
public:
    using Handler = std::function<H2Response(const H2Request&)>;
    H2FakeServer(const H2FakeConfig& config, Handler handler);
    ~H2FakeServer();
    H2FakeServer(const H2FakeServer&) = delete;
    H2FakeServer& operator=(const H2FakeServer&) = delete;

    int Port() const { return port_; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Connections whose TLS handshake completed with ALPN "h2".
    int Connections() const { return connections_; }
    // Closes every open connection at once, without GOAWAY (as a service
    // that drops idle connections does).
    void DropConnections();

private:
    void Accept();
    void Serve(int fd, int index);

    H2FakeConfig config_;
    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, connections_{0};
    std::atomic<int> dropGeneration_{0};
    std::thread acceptThread_;
    std::mutex threadsLock_;
    std::vector<std::thread> threads_;
};

}  // namespace pushtest
