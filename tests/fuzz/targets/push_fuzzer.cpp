// Fuzz target of the push gateways' answers: every input is read both as a
// run of Apple feedback records and, behind one byte choosing the HTTP
// status, as the body of the Android service's answer (older and HTTP v1
// forms) and as a body handed to the Android client. Besides the
// sanitizers it checks that feedback records are taken only whole, with the
// time and token exactly as sent, that the answer's classification is one
// of the known results (anything but a 200 answer being an error for the
// older interface, a 200 answer never dropping a registration for v1), and
// that every v1 message made is a JSON object whose data values are texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "linklib/push/apns_client.h"
#include "linklib/push/fcm_client.h"
#include "linklib/push/fcm_v1.h"
#include "tests/fuzz/targets/check.h"

using namespace qp::push;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<ApnsFeedbackRecord> records;
    const FeedbackParse r = ParseFeedbackRecords(data, size, records);
    FUZZ_CHECK(records.size() * kApnsFeedbackRecordBytes <= size);
    FUZZ_CHECK((r == FeedbackParse::Ok) == (records.size() * kApnsFeedbackRecordBytes == size));
    for (size_t i = 0; i < records.size(); ++i) {
        const uint8_t* p = data + i * kApnsFeedbackRecordBytes;
        FUZZ_CHECK(records[i].time == (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]));
        FUZZ_CHECK(p[4] == 0 && p[5] == kApnsTokenBytes);
        FUZZ_CHECK(std::memcmp(records[i].token.data(), p + 6, kApnsTokenBytes) == 0);
    }

    if (size == 0) return 0;
    static const long kStatus[] = {200, 200, 200, 400, 401, 500, 503, 0};
    const long status = kStatus[data[0] % 8];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const int result = ClassifyFcmAnswer(status, body);
    FUZZ_CHECK(result == kFcmSent || result == kFcmError || result == kFcmNotRegistered ||
               result == kFcmMismatchSender);
    if (status != 200) FUZZ_CHECK(result == kFcmError);

    const int v1 = ClassifyFcmV1Answer(status, body);
    FUZZ_CHECK(v1 == kFcmSent || v1 == kFcmError || v1 == kFcmNotRegistered || v1 == kFcmMismatchSender);
    if (status == 200) FUZZ_CHECK(v1 == kFcmSent || v1 == kFcmError);
    else FUZZ_CHECK(v1 != kFcmSent);
    for (const std::string& m : FcmV1Messages(body)) {
        nlohmann::json message = ParseJson(m);
        FUZZ_CHECK(message.is_object() && message["message"]["token"].is_string());
        for (const auto& [key, value] : message["message"]["data"].items()) FUZZ_CHECK(value.is_string());
    }
    return 0;
}
