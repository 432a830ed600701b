/*
 * Keeps one TLS client connection, authenticated with a certificate and key from a PEM file, over
 * a blocking socket with timeouts. Init must succeed first: it builds the context and a prepared
 * connection object without any traffic. Connect then opens the socket and shakes hands; Write
 * does this itself when needed, while the reading methods require an open connection. A failed
 * handshake or write ends in Reset, which keeps the context so that Connect can be tried again,
 * whereas Free drops everything and calls for a new Init. A failed read leaves the link marked as
 * connected.
 */
#include "linklib/push/tls_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qp::push {

namespace {

// A peer that closed its end turns our next write into SIGPIPE, which
// would end the whole program. Block it on this thread for the duration
// of a call that may write and swallow one raised meanwhile.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A SIGPIPE already pending before the call is not ours, so the destructor must leave it
        // for its real receiver.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                // Takes the signal while it is still blocked; restoring the mask first would
                // deliver it. The zero timeout means this never waits for one.
                while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

// Empties this thread's OpenSSL error queue into one text. Entries left by earlier calls would
// show up here too, which is why the methods clear the queue before they start.
std::string OpenSslErrors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string("no detail") : out;
}

// Never ask a terminal for a pass phrase: an encrypted key simply fails.
int NoPassphrase(char*, int, int, void*) { return 0; }

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Never negative, because poll takes a negative timeout as waiting without end.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Tries the resolved addresses in turn and returns the first socket that connects, or -1 with the
// last failure in error. All share one deadline: with 10000 ms, a first address that fails after
// 7000 leaves 3000 for the rest. Name resolution comes before the deadline starts and is not
// limited by it. The caller owns the returned descriptor.
int ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, int ioTimeoutMs,
               std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int fd = -1;
    error = "no address for " + host;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the
        // wait.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int n;
                do {
                    n = poll(&p, 1, RemainingMs(deadline));
                } while (n < 0 && errno == EINTR);
                if (n == 0) {
                    err = ETIMEDOUT;
                } else if (n < 0) {
                    err = errno;
                } else {
                    // poll also reports a refused connection as ready; SO_ERROR holds the actual
                    // result, 0 meaning connected.
                    socklen_t len = sizeof err;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        if (err == 0) break;
        error = "connect to " + host + ":" + port + ": " + std::strerror(err);
        close(fd);
        fd = -1;
        if (RemainingMs(deadline) == 0) break;
    }
    freeaddrinfo(list);
    if (fd < 0) return -1;

    int flags = fcntl(fd, F_GETFL);
    // Back to blocking mode, as the TLS calls expect to wait. From here the socket timeouts limit
    // each single receive or send, not a whole message.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A zero timeout
    // would mean no limit.
    timeval tv{ioTimeoutMs / 1000, (ioTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    // Sends small records at once instead of holding them back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An earlier address may have failed and left its text here.
    error.clear();
    return fd;
}

}  // namespace

// Accepts "name:443" and "[::1]:443", the latter giving host ::1 without brackets. host and port
// are written only on success, so a refused text leaves them as they were.
bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
    std::string h, p;
    if (!hostPort.empty() && hostPort[0] == '[') {
        auto close = hostPort.find(']');
        if (close == std::string::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':')
            return false;
        h = hostPort.substr(1, close - 1);
        p = hostPort.substr(close + 2);
    } else {
        // The last colon separates the port, so an unbracketed ::1:443 also splits into ::1 and
        // 443.
        auto colon = hostPort.rfind(':');
        if (colon == std::string::npos) return false;
        h = hostPort.substr(0, colon);
        p = hostPort.substr(colon + 1);
    }
    // At most five digits keeps value at 99999 or below, so the sum cannot overflow before the
    // range check.
    if (h.empty() || p.empty() || p.size() > 5) return false;
    for (char c : h)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/') return false;
    unsigned value = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    host = h;
    port = p;
    return true;
}

bool TlsLink::Init(const std::string& hostPort, const std::string& pemPath, const TlsOptions& opt,
                   std::string& error) {
    // Makes a repeated Init start clean, dropping any earlier connection and context.
    Free();
    ERR_clear_error();
    if (!SplitHostPort(hostPort, host_, port_)) {
        error = "not a host:port text: \"" + hostPort + "\"";
        return false;
    }
    opt_ = opt;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        error = "cannot create the TLS context: " + OpenSslErrors();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // Must be set before the key is loaded below, since that is when OpenSSL would ask.
    SSL_CTX_set_default_passwd_cb(ctx_, NoPassphrase);
    // The services close without a closing alert; records are checked for
    // completeness by their own lengths.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One PEM file serves for both: the client's own certificate first, then any intermediates,
    // with the private key read from it separately.
    if (SSL_CTX_use_certificate_chain_file(ctx_, pemPath.c_str()) != 1) {
        error = "cannot load the certificate chain from " + pemPath + ": " + OpenSslErrors();
        Free();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx_, pemPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
        error = "cannot load a matching private key from " + pemPath + ": " + OpenSslErrors();
        Free();
        return false;
    }
    int trusted = opt_.caFile.empty()
                      ? SSL_CTX_set_default_verify_paths(ctx_)
                      : SSL_CTX_load_verify_locations(ctx_, opt_.caFile.c_str(), nullptr);
    if (trusted != 1) {
        error = "cannot load the trusted certificates: " + OpenSslErrors();
        Free();
        return false;
    }
    // Makes the handshake fail when the server's chain does not lead to a trusted root; the host
    // name check is added per connection in MakeConnection.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Comes last because a new connection object takes its settings from the context as it stands
    // at that moment.
    if (!MakeConnection(error)) {
        Free();
        return false;
    }
    return true;
}

// Replaces ssl_ with an unused object, since each connection gets its own. Touches neither the
// socket nor the network. On failure ssl_ is null, and Connect then reports "not initialised".
bool TlsLink::MakeConnection(std::string& error) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) {
        error = "cannot create the TLS connection: " + OpenSslErrors();
        return false;
    }
    // Lets SSL_read carry on past records without application data, such as session tickets,
    // instead of returning early.
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    bool ok;
    // An address is matched against the certificate's IP entries. A name is matched against its
    // host names and also sent to the server in the handshake, where an address is not allowed.
    if (IsIpLiteral(host_)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) == 1;
    } else {
        ok = SSL_set1_host(ssl_, host_.c_str()) == 1 && SSL_set_tlsext_host_name(ssl_, host_.c_str()) == 1;
    }
    if (!ok) {
        // Never keep a connection object that would skip the host name check.
        error = "cannot set the expected host name: " + OpenSslErrors();
        SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    return true;
}

bool TlsLink::Connect(std::string& error) {
    if (!ctx_ || !ssl_) {
        error = "not initialised";
        return false;
    }
    if (connected_) return true;
    Reset();
    ERR_clear_error();
    fd_ = ConnectTcp(host_, port_, opt_.connectTimeoutMs, opt_.ioTimeoutMs, error);
    if (fd_ < 0) return false;
    // The SSL object does not take ownership of the descriptor, so freeing it leaves the socket
    // open for CloseSocket.
    SSL_set_fd(ssl_, fd_);
    SigpipeGuard guard;
    int rc = SSL_connect(ssl_);
    if (rc != 1) {
        int why = SSL_get_error(ssl_, rc);
        // Read before Reset, which replaces ssl_ and loses the result. A certificate problem is
        // named first, as it says more than the general handshake error.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK)
            error = std::string("server certificate refused: ") + X509_verify_cert_error_string(verify);
        else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            error = "TLS handshake with " + host_ + ":" + port_ + " failed: the server closed the connection";
        else
            error = "TLS handshake with " + host_ + ":" + port_ + " failed: " + OpenSslErrors();
        Reset();
        return false;
    }
    connected_ = true;
    return true;
}

void TlsLink::CloseSocket() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// Drops the connection without sending a TLS closing alert and prepares for the next one. It also
// empties the OpenSSL error queue, so callers must build their error text beforehand.
void TlsLink::Reset() {
    connected_ = false;
    if (ssl_) {
        std::string ignored;
        MakeConnection(ignored);  // a fresh object for the next connection
    }
    CloseSocket();
    ERR_clear_error();
}

// Nulls each pointer it frees, so it can run again, as when Init fails and is later repeated.
void TlsLink::Free() {
    connected_ = false;
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    CloseSocket();
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

// Connects first if needed. As partial writes are not enabled, a positive result means all len
// bytes were handed over, though not that the peer has read them. After a failure the connection
// is gone and nothing is resent; that is up to the caller.
int TlsLink::Write(const void* data, int len, std::string& error) {
    if (!connected_ && !Connect(error)) return -1;
    ERR_clear_error();
    SigpipeGuard guard;
    int n = SSL_write(ssl_, data, len);
    if (n <= 0) {
        error = "write failed: " + OpenSslErrors();
        Reset();
    }
    return n;
}

int TlsLink::ReadSome(void* buf, int len, std::string& error) {
    if (!connected_) {
        error = "not connected";
        return -1;
    }
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, len);
    if (n > 0) return n;
    int why = SSL_get_error(ssl_, n);
    // The peer has ended the connection. Because of the option set in Init, this covers a close
    // without an alert too.
    if (why == SSL_ERROR_ZERO_RETURN) return 0;
    error = (why == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
                ? std::string("read timed out")
                : "read failed: " + OpenSslErrors();
    return -1;
}

// Returns fewer than len bytes when the stream ends or fails part-way: if 4 of 6 arrive before a
// close, the result is 4, so callers must compare it with len. 0 means a close before the first
// byte, and -1 a failure before it.
int TlsLink::ReadFull(void* buf, int len, std::string& error) {
    int got = 0;
    while (got < len) {
        int n = ReadSome(static_cast<char*>(buf) + got, len - got, error);
        if (n == 0) break;
        if (n < 0) return got > 0 ? got : -1;
        got += n;
    }
    return got;
}

bool TlsLink::PeerReadable(int waitMs) {
    if (!connected_ || fd_ < 0) return false;
    // Bytes OpenSSL has already decrypted are no longer in the socket, so poll would miss them.
    if (SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
        // A waitMs of 0 only looks, and a negative one waits without limit. A signal restarts the
        // full wait.
        n = poll(&p, 1, waitMs);
    } while (n < 0 && errno == EINTR);
    // Also true when the peer has closed or the socket has an error, so the read that follows may
    // still return 0 or -1.
    return n > 0;
}

}  // namespace qp::push
