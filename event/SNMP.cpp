/*
 * Sends one event as an SNMP v1, v2c or v3 trap with the net-snmp library. configure() turns the
 * "config" texts into numbers and strings through small lookup tables, and ready() decides whether
 * they suffice for the chosen version. notify() then opens a session, builds the trap, sends it
 * and closes the session again, so no session outlives a call. The library's state is
 * process-wide, so notify() holds one mutex from the first library call to the last, and the
 * library is set up under it by the first trap.
 */
#include "event/SNMP.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/ConfigVocabulary.h"
#include "event/SMTP.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"

namespace qv2::event::notifier {

namespace {

// The library keeps its users and engine times process-wide: one trap at a time.
std::mutex snmpMutex;

struct Name {
    const char* text;
    std::int32_t value;
};
// These tables serve both directions: name to number while the configuration is read, number to
// name for texts.
constexpr Name versionNames[] = {{"SNMPv1", SNMP::v1}, {"SNMPv2c", SNMP::v2c}, {"SNMPv3", SNMP::v3}};
constexpr Name levelNames[] = {
    {"noAuthNoPriv", SNMP::noAuthNoPriv}, {"authNoPriv", SNMP::authNoPriv}, {"authPriv", SNMP::authPriv}};
constexpr Name privNames[] = {{"DES", SNMP::des}, {"AES128", SNMP::aes128}, {"AES192", SNMP::aes192},
                              {"AES256", SNMP::aes256}};

// Takes the table by reference so that its row count is known. Letter case is ignored, and a name
// that is not in the table gives the caller's fallback.
template <std::size_t N>
std::int32_t lookUp(const Name (&table)[N], const std::string& text, std::int32_t otherwise)
{
    for (const Name& row : table)
        if (strcasecmp(row.text, text.c_str()) == 0)
            return row.value;
    return otherwise;
}

// The id points to an array owned by the library, and the length counts its sub-ids, not bytes.
struct Protocol {
    std::int32_t value;
    const oid* id;
    std::size_t length;
};
// The numbers are those hashAlgorithmFromName() has to yield for "authProtocol". A number without
// a row makes ready() refuse the settings.
const Protocol authProtocols[] = {
    {2, usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)},
    {3, usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)},
    {4, usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)},
    {5, usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)},
    {6, usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)},
    {7, usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)},
};
const Protocol privProtocols[] = {
    {SNMP::des, usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)},
    {SNMP::aes128, usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)},
    {SNMP::aes192, usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)},
    {SNMP::aes256, usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)},
};

// Null means that the protocol is not supported. ready() tests for that, which is why notify() can
// use the result unchecked.
template <std::size_t N>
const Protocol* protocolOf(const Protocol (&table)[N], std::int32_t value)
{
    for (const Protocol& row : table)
        if (row.value == value)
            return &row;
    return nullptr;
}

const oid sysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid snmpTrapOID[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
// The last sub-id doubles as the specific-trap number of a v1 trap, and the rest must stay equal
// to v1Enterprise; change the two together.
const oid notificationId[] = {1, 3, 6, 1, 4, 1, 32473, 100, 2, 1, 1};
// A v1 trap carries the notification as enterprise (its id without the last sub-id) and
// specific-trap (the last sub-id).
const oid v1Enterprise[] = {1, 3, 6, 1, 4, 1, 32473, 100, 2, 1};

// Set up once: no configuration or persistent files read or written (a private, empty
// persistent directory in place of the system one) and the library's own log off.
void initOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        char directory[] = "/tmp/quorvane-snmp-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array. If it fails, the library keeps its own directory setting and the removal
        // below is skipped.
        const bool made = mkdtemp(directory) != nullptr;
        if (made)
            set_persistent_directory(directory);
        // These switches have to be set before init_snmp, which is where the library would read
        // its files.
        for (const int key : {NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE,
                              NETSNMP_DS_LIB_DONT_READ_CONFIGS, NETSNMP_DS_LIB_DISABLE_CONFIG_LOAD})
            netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, key, 1);
        // The MIB files are not needed for numeric OIDs: an empty search path skips them.
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "/dev/null");
        // With no handler at all the library would fall back to standard error.
        snmp_disable_log();
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
        init_snmp("quorvane-service");
        // Nothing is kept there (the library leaves only empty folders): gone again.
        if (made) {
            // With an error_code the removal does not throw; a directory that cannot be removed is
            // left behind without notice.
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    });
}

// The library allocates the message and the caller has to free it; free accepts the null that is
// left when there is none. The session must still be open.
std::string sessionError(void* session)
{
    int libError = 0, sysError = 0;
    char* text = nullptr;
    snmp_sess_error(session, &libError, &sysError, &text);
    std::string result = text ? text : "unknown error";
    std::free(text);
    return result;
}

// Adds one number under the common object prefix: last = 2 gives the object id ending in 100.1.2.
// The library copies the value, so a local is enough.
void addInteger(netsnmp_pdu* pdu, std::uint32_t last, u_char type, long value)
{
    const oid name[] = {1, 3, 6, 1, 4, 1, 32473, 100, 1, last};
    snmp_pdu_add_variable(pdu, name, OID_LENGTH(name), type, &value, sizeof value);
}

void addText(netsnmp_pdu* pdu, std::uint32_t last, const std::string& text)
{
    const oid name[] = {1, 3, 6, 1, 4, 1, 32473, 100, 1, last};
    // The length is passed along, so the text may be empty or contain zero bytes.
    snmp_pdu_add_variable(pdu, name, OID_LENGTH(name), ASN_OCTET_STR, text.data(), text.size());
}

} // namespace

const char* snmpVersionName(std::int32_t version)
{
    for (const Name& row : versionNames)
        if (row.value == version)
            return row.text;
    return "invalid";
}

std::int32_t snmpVersionFromName(std::string_view text)
{
    // The copy supplies the terminating zero that strcasecmp needs and a string_view may lack.
    return lookUp(versionNames, std::string(text), SNMP::invalidVersion);
}

std::int32_t snmpSecurityLevelFromName(std::string_view text)
{
    return lookUp(levelNames, std::string(text), SNMP::invalidLevel);
}

const char* snmpPrivProtocolName(std::int32_t protocol)
{
    for (const Name& row : privNames)
        if (row.value == protocol)
            return row.text;
    return "invalid";
}

std::int32_t snmpPrivProtocolFromName(std::string_view text)
{
    return lookUp(privNames, std::string(text), SNMP::privNone);
}

SNMP::SNMP(const nlohmann::json& element) : Notifier(Notifier::snmp, element)
{
    configure(element);
    chargeMemory(sizeof(SNMP));
}

SNMP::~SNMP()
{
    unchargeMemory(sizeof(SNMP));
}

// Protocol 7 is the last row of authProtocols. The v3 defaults ask for the highest level, but name
// and passwords start empty, so v3 is not ready until the configuration supplies them.
void SNMP::setDefaults()
{
    version = v1;
    receiver.clear();
    receiverValid = false;
    receiverPort = defaultTrapPort;
    community = defaultCommunity;
    engineID.clear();
    securityName.clear();
    securityLevel = authPriv;
    authProtocol = 7;
    authPassword.clear();
    privProtocol = aes256;
    privPassword.clear();
}

// The order matters: the version decides which keys are read at all, and the security level
// decides about the passwords. Keys that do not apply are ignored and keep their defaults.
void SNMP::configure(const nlohmann::json& element)
{
    setDefaults();
    const auto config = element.is_object() ? element.find("config") : element.end();
    if (!element.is_object() || config == element.end() || !config->is_object())
        return;
    // Returns true when the key holds a string; otherwise the target keeps its value, so a missing
    // key leaves the default.
    const auto text = [&](const char* key, std::string& out) {
        const auto it = config->find(key);
        if (it == config->end() || !it->is_string())
            return false;
        out = it->get<std::string>();
        return true;
    };
    std::string value;
    // An unknown version name gives invalidVersion rather than the default, and ready() then
    // refuses to send.
    if (text("version", value))
        version = lookUp(versionNames, value, invalidVersion);
    // The check is done once here, so ready() can answer from a flag without parsing the text
    // again.
    if (text("receiver", receiver))
        receiverValid = isHostOrAddress(receiver);
    if (const auto it = config->find("port"); it != config->end() && it->is_number_unsigned() &&
                                              it->get<std::uint64_t>() <= 0xFFFF)
        receiverPort = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    if (version == v1 || version == v2c)
        text("community", community);
    if (version != v3)
        return;
    if (text("engineID", value)) {
        engineID = value;
        if (value.starts_with("0x")) {
            engineID.clear();
            // Two hex digits make one byte: "0x8000" gives the bytes 80 and 00. A single digit at
            // the end is dropped, so "0x800" gives just 80, and the first pair that is not hex
            // ends the reading. Without the "0x" prefix the text itself is the engine ID.
            for (std::size_t i = 2; i + 1 < value.size(); i += 2) {
                const std::string pair = value.substr(i, 2);
                if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    break;
                engineID += static_cast<char>(std::stoi(pair, nullptr, 16));
            }
        }
    }
    text("securityName", securityName);
    if (text("securityLevel", value))
        securityLevel = lookUp(levelNames, value, invalidLevel);
    if (securityLevel > noAuthNoPriv) {
        if (text("authProtocol", value))
            authProtocol = hashAlgorithmFromName(value);
        text("authPassword", authPassword);
    }
    if (securityLevel == authPriv) {
        if (text("privProtocol", value))
            privProtocol = lookUp(privNames, value, privNone);
        text("privPassword", privPassword);
    }
}

// Tells whether the settings are complete enough to try a trap. v1 and v2c need a community, v3 a
// security name plus whatever its level demands; an invalid version or level gives false.
bool SNMP::ready() const
{
    if (!receiverValid)
        return false;
    if (version == v1 || version == v2c)
        return !community.empty();
    if (version != v3 || securityName.empty())
        return false;
    const bool auth = protocolOf(authProtocols, authProtocol) && !authPassword.empty();
    switch (securityLevel) {
    case noAuthNoPriv:
        return true;
    case authNoPriv:
        return auth;
    case authPriv:
        // Privacy builds on authentication, so authPriv needs both protocols and both passwords.
        return auth && protocolOf(privProtocols, privProtocol) && !privPassword.empty();
    default:
        return false;
    }
}

// True means that the trap was handed to the network. Traps go out by UDP without an
// acknowledgement, so a receiver that is down can go unnoticed.
bool SNMP::notify(const EventSnapshot& event)
{
    if (!ready())
        return false;
    // Held until the function returns, so SNMP notifiers send one after another even though each
    // has its own thread.
    std::lock_guard library(snmpMutex);
    initOnce();
    AddressRecord record;
    // The prefix selects the transport, and brackets keep the port apart from an IPv6 address: ::1
    // with port 162 becomes udp6:[::1]:162.
    const std::string peer = (parseIPv6Address(receiver, record) ? "udp6:[" + receiver + "]" : "udp:" + receiver) +
                             ":" + std::to_string(receiverPort);
    const std::string printable = receiver + ":" + std::to_string(receiverPort);

    netsnmp_session settings;
    snmp_sess_init(&settings);
    // The session structure takes non-const pointers, so it gets local copies that stay alive
    // until the function returns, not the notifier's own strings.
    std::string peerName = peer;
    settings.peername = peerName.data();
    // A trap gets no answer, so there is nothing to wait for or repeat.
    settings.retries = 0;
    std::string contextName = "quorvane-service";
    std::string user = securityName;
    std::string communityText = community;
    std::string engine = engineID;
    auto* engineBytes = reinterpret_cast<u_char*>(engine.data());
    if (version == v3) {
        settings.version = SNMP_VERSION_3;
        settings.securityModel = SNMP_SEC_MODEL_USM;
        settings.securityName = user.data();
        settings.securityNameLen = user.size();
        // The number goes to the library unchanged, so the values of the enumeration have to match
        // the library's security levels.
        settings.securityLevel = securityLevel;
        // For a trap the sender is the authoritative engine, so this is the sender's own engine
        // ID, and boots and time are stated here instead of being asked from the receiver.
        settings.securityEngineID = engineBytes;
        settings.securityEngineIDLen = engine.size();
        settings.contextEngineID = engineBytes;
        settings.contextEngineIDLen = engine.size();
        settings.contextName = contextName.data();
        settings.contextNameLen = contextName.size();
        settings.engineBoots = 1;
        settings.engineTime = 0;
        bool keys = true;
        if (securityLevel >= authNoPriv) {
            const Protocol* auth = protocolOf(authProtocols, authProtocol);
            settings.securityAuthProto = const_cast<oid*>(auth->id);
            settings.securityAuthProtoLen = auth->length;
            // On entry this is the room in the key buffer; generate_Ku replaces it with the length
            // of the key.
            settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
            // Hashes the password into the user key. The library refuses passwords shorter than 8
            // characters, which ends in the error below.
            keys = generate_Ku(auth->id, auth->length, reinterpret_cast<const u_char*>(authPassword.data()),
                               authPassword.size(), settings.securityAuthKey,
                               &settings.securityAuthKeyLen) == SNMPERR_SUCCESS;
        }
        if (keys && securityLevel == authPriv) {
            const Protocol* priv = protocolOf(privProtocols, privProtocol);
            settings.securityPrivProto = const_cast<oid*>(priv->id);
            settings.securityPrivProtoLen = priv->length;
            settings.securityPrivKeyLen = USM_PRIV_KU_LEN;
            // The privacy key is derived with the authentication hash too, so the block above has
            // to run first.
            keys = generate_Ku(settings.securityAuthProto, settings.securityAuthProtoLen,
                               reinterpret_cast<const u_char*>(privPassword.data()), privPassword.size(),
                               settings.securityPrivKey, &settings.securityPrivKeyLen) == SNMPERR_SUCCESS;
        }
        if (!keys) {
            qlog().error("SNMP session (%s) could not be created: %s", printable.c_str(), "key generation failed");
            return false;
        }
        // Both the engine time and the cached user are looked up by engine ID, so an empty one has
        // nothing to register or drop.
        if (!engine.empty()) {
            set_enginetime(engineBytes, static_cast<u_int>(engine.size()), 1, 0, TRUE);
            // A user cached from an earlier trap would keep its old keys.
            if (usmUser* cached = usm_get_user(engineBytes, engine.size(), user.c_str())) {
                // Removing only unlinks the user from the library's list; freeing it is a separate
                // step that has to come second.
                usm_remove_user(cached);
                usm_free_user(cached);
            }
        }
    } else {
        settings.version = version == v1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        settings.community = reinterpret_cast<u_char*>(communityText.data());
        settings.community_len = communityText.size();
    }

    void* session = snmp_sess_open(&settings);
    if (!session) {
        char* text = nullptr;
        // No session exists yet, so the error is read from the settings. The text is allocated by
        // the library and freed here.
        snmp_error(&settings, nullptr, nullptr, &text);
        qlog().error("SNMP session (%s) could not be created: %s", printable.c_str(), text ? text : "unknown error");
        std::free(text);
        return false;
    }

    // Hundredths of a second since 1970, modulo 2^32 as TimeTicks carry it.
    const long ticks = static_cast<long>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(event.seconds) * 100 + event.nanoseconds / 10000000));
    netsnmp_pdu* pdu = nullptr;
    if (version == v1) {
        pdu = snmp_pdu_create(SNMP_MSG_TRAP);
        // The PDU owns its enterprise id and frees it with the rest, so it needs an allocated copy
        // instead of the constant array.
        pdu->enterprise = snmp_duplicate_objid(v1Enterprise, OID_LENGTH(v1Enterprise));
        pdu->enterprise_length = OID_LENGTH(v1Enterprise);
        pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
        pdu->specific_type = static_cast<long>(notificationId[OID_LENGTH(notificationId) - 1]);
        // For example, second 1700000000 plus 250 ms is 170000000025 hundredths, which wraps to
        // 2496275481.
        pdu->time = static_cast<u_long>(ticks);
    } else {
        pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
        // A v2 notification must start with sysUpTime followed by snmpTrapOID, so these two come
        // before the event's own values.
        snmp_pdu_add_variable(pdu, sysUpTime, OID_LENGTH(sysUpTime), ASN_TIMETICKS, &ticks, sizeof ticks);
        // The name's length counts sub-ids, but the value's length is in bytes, hence sizeof for
        // the second one.
        snmp_pdu_add_variable(pdu, snmpTrapOID, OID_LENGTH(snmpTrapOID), ASN_OBJECT_ID, notificationId,
                              sizeof notificationId);
    }
    // Just the low 32 bits of the id go out, as a gauge holds no more.
    addInteger(pdu, 1, ASN_GAUGE, static_cast<long>(static_cast<std::uint32_t>(event.id)));
    addInteger(pdu, 2, ASN_INTEGER, event.kind);
    addInteger(pdu, 3, ASN_INTEGER, event.severity);
    addText(pdu, 4, event.brief);
    addText(pdu, 5, utcTimestamp(event.seconds, event.nanoseconds));
    addText(pdu, 6, event.json);

    // After a successful send the library has freed the PDU, so it must not be touched again.
    // After a failure it still belongs to the caller, which is why the else branch frees it.
    const bool sent = snmp_sess_send(session, pdu) != 0;
    if (sent) {
        qlog().debug("%s trap successfully sent to %s", snmpVersionName(version), printable.c_str());
    } else {
        qlog().error("%s trap could not be sent to %s: %s", snmpVersionName(version), printable.c_str(),
                     sessionError(session).c_str());
        snmp_free_pdu(pdu);
    }
    // Comes last because sessionError() above still reads from the session.
    snmp_sess_close(session);
    return sent;
}

} // namespace qv2::event::notifier
