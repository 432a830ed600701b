// A loopback HTTPS fake of the Android push service for the program's
// window tests (trusted through the test CA).
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/push/fake_tls_server.h"
#include "tests/push/test_pki.h"

namespace pushtest {

// The Android push service: keeps each request's header and body, answers
// with the configured body; while hold is set a request waits to be
// answered until the test releases it.
struct AndroidFake {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> requests;
    std::string answer = R"({"multicast_id":1,"success":1,"failure":0,"canonical_ids":0,"results":[{"message_id":"1"}]})";
    bool hold = false;
    int held = 0;
    std::unique_ptr<pushtest::FakeTlsServer> server;

    AndroidFake() {
        pushtest::FakeTlsConfig cfg;
        cfg.certFile = pushtest::TestPki::Get().serverCert;
        cfg.keyFile = pushtest::TestPki::Get().serverKey;
        server = std::make_unique<pushtest::FakeTlsServer>(cfg, [this](SSL* ssl, int) { Serve(ssl); });
    }
    void Serve(SSL* ssl) {
        std::string head, body;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!pushtest::ReadExact(ssl, &c, 1) || head.size() > 65536) return;
            head += c;
        }
        const auto pos = head.find("Content-Length: ");
        const size_t length = pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 16));
        body.resize(length);
        if (length && !pushtest::ReadExact(ssl, body.data(), int(length))) return;
        std::string reply;
        {
            std::unique_lock<std::mutex> lock(m);
            requests.emplace_back(head, body);
            ++held;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return !hold; });
            --held;
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
        }
        pushtest::WriteAll(ssl, reply.data(), int(reply.size()));
    }
    std::vector<QJsonObject> Messages() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<QJsonObject> out;
        for (const auto& r : requests) out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(r.second)).object());
        return out;
    }
    std::string Url() const { return "https://" + server->HostPort() + "/fcm/send"; }
};

// How many of the messages' texts contain part.
inline size_t CountMessages(AndroidFake& android, const std::string& part) {
    size_t n = 0;
    for (const auto& m : android.Messages())
        n += m.value("data").toObject().value("message").toString().toStdString().find(part) != std::string::npos;
    return n;
}

}  // namespace pushtest
