// One libcurl easy handle kept for the life of a push client, so that its
// HTTPS connection (HTTP/2 where the service speaks it) stays open between
// requests and is reopened by libcurl when the service closed it. Used from
// one thread at a time (the client's callers serialise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace qp::push {

// Shared by the push clients' libcurl calls.
void CurlGlobalInit();
// An answer collected piece by piece; a write function that stops the
// transfer (returns 0) once it would pass 1 MiB, which no service answer is.
struct CurlAnswer {
    std::string text;
    bool tooLarge = false;
};
size_t CollectCurlAnswer(char* data, size_t size, size_t count, void* answer);
// Frees a header list after wiping its lines (one may hold a secret).
void FreeCurlHeaders(curl_slist* list);
bool HasControlCharacters(std::string_view text);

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
