// The supervision response records: parse frame, completeness, JSON, look-ups and the
// names of an appliance's interfaces.
#include "supervision/SupervisionResponse.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <iterator>
#include <utility>

#include "core/ConfigVocabulary.h"
#include "foundation/Memory.h"
#include "supervision/Appliance.h"
#include "supervision/JsonRead.h"
#include "supervision/ResponseParsers.h"

namespace qv2::supervision {

namespace {

// The answer parser of each appliance type, by type number.
using ResponseBranch = void (*)(SupervisionResponse&);
// The position in this table is the appliance type number, so the order must not change and a new
// type goes at the end. parse() takes its upper bound from the table's size.
constexpr ResponseBranch responseBranches[] = {
    parseAristaEosResponse,      // Arista EOS Legacy
    parseAristaEosResponse,      // Arista EOS
    parseCiscoNexusResponse,     // Cisco Nexus Legacy
    parseCiscoNexusResponse,     // Cisco Nexus
    parseLuminexGen2Response,    // Luminex GigaCore Gen2
    parseZelmarKorvexResponse,   // Zelmar KORVEX
    parseZelmarVeloBrixResponse, // Zelmar veloBrix
    parseCiscoCatalystResponse,  // Cisco Catalyst
};

// For these types parse() hands the port configurations it built to the owner; for the others it
// leaves the owner's list alone.
bool ownsItsPortList(std::int32_t type)
{
    return type == ApplianceType::zelmarKorvex || type == ApplianceType::zelmarVeloBrix ||
           type == ApplianceType::ciscoCatalyst;
}

} // namespace

// Construction and copying each charge once and destruction gives it back, so the account
// balances. Assignment charges nothing because both records already exist. With a copy constructor
// declared there is no move constructor, so moving a response also charges, and the source still
// uncharges when it dies. Only the fixed record size counts, not what its vectors and strings
// hold.
ResponseMemoryCharge::ResponseMemoryCharge() { chargeMemory(sizeof(SupervisionResponse)); }
ResponseMemoryCharge::ResponseMemoryCharge(const ResponseMemoryCharge&) { chargeMemory(sizeof(SupervisionResponse)); }
ResponseMemoryCharge::~ResponseMemoryCharge() { unchargeMemory(sizeof(SupervisionResponse)); }

// Shifting rather than copying memory makes the result independent of the host's byte order:
// 0x0102 gives six zero bytes, then 1 and 2.
void storeBigEndian64(std::uint8_t* target, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        target[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

bool SupervisedClock::isValid() const
{
    return !isClockIdentityEmpty(clockIdentity()) && !ports.empty();
}

const SupervisedPort* SupervisedClock::findPort(std::uint16_t portNumber) const
{
    for (const SupervisedPort& port : ports)
        if (port.portNumber == portNumber)
            return &port;
    return nullptr;
}

SupervisedPort* SupervisedClock::findPort(std::uint16_t portNumber)
{
    // Casting const away is allowed here because this overload is only called on a clock that is
    // not const.
    return const_cast<SupervisedPort*>(std::as_const(*this).findPort(portNumber));
}

namespace {

// Reads count decimal numbers separated by '/' the way "%d/%d/%d" starts (blanks and a sign
// allowed before each, text after the last ignored). False when one is missing or does not
// fit 32 bits; out is then unchanged.
bool readSlashNumbers(const char* text, int count, std::int32_t* out)
{
    // Room for three numbers, so count must not exceed 3. Results gather here and reach out only
    // when all were read.
    std::int32_t numbers[3] = {};
    const char* at = text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (*at != '/')
                return false;
            ++at;
        }
        // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE
        // would reject a good number.
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(at, &end, 10);
        // An end that has not moved means no digits. ERANGE covers values too large for long, the
        // two comparisons those that fit a 64-bit long but not 32 bits.
        if (end == at || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
            return false;
        numbers[i] = static_cast<std::int32_t>(value);
        at = end;
    }
    std::copy(numbers, numbers + count, out);
    return true;
}

int countSlashes(const char* text)
{
    int n = 0;
    for (; *text; ++text)
        n += *text == '/';
    return n;
}

} // namespace

PortConfig::PortConfig(std::int32_t applianceType, const SupervisedClock& clock, const std::string& text)
    : name(text), clockID(clock.clockIdentity())
{
    // The number of slashes decides what the numbers mean: "Ethernet5" is port 5, "Ethernet49/1"
    // port 49 with subport 1, "Ethernet3/2/1" module 3, port 2, subport 1. With more than two
    // slashes the first three numbers count. Parts the name leaves out become 0 rather than -1, as
    // the index needs a value for each.
    if (applianceType == ApplianceType::aristaEosLegacy || applianceType == ApplianceType::aristaEos) {
        if (name.rfind("Ethernet", 0) != 0)
            return;
        const char* rest = name.c_str() + 8;
        const int count = countSlashes(rest);
        bool read = false;
        if (count == 0) {
            module = 0;
            subport = 0;
            read = readSlashNumbers(rest, 1, &port);
        } else if (count == 1) {
            module = 0;
            std::int32_t numbers[2];
            read = readSlashNumbers(rest, 2, numbers);
            if (read) {
                port = numbers[0];
                subport = numbers[1];
            }
        } else {
            std::int32_t numbers[3];
            read = readSlashNumbers(rest, 3, numbers);
            if (read) {
                module = numbers[0];
                port = numbers[1];
                subport = numbers[2];
            }
        }
        // A name that does not give every number, or gives a negative one, has no index:
        // read as it stands, "Ethernet" alone would be port 65535.
        if (!read || module < 0 || port < 0 || subport < 0)
            return;
        // The port starts at bit 0, the subport at bit 8 and the module at bit 12: "Ethernet49/1"
        // gives 256 + 49 = 305, "Ethernet3/2/1" gives 12288 + 256 + 2 = 12546.
        interfaceIndex = static_cast<std::uint16_t>((static_cast<std::uint32_t>(module) << 12) |
                                                    (static_cast<std::uint32_t>(subport) << 8) |
                                                    static_cast<std::uint32_t>(port));
    } else if (applianceType == ApplianceType::ciscoNexusLegacy || applianceType == ApplianceType::ciscoNexus) {
        // "Ethernet1/1" passes this prefix test too, but "ernet1/1" then yields no number and all
        // fields stay -1.
        if (name.rfind("Eth", 0) != 0)
            return;
        const char* rest = name.c_str() + 3;
        const int count = countSlashes(rest);
        std::int32_t numbers[3];
        // "Eth1/5" gives slot 1 and port 5 and leaves subport at -1; "Eth1/5/2" adds subport 2.
        // Other slash counts set nothing. No interface index is derived for these types, so it
        // stays 0.
        if (count == 1 && readSlashNumbers(rest, 2, numbers)) {
            slot = numbers[0];
            port = numbers[1];
        } else if (count == 2 && readSlashNumbers(rest, 3, numbers)) {
            slot = numbers[0];
            port = numbers[1];
            subport = numbers[2];
        }
    }
}

// The clock identity, interface index and properties take no part: for parse(), a list that
// differs only in those counts as unchanged and the owner keeps its own.
bool samePortConfigs(const std::vector<PortConfig>& a, const std::vector<PortConfig>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].slot != b[i].slot || a[i].module != b[i].module ||
            a[i].port != b[i].port || a[i].subport != b[i].subport)
            return false;
    return true;
}

void SupervisionResponse::parse()
{
    // The owner is tested first because its type is read below.
    if (!owner || isEmptyJson(data))
        return;
    const std::int32_t type = owner->type;
    if (type < 0 || type >= static_cast<std::int32_t>(std::size(responseBranches)))
        return;
    // The parser must run before the comparison below, since it fills the portConfigs being
    // compared.
    if (responseBranches[type])
        responseBranches[type](*this);
    // The owner's own supervision thread is the only writer of its list.
    if (ownsItsPortList(type) && !samePortConfigs(owner->portConfigs, portConfigs))
        owner->portConfigs = portConfigs;
}

bool SupervisionResponse::isComplete() const
{
    // Without this test the loop would find nothing wrong in an empty list and report it complete.
    if (clocks.empty())
        return false;
    for (const SupervisedClock& clock : clocks)
        if (isClockIdentityEmpty(clock.clockIdentity()) || clock.ports.empty())
            return false;
    return true;
}

nlohmann::json SupervisionResponse::toJson() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const interface::RequestEntry& request : requests)
        list.push_back(request.toJson());
    // Each port counts as one instance: clocks with 2 and 3 ports give countDevices 2 and
    // countInstances 5.
    std::uint64_t instances = 0;
    for (const SupervisedClock& clock : clocks)
        instances += clock.ports.size();
    return {{"requests", std::move(list)},
            {"data", data},
            {"countDevices", static_cast<std::uint64_t>(clocks.size())},
            {"countInstances", instances}};
}

// All 8 bytes are compared, whereas the emptiness test ignores bytes 3 and 4. The pointer refers
// into the clocks vector and is invalid once that vector reallocates.
SupervisedClock* SupervisionResponse::findClock(const ClockIdentity& identity)
{
    for (SupervisedClock& clock : clocks)
        if (std::memcmp(clock.clockIdentity().data(), identity.data(), 8) == 0)
            return &clock;
    return nullptr;
}

PortConfig* SupervisionResponse::findPortConfig(std::uint16_t interfaceIndex)
{
    // Asking for 0 finds the first configuration that has no index, so callers should ask only
    // with a real one.
    for (PortConfig& config : portConfigs)
        if (config.interfaceIndex == interfaceIndex)
            return &config;
    return nullptr;
}

} // namespace qv2::supervision
