// One TLS client connection authenticated by a PEM file that holds the
// client certificate chain and its private key: the building block of the
// Apple gateway and feedback clients. Internal to qp_push.
#pragma once

#include <cstddef>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qp::push {

// Splits "host:port" (or "[v6]:port"). False for a missing host or a port
// that is not 1..65535.
bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port);

struct TlsOptions {
    std::string caFile;          // trusted roots; empty: the system's store
    int connectTimeoutMs = 10000;
    int ioTimeoutMs = 15000;     // each read or write on the socket
};

class TlsLink {
public:
    TlsLink() = default;
    ~TlsLink() { Free(); }
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Creates the context, loads the chain and the key, prepares the
    // connection object. No network traffic. On failure everything created
    // is freed and error says why.
    bool Init(const std::string& hostPort, const std::string& pemPath, const TlsOptions& opt,
              std::string& error);
    bool Initialised() const { return ctx_ != nullptr; }
    bool Connected() const { return connected_; }

    // TCP connect and TLS handshake with peer and host name verification.
    bool Connect(std::string& error);
    // Closes the connection; Connect may be called again.
    void Reset();
    // Frees the connection object and the context.
    void Free();

    // Writes all of len bytes; > 0 when the write took them, <= 0 on error.
    int Write(const void* data, int len, std::string& error);
    // One read of up to len bytes: > 0 bytes read, 0 at the end, < 0 error.
    int ReadSome(void* buf, int len, std::string& error);
    // Reads until len bytes or the end: the count read, or -1 on an error
    // before anything arrived.
    int ReadFull(void* buf, int len, std::string& error);
    // Waits up to waitMs for the peer to send something (or close).
    bool PeerReadable(int waitMs);

private:
    bool MakeConnection(std::string& error);
    void CloseSocket();

    std::string host_, port_;
    TlsOptions opt_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace qp::push
