/*
 * Runs nghttp2 server sessions over OpenSSL connections. An accept thread hands each connection to
 * its own thread, which does the handshake and then loops: it flushes output, answers complete
 * requests through the handler and reads more input. The nghttp2 callbacks only gather requests in
 * the connection's own state, which no other thread touches, and queue a stream once its request
 * is complete. Threads learn of a stop or a drop from shared atomics checked between steps, so the
 * handler must return before the destructor can finish.
 */
#include "tests/push/h2_fake_server.h"
#include "tests/push/fake_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pushtest {

namespace {

void Die(const char* what) {
    std::fprintf(stderr, "fake HTTP/2 server: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

// The client's offer is a list of names, each preceded by a length byte. For 8 "http/1.1" 2 "h2"
// the walk goes from i = 0 to i = 9, and out then points at the name inside that same list.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
    for (unsigned int i = 0; i < inlen;) {
        const unsigned len = in[i];
        if (i + 1 + len > inlen) break;
        if (len == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // the services speak HTTP/2 only
}

// The answer is kept here because nghttp2 fetches the body after the response is submitted,
// through ReadAnswer; sent is how far it has got.
struct Stream {
    H2Request request;
    bool complete = false;
    std::string answer;
    size_t sent = 0;
};

struct Conn {
    SSL* ssl = nullptr;
    int index = 0;
    bool clientCert = false;
    std::map<int32_t, Stream> streams;
    std::vector<int32_t> ready;
};

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    // Only the HEADERS that open a request set up an entry; trailers leave it as it is.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        Stream& s = c->streams[frame->hd.stream_id];
        s.request.connection = c->index;
        s.request.clientCertificate = c->clientCert;
    }
    return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    H2Request& r = it->second.request;
    if (n == ":method") r.method = v;
    else if (n == ":path") r.path = v;
    else if (n == ":scheme") r.scheme = v;
    else if (n == ":authority") r.authority = v;
    else r.headers[n] = v;
    return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    // A request without a body ends on HEADERS, others on DATA or trailers. The handler may block,
    // so it is not called here; the id is queued for the loop in Serve, and complete keeps it from
    // being queued twice.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        auto it = c->streams.find(frame->hd.stream_id);
        if (it != c->streams.end() && !it->second.complete) {
            it->second.complete = true;
            c->ready.push_back(frame->hd.stream_id);
        }
    }
    return 0;
}

int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    // An id may still wait in ready when its stream closes, so Serve looks each one up again
    // before use.
    static_cast<Conn*>(user)->streams.erase(id);
    return 0;
}

ssize_t ReadAnswer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                   void* user) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    Stream& s = it->second;
    // If length is 16384 each time, a body of 40000 bytes goes out as 16384, 16384 and 7232, the
    // last with EOF. An empty body gives 0 bytes and EOF at the first call.
    const size_t n = std::min(length, s.answer.size() - s.sent);
    std::memcpy(buf, s.answer.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
}

// Writes out everything the session has queued. The bytes belong to the session and last only
// until the next mem_send call, so each piece is written before the next is fetched.
bool Flush(nghttp2_session* session, SSL* ssl) {
    for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) return false;
        if (n == 0) return true;
        if (SSL_write(ssl, data, int(n)) != int(n)) return false;
    }
}

}  // namespace

H2FakeServer::H2FakeServer(const H2FakeConfig& config, Handler handler)
    : config_(config), handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) Die("context");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_, config_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, config_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        Die("server certificate");
    if (!config_.clientCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, config_.clientCaFile.c_str(), nullptr) != 1) Die("client CA");
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);  // asked for; requests without one are answered 403
    }
    SSL_CTX_set_alpn_select_cb(ctx_, SelectH2, nullptr);
    listenFd_ = ListenLoopback(port_);
    // Started last, since the thread uses the context and the listening socket at once.
    acceptThread_ = std::thread([this] { Accept(); });
}

H2FakeServer::~H2FakeServer() {
    stop_ = true;
    // Once the accept thread has ended, no new connection thread can appear, so the list taken
    // below is complete. The socket and the context are released only after their last user has
    // been joined.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    close(listenFd_);
    SSL_CTX_free(ctx_);
}

// Each connection thread compares this counter with the value it saw at its start, so later
// connections are unaffected. An idle thread notices the change within about 50 ms, its poll
// timeout.
void H2FakeServer::DropConnections() { ++dropGeneration_; }

void H2FakeServer::Accept() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the handshake, so a connection that fails it uses up an index too.
        const int index = accepted_++;
        std::lock_guard<std::mutex> lock(threadsLock_);
        threads_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
}

void H2FakeServer::Serve(int fd, int index) {
    // Answers may go to clients that have gone: no SIGPIPE for this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Ten seconds limit each blocking socket call, the handshake's included, so a silent client
    // cannot hold up the destructor's join for good.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int generation = dropGeneration_;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    // The comma operator fetches the protocol before its length is tested. SelectH2 picks nothing
    // but "h2", so length 2 is proof enough; a client that offered no ALPN leaves it 0 and is not
    // served.
    if (SSL_accept(ssl) == 1 && (SSL_get0_alpn_selected(ssl, &alpn, &alpnLen), alpnLen == 2)) {
        ++connections_;
        Conn conn;
        conn.ssl = ssl;
        conn.index = index;
        X509* peer = SSL_get1_peer_certificate(ssl);
        // The verify result is also X509_V_OK when the client sent no certificate, so peer has to
        // be checked as well.
        conn.clientCert = peer && SSL_get_verify_result(ssl) == X509_V_OK;
        X509_free(peer);
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
        nghttp2_session* session = nullptr;
        nghttp2_session_server_new(&session, cb, &conn);
        nghttp2_session_callbacks_del(cb);
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
        bool closing = false;
        while (!stop_ && !closing && dropGeneration_ == generation) {
            if (!Flush(session, ssl)) break;
            while (!conn.ready.empty()) {
                const int32_t id = conn.ready.front();
                conn.ready.erase(conn.ready.begin());
                auto it = conn.streams.find(id);
                if (it == conn.streams.end()) continue;
                const H2Response answer = handler_(it->second.request);
                // Tested again because the handler may have blocked while the server was stopped
                // or its connections dropped; no answer may follow then.
                if (answer.dropInstead || stop_ || dropGeneration_ != generation) {
                    closing = true;
                    break;
                }
                it->second.answer = answer.body;
                std::vector<std::string> store = {std::to_string(answer.status),
                                                  std::to_string(answer.body.size())};
                std::vector<nghttp2_nv> nv;
                auto add = [&](const std::string& n, const std::string& v) {
                    nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
                };
                // Named strings, because nv holds only pointers until nghttp2_submit_response
                // copies the headers. Temporaries made from literals in the calls to add would be
                // gone by then.
                const std::string status = ":status", length = "content-length";
                add(status, store[0]);
                add(length, store[1]);
                for (const auto& [n, v] : answer.headers) add(n, v);
                nghttp2_data_provider provider{};
                provider.read_callback = ReadAnswer;
                nghttp2_submit_response(session, id, nv.data(), nv.size(), &provider);
                if (answer.goAwayAfter) {
                    // The answer goes out ahead of GOAWAY. Requests still waiting in ready stay
                    // unanswered, as the loop ends here.
                    Flush(session, ssl);
                    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                                          NGHTTP2_NO_ERROR, nullptr, 0);
                    Flush(session, ssl);
                    closing = true;
                    break;
                }
            }
            if (closing || !Flush(session, ssl)) break;
            if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
            // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling
            // with some pending could wait for input that is already here.
            if (SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) == 0) continue;
            }
            uint8_t buf[16384];
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            if (nghttp2_session_mem_recv(session, buf, size_t(n)) < 0) break;
        }
        nghttp2_session_del(session);
    }
    if (dropGeneration_ == generation) {
        // A graceful close, as a service closes after GOAWAY: what the
        // client still sends is read until it closes too (closing with
        // unread data would reset the connection and could lose the answer
        // just sent).
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        // At most 40 turns of 50 ms, so a silent client holds the thread for about 2 seconds. The
        // plain read is enough because the bytes are only thrown away.
        for (int i = 0; i < 40 && !stop_; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) < 0) break;
            if (p.revents && ::read(fd, sink, sizeof sink) <= 0) break;
        }
    }
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    close(fd);
}

}  // namespace pushtest
