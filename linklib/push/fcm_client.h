// Android push client: one synchronous HTTPS POST of a JSON body to the
// Android push service's send endpoint, authorised by the server key.
//
// The link library's export maps as: zGCMPush(key, json) -> Push(key, json)
// on ProcessFcmClient(). The server key is a secret: it goes into the
// Authorization header line and nowhere else (no log, no error text).
#pragma once

#include <string>
#include <string_view>

namespace qp::push {

// Result codes of a push, as the program reacts to them.
enum FcmResult : int {
    kFcmSent = 0,            // the service took the message
    kFcmNoClient = 1,        // the HTTP client could not be created
    kFcmError = 2,           // refused by the service, or no answer came back (see FcmOutcome)
    kFcmNotRegistered = 3,   // drop this registration
    kFcmMismatchSender = 4,  // the phone application needs an update
};

constexpr const char* kFcmDefaultEndpoint = "https://fcm.googleapis.com/fcm/send";

struct FcmOptions {
    std::string endpoint = kFcmDefaultEndpoint;  // must be an https URL
    std::string caFile;                          // trusted roots; empty: the system's store
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
};

struct FcmOutcome {
    int result = kFcmSent;
    bool transferFailed = false;  // nothing usable came back (result kFcmError; the registration stays)
    long httpStatus = 0;
    std::string error;            // what went wrong; never holds the key
};

// Decides the result from a completed answer. Only a 200 answer whose body
// is a JSON object with the "failure" and "canonical_ids" counters can say
// that a registration is gone; anything else is kFcmError.
int ClassifyFcmAnswer(long httpStatus, std::string_view body);

class FcmClient {
public:
    void SetOptions(const FcmOptions& options) { options_ = options; }
    const FcmOptions& Options() const { return options_; }

    FcmOutcome Send(std::string_view serverKey, std::string_view json) const;
    int Push(std::string_view serverKey, std::string_view json) const { return Send(serverKey, json).result; }

private:
    FcmOptions options_;
};

// The library's one process-wide client.
FcmClient& ProcessFcmClient();

// Fetches url over HTTPS (peer and host verified) into path: written to a
// temporary file of mode 0600 beside it and renamed into place, so a failed
// fetch never leaves a partial file. Only a 200 answer counts.
bool FetchHttpsFile(const std::string& url, const std::string& path, const std::string& caFile,
                    long timeoutMs, std::string* error);

}  // namespace qp::push
