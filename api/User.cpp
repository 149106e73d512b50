/*
 * Creates, loads, checks and exports accounts whose password is held as a salted hash. Both
 * constructors take an id first, then fill the credentials through setPassword or fromJson; both
 * checks end in matchesClientHash, which recomputes the hash with the stored salt. Failed hashing
 * yields an empty text, and an account with an empty password matches nothing.
 */
#include "api/User.h"

#include <atomic>

#include <openssl/crypto.h>

#include "foundation/Crypto.h"
#include "foundation/Memory.h"

namespace qv2::api {

namespace {

constexpr std::uint32_t saltLength = 32;
std::atomic<std::uint64_t> userCounter{0};

std::string storedHash(std::string clientHashText, const std::string& salt)
{
    if (!hashSha256(clientHashText, true, salt))
        return {};
    return clientHashText;
}

std::string stringMember(const nlohmann::json& entry, const char* key)
{
    // A missing key or a value of another type reads as empty, so get is not called on a
    // mismatched type.
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string clientHash(const std::string& plainPassword)
{
    std::string text = plainPassword;
    if (!hashSha256(text, true, ""))
        return {};
    return text;
}

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Sizes are equal here, so two empty texts match; callers must reject empty secrets
    // themselves.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

User::User(const std::string& name, const std::string& plainPassword, bool write)
    : username(name), writeAccess(write)
{
    assignId();
    setPassword(clientHash(plainPassword));
}

User::User(const nlohmann::json& entry)
{
    assignId();
    fromJson(entry);
}

User::~User()
{
    unchargeMemory(sizeof(*this));
}

void User::assignId()
{
    chargeMemory(sizeof(*this));
    // The atomic counter hands out distinct ids from 0, even when accounts are built on several
    // threads.
    id = userCounter++;
}

void User::fromJson(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return;
    username = stringMember(entry, "username");
    password = stringMember(entry, "password");
    salt = stringMember(entry, "salt");
    // An entry without a password stays unusable: salting the empty text would make an
    // account that takes an empty client hash.
    if (salt.empty() && !password.empty()) {
        randomString(salt, saltLength);
        password = salt.empty() ? std::string() : storedHash(password, salt);
    }
    if (username.empty() || password.empty() || salt.empty())
        return;
    // Only a JSON true grants writing: a missing member or the text "true" leaves it off.
    writeAccess = false;
    const auto it = entry.find("writeAccess");
    if (it != entry.end() && it->is_boolean())
        writeAccess = it->get<bool>();
}

void User::setPassword(const std::string& clientHashText)
{
    randomString(salt, saltLength);
    // Without a fresh salt the account stays unusable rather than weakly hashed.
    password = salt.empty() ? std::string() : storedHash(clientHashText, salt);
}

bool User::matchesClientHash(const std::string& clientHashText) const
{
    // Were hashing to fail now, two empty texts would compare equal, so an account without a
    // stored hash is refused before the comparison.
    if (password.empty())
        return false;
    return constantTimeEquals(storedHash(clientHashText, salt), password);
}

bool User::matchesPlainPassword(const std::string& plainPassword) const
{
    return matchesClientHash(clientHash(plainPassword));
}

nlohmann::json User::toJson(std::int64_t index, bool withId) const
{
    nlohmann::json j = nlohmann::json::object();
    if (withId)
        j["id"] = id;
    // Index 0 is written; a negative one leaves the member out.
    if (index >= 0)
        j["_index"] = index;
    j["username"] = username;
    j["password"] = password;
    j["salt"] = salt;
    j["writeAccess"] = writeAccess;
    return j;
}

} // namespace qv2::api
