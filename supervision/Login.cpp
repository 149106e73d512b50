// Stored switch credentials.
#include "supervision/Login.h"

#include <vector>

#include "foundation/Crypto.h"
#include "supervision/JsonRead.h"

namespace qv2::supervision::interface {

namespace {

// The same for every installation: hides a password from a glance at the file, no more.
const std::string credentialKey = "qzv7K#mT&Rbw3N!XG$HJn~%Y*h5(d^E)";
// AES works on blocks of 16 bytes, and a CBC IV is one block long.
constexpr std::size_t ivLength = 16;

int credentialHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Not a hex digit; the caller tests for a negative value before it joins two digits.
    return -1;
}

} // namespace

Login::Login(const nlohmann::json& interfaceObject)
{
    fromJson(interfaceObject);
}

std::string Login::encryptPassword(const std::string& plain, const std::string& iv)
{
    if (iv.size() < ivLength)
        return {};
    // Padding can add up to one block, hence the extra room: a password of 20 characters becomes
    // 32 bytes, or 64 hex digits.
    std::vector<std::uint8_t> cipher(plain.size() + 16);
    const int n = aesEncrypt(cipher.data(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                             static_cast<int>(plain.size()), credentialKey, iv);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * static_cast<std::size_t>(n > 0 ? n : 0));
    // When encryption fails and n is not positive, the loop does not run and the result is empty.
    for (int i = 0; i < n; ++i) {
        hex.push_back(digits[cipher[i] >> 4]);
        hex.push_back(digits[cipher[i] & 0xF]);
    }
    return hex;
}

std::string Login::decryptPassword(const std::string& stored, const std::string& iv)
{
    // A salt shorter than an IV would have the cipher read past it: undecryptable.
    if (iv.size() < ivLength || stored.size() % 2 != 0)
        return {};
    // The prefix is two characters long, so the even-length test above holds with or without it.
    const std::size_t start = stored.rfind("0x", 0) == 0 ? 2 : 0;
    std::vector<std::uint8_t> cipher;
    cipher.reserve((stored.size() - start) / 2);
    for (std::size_t i = start; i + 1 < stored.size(); i += 2) {
        const int high = credentialHexDigit(stored[i]);
        const int low = credentialHexDigit(stored[i + 1]);
        if (high < 0 || low < 0)
            return {};
        cipher.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    // CBC cipher text is made of whole blocks, so any other length has been cut or altered.
    if (cipher.empty() || cipher.size() % 16 != 0)
        return {};
    std::vector<std::uint8_t> plain(cipher.size() + 16);
    const int n = aesDecrypt(plain.data(), cipher.data(), static_cast<int>(cipher.size()), credentialKey, iv);
    if (n <= 0)
        return {};
    std::string text(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(n));
    // The text ends at the first NUL; when there is none, find gives npos and substr keeps
    // everything.
    return text.substr(0, text.find('\0'));
}

void Login::fromJson(const nlohmann::json& interfaceObject)
{
    const nlohmann::json* config = findMember(interfaceObject, "config");
    // Without a "config" object the current credentials stay untouched. With one, a missing
    // username keeps its old value, but a missing password or salt ends up empty.
    if (!config || !config->is_object())
        return;
    readText(*config, "username", username);
    // readText leaves its target alone on failure, so a salt from an earlier read would otherwise
    // make a plain password look encrypted.
    salt.clear();
    readText(*config, "salt", salt);
    password.clear();
    std::string stored;
    if (!readText(*config, "password", stored))
        return;
    // A salt marks the password as stored in encrypted form. If it does not decrypt, the password
    // is empty and valid() gives false.
    if (!salt.empty()) {
        password = decryptPassword(stored, salt);
        return;
    }
    // A plain password: it is written back encrypted under a salt of its own.
    password = stored;
    randomString(salt, static_cast<std::uint32_t>(ivLength));
}

void Login::toJson(nlohmann::json& config) const
{
    config["username"] = username;
    // The stored password can be read back only with the same salt, so the two must be written
    // together.
    config["password"] = encryptPassword(password, salt);
    config["salt"] = salt;
}

} // namespace qv2::supervision::interface
