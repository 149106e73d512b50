// Sends each event as one SNMP notification (v1 trap, v2c or v3 TRAP2) with net-snmp. Each
// call opens its own session. The library is set up once per process without reading or
// writing any configuration or persistent file and with its own logging off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "event/Notifier.h"

namespace qv2::event::notifier {

// What a notifier's configuration that leaves them out is sent with.
inline constexpr std::uint16_t defaultTrapPort = 162;
inline constexpr const char* defaultCommunity = "dalmen";

class SNMP : public Notifier {
public:
    enum Version : std::int32_t { v1 = 0, v2c = 1, invalidVersion = 2, v3 = 3 };
    enum Level : std::int32_t { invalidLevel = 0, noAuthNoPriv = 1, authNoPriv = 2, authPriv = 3 };
    enum Priv : std::int32_t { privNone = 1, des = 2, aes128 = 4, aes192 = 20, aes256 = 21 };

    explicit SNMP(const nlohmann::json& element);
    ~SNMP() override;

    void setDefaults();
    // Defaults first, then the "config" keys that have the right type.
    void configure(const nlohmann::json& element) override;
    // Everything a trap of this version and security level needs is set.
    bool ready() const;
    bool notify(const EventSnapshot& event) override;
    std::string describe() const override { return receiverText("SNMP", receiver, receiverPort); }
    bool takes(const EventSnapshot&) const override { return ready(); }

    std::int32_t version = v1;
    std::string receiver;         // host or address text
    bool receiverValid = false;
    std::uint16_t receiverPort = defaultTrapPort;
    std::string community = defaultCommunity;
    std::string engineID;         // bytes
    std::string securityName;
    std::int32_t securityLevel = authPriv;
    std::int32_t authProtocol = 7;
    std::string authPassword;
    std::int32_t privProtocol = aes256;
    std::string privPassword;
};

// "SNMPv1", "SNMPv2c", "SNMPv3"; "invalid" otherwise.
const char* snmpVersionName(std::int32_t version);
// The same tables read back, ignoring case: invalidVersion, invalidLevel and privNone
// for any other text.
std::int32_t snmpVersionFromName(std::string_view text);
std::int32_t snmpSecurityLevelFromName(std::string_view text);
// "DES", "AES128", "AES192", "AES256"; "invalid" otherwise.
const char* snmpPrivProtocolName(std::int32_t protocol);
std::int32_t snmpPrivProtocolFromName(std::string_view text);

} // namespace qv2::event::notifier
