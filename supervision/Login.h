// Credentials of an appliance interface. A password is kept in the configuration file as
// AES-256-CBC under a key every copy of the program holds, with the entry's salt as IV,
// written as lowercase hex: obfuscation against a glance, not protection of the file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qv2::supervision::interface {

class Login {
public:
    // Reads "username", "password" and "salt" from the object's "config".
    explicit Login(const nlohmann::json& interfaceObject);
    virtual ~Login() = default;

    void fromJson(const nlohmann::json& interfaceObject);
    // Adds "username", "password" (stored form) and "salt" to config.
    void toJson(nlohmann::json& config) const;
    virtual bool valid() const { return !username.empty() && !password.empty(); }

    // Stored form of password under salt (hex of the cipher text); empty when the salt is
    // shorter than 16 characters or encryption failed.
    static std::string encryptPassword(const std::string& password, const std::string& salt);
    // The plain password of a stored form ("0x" prefix accepted); empty when it does not
    // decrypt (odd length, not hex, cut block, bad padding, salt under 16 characters).
    static std::string decryptPassword(const std::string& stored, const std::string& salt);

    std::string username;
    std::string password; // plain, in memory only
    std::string salt;
};

} // namespace qv2::supervision::interface
