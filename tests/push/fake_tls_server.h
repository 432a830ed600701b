// A TLS server on an ephemeral loopback port that stands in for the push
// services. Connections are served one at a time on the server's thread by
// a handler the test supplies.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace pushtest {

struct FakeTlsConfig {
    std::string certFile, keyFile;
    std::string clientCaFile;   // non-empty: a client certificate from this CA is required
    bool tls12Only = false;     // the gateway generation that speaks TLS 1.2 only
    int dropFirst = 0;          // close this many connections before their handshake
};

class FakeTlsServer {
public:
    using Handler = std::function<void(SSL* ssl, int connection)>;
    FakeTlsServer(const FakeTlsConfig& config, Handler handler);
    ~FakeTlsServer();

    int Port() const { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    int Accepted() const { return accepted_; }
    int Handshakes() const { return handshakes_; }

private:
    void Run();

    FakeTlsConfig config_;
    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, handshakes_{0};
    std::thread thread_;
};

// Reads exactly len bytes; false at the end or on an error.
bool ReadExact(SSL* ssl, void* buf, int len);
bool WriteAll(SSL* ssl, const void* data, int len);

// A listening socket on 127.0.0.1 at a port the system chooses (port gets
// it); aborts the test on failure.
int ListenLoopback(int& port);

// A port on 127.0.0.1 that nothing listens on.
int UnusedPort();

}  // namespace pushtest
