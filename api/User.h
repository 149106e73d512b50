// One account of the REST API and the web UI, and the password hash scheme it shares with
// the log-in, HTTP Basic and the password change. Three forms of one password occur: the
// plain password, the client hash (Base64 SHA-256 of the plain password, what the web UI
// sends) and the stored hash (Base64 SHA-256 of the salt followed by the client hash).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv2::api {

// The client hash of a plain password; empty when hashing fails.
std::string clientHash(const std::string& plainPassword);
// Equality of two texts in a time that depends only on their lengths (CRYPTO_memcmp),
// for secrets.
bool constantTimeEquals(const std::string& a, const std::string& b);

class User {
public:
    // An account with a plain password (the default account).
    User(const std::string& username, const std::string& plainPassword, bool writeAccess);
    // An entry of the "users" section; unusable when username, password or salt stays empty.
    explicit User(const nlohmann::json& entry);
    ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // Reads an entry; a "password" without "salt" is taken as a client hash and salted.
    void fromJson(const nlohmann::json& entry);
    // New salt, and the stored hash of the given client hash with it.
    void setPassword(const std::string& clientHashText);
    // True when the client hash gives this user's stored hash (constant-time comparison).
    bool matchesClientHash(const std::string& clientHashText) const;
    // True when the plain password matches (HTTP Basic).
    bool matchesPlainPassword(const std::string& plainPassword) const;
    // {"id"?, "_index"?, "username", "password", "salt", "writeAccess"}.
    nlohmann::json toJson(std::int64_t index, bool withId) const;

    std::uint64_t id = 0;
    std::string username;
    std::string password;  // the stored hash
    std::string salt;
    bool writeAccess = false;

private:
    void assignId();
};

} // namespace qv2::api
