// Private keys of the push services and the signed bearer tokens made with
// them. Key files are read here only: never logged, never copied into an
// error text, and refused when anyone but their owner may read them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace qp::push {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Reads a file that holds a private key. False (error says why, never
// what the file holds) when it cannot be read, is not a regular file, is
// larger than 64 KiB, or its mode lets the group or others read or write it
// (it must be 0600 or 0400).
bool ReadKeyFile(const std::string& path, std::string& text, std::string& error);

// A private key from PEM text (PKCS#8 "BEGIN PRIVATE KEY" as the services
// hand them out, or the older EC and RSA forms). Null when it is none.
PKey ParsePrivateKey(std::string_view pem);

// RFC 4648 base64url without padding.
std::string Base64Url(std::string_view bytes);

enum class JwtAlgorithm { ES256, RS256 };

// "header.claims.signature": the two JSON objects base64url-encoded (the
// header gets "alg"), signed with key. Empty on a failure (a key of the
// wrong kind for the algorithm).
std::string SignJwt(nlohmann::json header, const nlohmann::json& claims, EVP_PKEY* key,
                    JwtAlgorithm algorithm);

// Whether the arrays and objects of a JSON text nest no deeper than limit.
// The JSON readers descend recursively, so a text nested a million deep
// would exhaust the stack; such a text is refused before it is read.
bool JsonNestingWithin(std::string_view text, int limit);

// Parses text as JSON after the nesting check; a discarded value (is_discarded())
// when it is not JSON or nests deeper than 64.
nlohmann::json ParseJson(std::string_view text);

}  // namespace qp::push
