// One libcurl easy handle kept for the life of a push client, so that its
// HTTPS connection (HTTP/2 where the service speaks it) stays open between
// requests and is reopened by libcurl when the service closed it. Used from
// one thread at a time (the client's callers serialise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef void CURL;

namespace qp::push {

struct HttpsOptions {
    std::string caFile;          // trusted roots; empty: the system's store
    std::string clientCertPem;   // client certificate chain (PEM text); empty: none
    std::string clientKeyPem;    // its private key (PEM text); a secret
    bool http2Only = false;      // an answer over anything but HTTP/2 is a failure
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
};

struct HttpsAnswer {
    bool transferred = false;    // an HTTP answer came back
    bool timedOut = false;
    long status = 0;
    std::string body;
    std::string error;           // why nothing (usable) came back; never holds a secret
};

class HttpsSession {
public:
    HttpsSession() = default;
    ~HttpsSession();
    HttpsSession(const HttpsSession&) = delete;
    HttpsSession& operator=(const HttpsSession&) = delete;

    // Applies to the next request; drops the open connection.
    void Configure(HttpsOptions options);
    // POSTs body to url (https only) with the extra header lines. Header
    // lines are wiped from memory after the request (one may hold a bearer
    // token). The connection stays open for the next request.
    HttpsAnswer Post(const std::string& url, const std::vector<std::string>& headers, std::string_view body);
    // Closes the connection; the next request opens a new one.
    void Close();
    // How many connections this session has opened (for diagnostics).
    long Connections() const { return connections_; }

private:
    CURL* curl_ = nullptr;
    HttpsOptions options_;
    long connections_ = 0;
};

}  // namespace qp::push
