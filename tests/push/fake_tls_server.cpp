/*
 * Runs a TLS server on a loopback port and hands each completed session to the test's handler. The
 * constructor prepares the context and the listening socket before it starts the single thread, so
 * clients can connect as soon as it returns. That thread serves one client at a time, and the
 * destructor joins it before releasing the socket and context it uses.
 */
#include "tests/push/fake_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

namespace pushtest {

namespace {

void Die(const char* what) {
    std::fprintf(stderr, "fake TLS server: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

}  // namespace

int ListenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) Die("bind");
    socklen_t len = sizeof a;
    // The port was bound as 0, which lets the system choose a free one; this reads back its
    // choice.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

FakeTlsServer::FakeTlsServer(const FakeTlsConfig& config, Handler handler)
    : config_(config), handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) Die("context");
    if (config_.tls12Only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, config_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, config_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        Die("server certificate");
    if (!config_.clientCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, config_.clientCaFile.c_str(), nullptr) != 1) Die("client CA");
        // Without the second flag a client that sends no certificate would still be let in.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    listenFd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { Run(); });
}

FakeTlsServer::~FakeTlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
    SSL_CTX_free(ctx_);
}

void FakeTlsServer::Run() {
    // The fake writes to clients that may have gone; that must not end the
    // test process (SIGPIPE stays pending on this thread only).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // Waiting at most 50 ms at a time lets the loop notice stop_ when no client comes.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int index = accepted_++;
        // Indexes start at 0: with dropFirst = 2, connections 0 and 1 are closed before any
        // handshake and 2 is served.
        if (index < config_.dropFirst) {
            close(fd);
            continue;
        }
        // A silent client would otherwise block the only thread, and with it the destructor's
        // join.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++handshakes_;
            handler_(ssl, index);
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
    }
}

bool ReadExact(SSL* ssl, void* buf, int len) {
    int got = 0;
    // One SSL_read returns at most one record's data, so a longer block takes several.
    while (got < len) {
        int n = SSL_read(ssl, static_cast<char*>(buf) + got, len - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

bool WriteAll(SSL* ssl, const void* data, int len) { return len == 0 || SSL_write(ssl, data, len) == len; }

int UnusedPort() {
    int port = 0;
    int fd = ListenLoopback(port);
    close(fd);
    return port;
}

}  // namespace pushtest
