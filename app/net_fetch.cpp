/*
 * Makes blocking libcurl transfers, each on its own easy handle. The probe stops once connected;
 * the download streams through a write callback into a temporary file, which replaces the target
 * only after the size, content and flush checks. A Sink carries the descriptor, byte count and
 * failure flags from the callback to those checks.
 */
#include "app/net_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

void GlobalInit() {
    static std::once_flag once;
    // Callers that arrive together wait here until the one initialization has finished, so no
    // handle is made before it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    int fd = -1;
    size_t written = 0;
    size_t limit = 0;
    bool tooBig = false;
    bool writeFailed = false;
    std::string head;  // first bytes, for the content check
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
    Sink* s = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Tested before writing, so the file never passes the limit. With a limit of 1048576 and
    // 1048000 bytes written, a block of 1000 is refused whole.
    if (s->written + n > s->limit) {
        s->tooBig = true;
        // Returning fewer bytes than were offered makes curl abort the transfer.
        return 0;
    }
    size_t off = 0;
    // write may take only part of a block, so the rest is offered again.
    while (off < n) {
        ssize_t w = ::write(s->fd, data + off, n - off);
        if (w <= 0) {
            s->writeFailed = true;
            return 0;
        }
        off += static_cast<size_t>(w);
    }
    // With 65000 bytes held, at most 536 more are kept; a PEM marker beyond the first 64 KiB is
    // not found.
    if (s->head.size() < 64 * 1024) s->head.append(data, std::min(n, 64 * 1024 - s->head.size()));
    s->written += n;
    return n;
}

}  // namespace

bool ProbeAddress(const std::string& address, long timeoutMs) {
    if (address.empty()) return false;
    GlobalInit();
    CURL* c = curl_easy_init();
    if (!c) return false;
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    // No request is sent, so the server's HTTP status plays no part in the result.
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps curl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return rc == CURLE_OK;
}

bool FetchCertificate(const std::string& url, const std::string& target, std::string& error,
                      const std::string& caFile, size_t maxBytes) {
    if (url.rfind("https://", 0) != 0) {
        error = "the certificate address is not an https address";
        return false;
    }
    GlobalInit();
    // mkstemp replaces the six X in place, and the shared directory lets rename work within one
    // file system.
    std::string tmp = target + ".download-XXXXXX";
    Sink sink;
    sink.limit = maxBytes;
    sink.fd = ::mkstemp(tmp.data());
    if (sink.fd < 0) {
        error = std::string("cannot create the temporary file: ") + std::strerror(errno);
        return false;
    }
    ::fchmod(sink.fd, 0600);

    CURL* c = curl_easy_init();
    // This value stands if no handle could be made, so that case takes the common failure path and
    // the temporary file is removed.
    CURLcode rc = CURLE_FAILED_INIT;
    long status = 0;
    if (c) {
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
        // Turns a status of 400 or above into an error, so an error page is not taken as the file.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToFile);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(c);
    }
    bool ok = rc == CURLE_OK && !sink.tooBig && !sink.writeFailed;
    if (!ok) {
        // Curl reports a refused block only as a write error, so the size flag is asked first.
        error = sink.tooBig ? "the answer is larger than a certificate file can be"
                            : std::string("download failed: ") + curl_easy_strerror(rc);
    } else if (sink.written == 0 || sink.head.find("-----BEGIN ") == std::string::npos) {
        ok = false;
        error = "the answer holds no PEM block";
    }
    // Flushed before the rename, so the target name does not come to stand for data still
    // unwritten after a crash.
    if (ok && ::fsync(sink.fd) != 0) {
        ok = false;
        error = "the temporary file cannot be written";
    }
    ::close(sink.fd);
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        error = std::string("cannot move the certificate into place: ") + std::strerror(errno);
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    ::chmod(target.c_str(), 0600);
    return true;
}
