// A throw-away certificate authority and the certificates the push tests
// need, made with OpenSSL at test time into a temporary folder.
#pragma once

#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace pushtest {

struct TestPki {
    std::string dir;
    std::string caCert;               // the trusted test CA
    std::string otherCaCert;          // a CA nobody trusts
    std::string serverCert, serverKey;            // 127.0.0.1 and localhost, by the CA
    std::string wrongHostCert, wrongHostKey;      // gateway.invalid only, by the CA
    std::string untrustedCert, untrustedKey;      // 127.0.0.1, by the other CA
    std::string clientPem;            // client chain and key in one file, by the CA
    std::string strangerPem;          // client chain and key, by the other CA
    std::string certOnlyPem;          // a client certificate without its key
    std::string mismatchedPem;        // a client certificate with someone else's key
    std::string appleTokenKey;        // P-256 token key as the service hands it out (.p8), mode 0600
    std::string appleTokenPublic;     // its public key (PEM)
    std::string accountKeyPem;        // the service account's RSA private key (PEM text)
    std::string accountPublic;        // its public key (PEM file)

    // Makes everything once per process; aborts the test on failure.
    static const TestPki& Get();
};

std::string ReadFile(const std::string& path);
// A public key from a PEM file (the caller frees it); aborts on failure.
EVP_PKEY* LoadPublicKey(const std::string& path);
// Writes a service account's JSON key file (mode 0600) of the test key.
void WriteServiceAccount(const std::string& path, const std::string& tokenUri, const std::string& projectId,
                         const std::string& clientEmail, const std::string& keyId);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace pushtest
