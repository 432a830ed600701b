/*
 * Sends one push as a blocking HTTPS POST, and downloads a file over HTTPS into place. Send builds
 * the header lines, runs the transfer and hands a completed answer to ClassifyFcmAnswer, which
 * alone can say that a registration is gone. FetchHttpsFile streams the body through WriteToFile
 * into a temporary file and renames it once nothing has failed. Both calls create and free their
 * own curl handle and take their TLS rules from ApplyTls, so no transfer state outlives a call.
 */
#include "linklib/push/fcm_client.h"
#include "linklib/push/https_session.h"
#include "linklib/push/push_keys.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>

namespace qp::push {

namespace {

// 4u << 20 is 4194304 bytes. The error text in FetchHttpsFile spells out the same limit as 4 MiB,
// so change the two together.
constexpr size_t kMaxFetched = 4u << 20;   // certificate files are a few kilobytes
constexpr int kMaxJsonDepth = 64;          // the service's answers nest three deep

// Reads the value as text, which is how property_tree keeps JSON numbers, and accepts one to nine
// digits only. "12" gives 12, while "-1", "1.5", an empty or a missing value give nullopt. Nine
// digits reach at most 999999999, which fits a 32-bit long, so strtol cannot overflow.
std::optional<long> Counter(const boost::property_tree::ptree& tree, const char* name) {
    auto v = tree.get_optional<std::string>(name);
    if (!v || v->empty() || v->size() > 9) return std::nullopt;
    for (char c : *v)
        if (c < '0' || c > '9') return std::nullopt;
    return std::strtol(v->c_str(), nullptr, 10);
}

void ApplyTls(CURL* curl, const std::string& caFile) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes the certificate match the host name; the peer check above covers only the
    // chain of trust.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed: its 3xx status comes back as the answer, and both callers treat
    // anything but 200 as a failure.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace

int ClassifyFcmAnswer(long httpStatus, std::string_view body) {
    if (httpStatus != 200) return kFcmError;
    // read_json would also take an array or a bare value at the top, so the first character after
    // white space must open an object.
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') return kFcmError;
    // Has to run before read_json, whose recursion grows with the nesting of the body and could
    // exhaust the stack.
    if (!JsonNestingWithin(body, kMaxJsonDepth)) return kFcmError;
    boost::property_tree::ptree tree;
    try {
        std::istringstream in{std::string(body)};
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
        return kFcmError;
    }
    auto failure = Counter(tree, "failure");
    auto canonical = Counter(tree, "canonical_ids");
    if (!failure || !canonical) return kFcmError;
    // NotRegistered wins over MismatchSenderId wherever it stands, so a mismatch is only
    // remembered until the whole list has been read. Results of MismatchSenderId followed by
    // NotRegistered therefore give kFcmNotRegistered.
    if (*failure > 0) {
        bool mismatch = false;
        if (auto results = tree.get_child_optional("results")) {
            for (const auto& item : *results) {
                std::string error = item.second.get<std::string>("error", "");
                if (error == "NotRegistered") return kFcmNotRegistered;
                if (error == "MismatchSenderId") mismatch = true;
            }
        }
        return mismatch ? kFcmMismatchSender : kFcmError;
    }
    // With no failures, a nonzero canonical_ids still reports the registration as one to drop:
    // failure 0 and canonical_ids 1 give kFcmNotRegistered.
    return *canonical == 0 ? kFcmSent : kFcmNotRegistered;
}

FcmOutcome FcmClient::Send(std::string_view serverKey, std::string_view json) const {
    FcmOutcome out;
    // A line break inside the key would end the Authorization line and start another header.
    if (HasControlCharacters(serverKey)) {
        out.result = kFcmError;
        out.error = "the server key holds control characters";
        std::fprintf(stderr, "fcm: %s\n", out.error.c_str());
        return out;
    }
    CurlGlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.result = kFcmNoClient;
        out.error = "cannot create the HTTP client";
        return out;
    }
    std::string auth = "Authorization:key=";
    auth.append(serverKey);
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    // curl_slist_append has copied the line, so this copy of the key can be wiped at once.
    OPENSSL_cleanse(auth.data(), auth.size());
    curl_slist* more = headers ? curl_slist_append(headers, "Content-Type:application/json") : nullptr;
    more = more ? curl_slist_append(more, "Expect:") : nullptr;  // no 100-continue round
    // A failed append returns null and leaves the list as it was, so headers still points to the
    // head and frees whatever was built.
    if (!more) {
        FreeCurlHeaders(headers);
        curl_easy_cleanup(curl);
        out.result = kFcmNoClient;
        out.error = "cannot build the request headers";
        return out;
    }

    CurlAnswer answer;
    char curlError[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, options_.endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so json must stay alive until the transfer ends.
    // The explicit size below lets the view lack a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectCurlAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options_.totalTimeoutMs);
    ApplyTls(curl, options_.caFile);

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.httpStatus);
    // Tested before rc, so that an oversized answer is reported as such and leaves transferFailed
    // false, even when the transfer itself ended with an error.
    if (answer.tooLarge) {
        out.result = kFcmError;
        out.error = "the answer is larger than 1 MiB";
        std::fprintf(stderr, "fcm: %s\n", out.error.c_str());
    } else if (rc != CURLE_OK) {
        // Nothing came back to judge by: the message was not delivered (an
        // error, so the caller can say so), but nothing speaks against the
        // registration either, which is kept.
        out.result = kFcmError;
        out.transferFailed = true;
        out.error = curlError[0] ? curlError : curl_easy_strerror(rc);
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", out.error.c_str());
    } else {
        out.result = ClassifyFcmAnswer(out.httpStatus, answer.text);
        if (out.result == kFcmError) {
            out.error = "the service answered HTTP " + std::to_string(out.httpStatus);
            if (out.httpStatus == 200) out.error += " with a refusal or an answer that is not its JSON";
            std::fprintf(stderr, "fcm: %s\n", out.error.c_str());
        }
    }
    FreeCurlHeaders(headers);
    curl_easy_cleanup(curl);
    return out;
}

FcmClient& ProcessFcmClient() {
    static FcmClient client;
    return client;
}

namespace {

// Carries the state between FetchHttpsFile, which opens and closes fd, and WriteToFile, which only
// writes to it.
struct FileSink {
    int fd = -1;
    size_t written = 0;
    bool failed = false;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    size_t n = size * count;
    // Checked before writing, so the file never grows past the limit; exactly 4194304 bytes still
    // pass. Returning fewer bytes than were offered makes curl abort the transfer.
    if (sink->written + n > kMaxFetched) {
        sink->failed = true;
        return 0;
    }
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped.
    while (done < n) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w <= 0) {
            sink->failed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    sink->written += n;
    return n;
}

}  // namespace

bool FetchHttpsFile(const std::string& url, const std::string& path, const std::string& caFile,
                    long timeoutMs, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    CurlGlobalInit();
    // Lies in the same directory as path, because rename replaces a file in one step only within a
    // file system. mkstemp fills in the X characters in place, so temp then holds the real name.
    std::string temp = path + ".XXXXXX";
    FileSink sink;
    sink.fd = mkstemp(temp.data());  // mode 0600
    if (sink.fd < 0) return fail("cannot create a file beside " + path + ": " + std::strerror(errno));
    fchmod(sink.fd, S_IRUSR | S_IWUSR);

    CURL* curl = curl_easy_init();
    if (!curl) {
        close(sink.fd);
        unlink(temp.c_str());
        return fail("cannot create the HTTP client");
    }
    char curlError[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    ApplyTls(curl, caFile);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    std::string why;
    // The order picks the most telling cause: after a failed write curl reports only a general
    // write error. The body of a 404 also lands in the temporary file, and the status check
    // discards it. fsync comes last, so the data is on disk before the rename.
    if (sink.failed) why = "cannot write the fetched file (or it is larger than 4 MiB)";
    else if (rc != CURLE_OK) why = std::string("fetch failed: ") + (curlError[0] ? curlError : curl_easy_strerror(rc));
    else if (status != 200) why = "fetch answered HTTP " + std::to_string(status);
    else if (fsync(sink.fd) != 0) why = std::string("cannot write the fetched file: ") + std::strerror(errno);
    // close runs whatever happened before, so the descriptor is always released, but its error
    // counts only when there is no earlier one.
    if (close(sink.fd) != 0 && why.empty()) why = std::string("cannot write the fetched file: ") + std::strerror(errno);
    if (why.empty() && std::rename(temp.c_str(), path.c_str()) != 0)
        why = "cannot put the fetched file in place: " + std::string(std::strerror(errno));
    if (!why.empty()) {
        unlink(temp.c_str());
        return fail(why);
    }
    return true;
}

}  // namespace qp::push
