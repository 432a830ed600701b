/*
 * Sends POST requests through a libcurl easy handle that outlives each call, which lets libcurl
 * reuse the connection. Post checks the address and headers, creates the handle on first use, sets
 * its options, runs the transfer while CollectCurlAnswer gathers the body, and sorts the outcome
 * into an HttpsAnswer. A failed transfer ends in Close, so the next Post begins with a new handle.
 * The handle, options and connection count have no lock, so calls on one session must not overlap.
 */
#include "linklib/push/https_session.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

namespace qp::push {

namespace {

constexpr size_t kMaxAnswer = 1 << 20;

}  // namespace

void CurlGlobalInit() {
    // call_once makes threads that arrive together wait until the first has finished the global
    // set-up, which must precede any easy handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this once per received piece. Returning less than n makes curl_easy_perform fail
// with a plain write error, so tooLarge records the real reason for Post.
size_t CollectCurlAnswer(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<CurlAnswer*>(user);
    const size_t n = size * count;
    if (c->text.size() + n > kMaxAnswer) {
        c->tooLarge = true;
        return 0;  // stops the transfer
    }
    c->text.append(data, n);
    return n;
}

void FreeCurlHeaders(curl_slist* list) {
    // curl_slist_append copied each line, so wiping here clears the list's copies only, not the
    // caller's strings.
    for (curl_slist* p = list; p; p = p->next)
        if (p->data) OPENSSL_cleanse(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
}

bool HasControlCharacters(std::string_view s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

HttpsSession::~HttpsSession() {
    Close();
    OPENSSL_cleanse(options_.clientKeyPem.data(), options_.clientKeyPem.size());
}

void HttpsSession::Configure(HttpsOptions options) {
    Close();
    // Wipe before the assignment below, which may release the old key's buffer with its contents
    // intact.
    OPENSSL_cleanse(options_.clientKeyPem.data(), options_.clientKeyPem.size());
    options_ = std::move(options);
}

void HttpsSession::Close() {
    if (curl_) curl_easy_cleanup(curl_);
    curl_ = nullptr;
}

HttpsAnswer HttpsSession::Post(const std::string& url, const std::vector<std::string>& headers,
                               std::string_view body) {
    HttpsAnswer out;
    if (url.rfind("https://", 0) != 0) {
        out.error = "the address is not an https address";
        return out;
    }
    for (const auto& h : headers)
        if (HasControlCharacters(h)) {
            out.error = "a request header holds control characters";
            return out;
        }
    CurlGlobalInit();
    if (!curl_) {
        curl_ = curl_easy_init();
        if (!curl_) {
            out.error = "cannot create the HTTP client";
            return out;
        }
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) {
        curl_slist* more = curl_slist_append(list, h.c_str());
        if (!more) {
            FreeCurlHeaders(list);
            out.error = "cannot build the request headers";
            return out;
        }
        list = more;
    }
    if (curl_slist* more = curl_slist_append(list, "Expect:")) list = more;  // no 100-continue round

    CurlAnswer answer;
    char curlError[CURL_ERROR_SIZE] = {0};
    CURL* c = curl_;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A 3xx answer goes back to the caller as its status; the headers are not sent on to another
    // address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    // Asks for HTTP/2 during the TLS handshake but accepts HTTP/1.1, hence the version check after
    // the transfer for http2Only.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
    if (!options_.clientCertPem.empty()) {
        curl_blob cert{options_.clientCertPem.data(), options_.clientCertPem.size(), CURL_BLOB_COPY};
        curl_blob key{options_.clientKeyPem.data(), options_.clientKeyPem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
        curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must stay alive until the transfer ends.
    // The size is given because a string_view need not end in a zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectCurlAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.totalTimeoutMs);

    const CURLcode rc = curl_easy_perform(c);
    long version = 0, opened = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    // Zero when an open connection was reused, so connections_ grows only by new ones.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
    connections_ += opened;
    // The handle lives on, but the list, the error buffer and perhaps the body do not: detach them
    // before they go.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    FreeCurlHeaders(list);

    // Tested first because stopping the transfer also sets rc to an error.
    if (answer.tooLarge) {
        out.error = "the answer is larger than 1 MiB";
        Close();
    } else if (rc != CURLE_OK) {
        out.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        out.error = curlError[0] ? curlError : curl_easy_strerror(rc);
        Close();  // whatever the connection's state, the next request starts afresh
    } else if (options_.http2Only && version != CURL_HTTP_VERSION_2_0) {
        out.error = "the service did not answer over HTTP/2";
        Close();
    } else {
        // Set for any HTTP status, a 404 or 500 included; callers must look at status themselves.
        out.transferred = true;
        out.body = std::move(answer.text);
    }
    return out;
}

}  // namespace qp::push
