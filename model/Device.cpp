/*
 * Keeps one PTP clock of a dataset: its identity, ports, instances, vendor, custom values and
 * place in the tree of chiefs, and turns them into JSON. A device starts from a port identity or a
 * stored entry; setup() then gives it an id and, in the current dataset, takes over the custom
 * values of the cached device with the same clock identity. Port states reported later set sticky
 * flags, and deriveType() weighs these with the present states up the chief chain each time the
 * type is asked for. Vendor texts resolve to records of the cache dataset, whichever dataset the
 * device is in. field() answers one key of a path, while toStoreJson() writes what fromStoreJson()
 * reads back.
 */
#include "model/Device.h"

#include <algorithm>
#include <cctype>

#include "core/Quorvane.h"
#include "event/Event.h"
#include "foundation/Memory.h"
#include "foundation/Text.h"
#include "model/Dataset.h"
#include "model/DeviceView.h"
#include "model/Instance.h"
#include "model/JsonText.h"
#include "model/OuiRegistry.h"
#include "model/Vendor.h"

namespace qv2::model {

namespace {

// The next id to try, not a promise that it is free: setup() first moves it past ids the cache
// holds. With ids 0 and 1 cached and the counter reset to 0, the next device gets 2.
std::uint64_t deviceIdCounter = 0; // dataMutex

// The position is the type number. deviceTypeName() writes these texts and applyCustom() searches
// them to read a type back, so a changed text or order alters how stored custom types load.
constexpr const char* typeNames[] = {"Unknown",        "Grandmaster Clock", "Receiver Clock",   "Ordinary Clock",
                                     "Boundary Clock", "Transparent Clock", "Management Node", "PTP Quorvane"};
constexpr const char* probeImage = "/img/vendors/quorvane.png";
constexpr const char* unknownImage = "/img/vendors/unknown.png";

// The "cache" dataset, where the vendor records live; null without a service.
Dataset* vendorDataset()
{
    Quorvane* service = Quorvane::getInstance();
    return service ? &service->cache : nullptr;
}

// The "cache" vendor record for text, created when missing; null without a service or
// when no vendor id is left.
Vendor* vendorRecord(const std::string& text)
{
    Dataset* cache = vendorDataset();
    return cache ? cache->getVendor(text) : nullptr;
}

// Compares at most four characters: "Acme Ltd" and "ACME Inc" match, "ABC" and "abcd" do not,
// because three characters face four.
bool sameStartIgnoringCase(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min<std::size_t>(4, std::min(a.size(), b.size()));
    // Fewer than four characters in one text: the shorter prefix decides, but both must
    // have the same length there.
    if (std::min<std::size_t>(4, a.size()) != std::min<std::size_t>(4, b.size()))
        return false;
    return equalsIgnoringCase(std::string_view(a).substr(0, n), std::string_view(b).substr(0, n));
}

// Longest chain of chief links a walk follows; more would mean a cycle.
std::size_t chainBound(const Dataset* dataset)
{
    // Without a dataset the bound is 1, so attachToChief() looks at two devices, the chief and its
    // own chief, and refuses the link if the chain goes on.
    return dataset ? dataset->devices.size() + 1 : 1;
}

// What one port's state tells about its clock.
struct PortRole {
    bool receiving = false;
    bool serving = false;
    bool monitoring = false;
    // Serving on behalf of another clock's grandmaster: the clock is a boundary clock.
    bool relaying = false;
};

// Only the states that may serve reach the grandmaster test at the end; a clientServer port
// reaches it with receiving already set, so it can hold two roles. A master port without a
// grandmaster link is relaying, and so is a passive port that knows a parent but no grandmaster. A
// passive port that knows neither is serving.
PortRole portRole(const Instance& instance)
{
    PortRole role;
    const std::int32_t state = instance.portState;
    switch (state) {
    case PortState::uncalibrated:
    case PortState::slave:
    case PortState::client:
        role.receiving = true;
        return role;
    case PortState::monitor:
        role.monitoring = true;
        return role;
    case PortState::clientServer:
        role.receiving = true;
        break;
    case PortState::preMaster:
    case PortState::master:
    case PortState::passive:
    case PortState::server:
        break;
    default:
        return role;
    }
    // A missing grandmaster link counts as another clock, except for a Passive port
    // that knows neither parent nor grandmaster.
    const bool ownGrandmaster = instance.grandmaster == &instance;
    if (!ownGrandmaster && (state != PortState::passive || instance.grandmaster || instance.parent))
        role.relaying = true;
    else
        role.serving = true;
    return role;
}

} // namespace

// Numbers outside 1 to 7, negative ones too, read as the first name.
const char* deviceTypeName(std::int32_t type)
{
    return type >= 1 && type <= 7 ? typeNames[type] : typeNames[0];
}

// Accepts plain hex, an optional lower-case "0x" and ":" or "-" between digits:
// "0x00:11:22:ff:fe:33:44:55" becomes "001122fffe334455", whose byte 3 is 0xff. Fewer than 16
// characters or a non-hex one gives the all-zero identity; characters after the sixteenth are
// ignored.
ClockIdentity parseClockIdentity(const std::string& text)
{
    ClockIdentity identity{};
    std::string rest = text;
    if (rest.size() >= 2 && rest[0] == '0' && rest[1] == 'x')
        rest.erase(0, 2);
    std::erase_if(rest, [](char c) { return c == ':' || c == '-'; });
    if (rest.size() < 16)
        return identity;
    // All digits are checked before the first conversion, since stoul throws on "zz" and reads
    // "1z" as 1. This also means a bad text never yields a half-filled identity.
    for (std::size_t i = 0; i < 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(rest[i])))
            return identity;
    for (std::size_t i = 0; i < 8; ++i)
        identity[i] = static_cast<std::uint8_t>(std::stoul(rest.substr(2 * i, 2), nullptr, 16));
    return identity;
}

bool isProbeIdentity(const PortIdentity& identity)
{
    return identity.clockIdentity[3] == 0x29 && identity.clockIdentity[4] == 0x03 && identity.portNumber > 0xFF7E;
}

Device::Device(Dataset* dataset, const PortIdentity& identity) : dataset(dataset), clockIdentity(identity.clockIdentity)
{
    if (isProbeIdentity(identity)) {
        // Must be set before setVendor(), which then uses the fixed probe image and neither looks
        // up nor creates a vendor record.
        isProbe = true;
        setVendor("Zelmar");
    } else {
        setVendor(lookupOuiVendor(clockIdentity));
        // An identity without a registered vendor still gets a vendor text, made from the first
        // six characters of its own text: one starting "001122" gives "0x001122_Unknown". Devices
        // sharing that start therefore share one vendor record.
        if (vendor.empty())
            setVendor("0x" + clockIdentityToString(clockIdentity).substr(0, 6) + "_Unknown");
    }
    addPort(identity.portNumber, false);
    setup();
}

Device::Device(Dataset* dataset, const nlohmann::json& entry) : dataset(dataset)
{
    // The entry is read before setup(), which looks for a twin by clock identity and, outside the
    // current dataset, hands out an id only if the entry left it at -1.
    fromStoreJson(entry);
    setup();
}

Device::~Device()
{
    // A listed device has its custom chief in the dataset's index, so that entry is withdrawn
    // while the members it is found by still exist.
    if (listOrder != 0 && dataset)
        dataset->indexCustomChief(*this, customChief, -1);
    unchargeMemory(static_cast<std::uint32_t>(ports.size() * sizeof(std::uint16_t)));
    unchargeMemory(static_cast<std::uint32_t>(instances.size() * sizeof(Instance*)));
    unchargeMemory(sizeof(Device));
}

void Device::setup()
{
    auto lock = lockData();
    // Charged before the service check, so the destructor's matching release balances even when
    // setup() ends early.
    chargeMemory(sizeof(Device));
    Quorvane* service = Quorvane::getInstance();
    if (!service)
        return;
    Dataset& cache = service->cache;
    while (cache.devices.findById(deviceIdCounter, nullptr, 1))
        ++deviceIdCounter;
    // A current device shares the id of its cached twin, so both stand for the same clock. Without
    // a twin it uses up a fresh number, because a device outside the cache is not seen by the
    // search above.
    if (dataset && dataset->isCurrent()) {
        if (Device* twin = cache.findDevice(clockIdentity)) {
            id = twin->id;
            copyCustom(*twin);
        } else {
            id = static_cast<std::int64_t>(deviceIdCounter++);
        }
        href = "/api/current/devices/$" + std::to_string(id);
    } else if (id == -1) {
        // The counter stays where it is here; once this device is in the cache, the search above
        // skips its id.
        id = static_cast<std::int64_t>(deviceIdCounter);
    }
}

void Device::resetIdCounter()
{
    auto lock = lockData();
    deviceIdCounter = 0;
}

// Placeholder and wildcard ports are not real ports and are left out. A port already listed is
// ignored, so its event is raised at most once per device.
void Device::addPort(std::uint16_t port, bool raiseEvent)
{
    if (port == PortIdentity::placeholderPort || port == PortIdentity::anyPort)
        return;
    auto lock = lockData();
    if (std::find(ports.begin(), ports.end(), port) != ports.end())
        return;
    // Only the live model reports what it finds.
    if (raiseEvent && dataset && dataset->isCurrent())
        Quorvane::getInstance()->addEvent(new event::Event(EventKind::portDetected, EventSeverity::info,
                                                           dataset->statistics.lastPacket, nullptr, this, port,
                                                           nullptr),
                                          true);
    chargeMemory(sizeof(std::uint16_t));
    ports.push_back(port);
}

void Device::addInstance(Instance* instance)
{
    auto lock = lockData();
    if (std::find(instances.begin(), instances.end(), instance) != instances.end())
        return;
    instances.push_back(instance);
    chargeMemory(sizeof(Instance*));
}

// The memory charge is given back only if the instance was found, so a repeated removal cannot
// unbalance the count.
void Device::removeInstance(Instance* instance)
{
    auto lock = lockData();
    const auto it = std::find(instances.begin(), instances.end(), instance);
    if (it == instances.end())
        return;
    instances.erase(it);
    unchargeMemory(sizeof(Instance*));
}

// Returns false and changes nothing when the link is refused. A device cannot be its own chief, as
// the walk meets it at the first step. If B hangs below A, attaching A to B visits B, then A, and
// is refused.
bool Device::attachToChief(Device* chief)
{
    if (!chief)
        return false;
    // Refuse a link that would close a loop: walk up from the chief; meeting this device
    // means the chief already hangs below it.
    const Device* d = chief;
    for (std::size_t steps = 0; d && steps <= chainBound(dataset); ++steps, d = d->chiefDevice)
        if (d == this)
            return false;
    if (d)
        return false; // the chief's own chain does not end: never extend it
    // The old chief must drop this device, or its subordinate list would still count these ports
    // in deriveType().
    if (chiefDevice && chiefDevice != chief)
        std::erase(chiefDevice->subordinateDevices, this);
    chiefDevice = chief;
    if (std::find(chief->subordinateDevices.begin(), chief->subordinateDevices.end(), this) ==
        chief->subordinateDevices.end())
        chief->subordinateDevices.push_back(this);
    return true;
}

// Cuts the links in both directions but only on this side. The pointer is compared, never read
// through.
void Device::forgetDevice(const Device* other)
{
    if (chiefDevice == other)
        chiefDevice = nullptr;
    std::erase(subordinateDevices, other);
}

void Device::setType(std::int32_t value)
{
    // A transparent clock's ports take no master or slave role: each instance is put to enabled, a
    // state in which portRole() finds no role.
    if (value == DeviceType::transparentClock)
        for (Instance* instance : instances)
            instance->setPortState(PortState::enabled, false, false, 0);
    type = value;
}

void Device::setCustomType(std::int32_t value)
{
    if (value == DeviceType::transparentClock)
        for (Instance* instance : instances)
            instance->setPortState(PortState::enabled, false, false, 0);
    customType = value;
}

// Goes up the chain until a device settles the type: a probe, a custom type, or a detected type
// other than ordinary clock. A subordinate thus shares its chief's type unless its own is settled
// first. If nobody settles it, the port states of the device where the walk ended decide.
std::int32_t Device::deriveType()
{
    Device* d = this;
    for (std::size_t steps = 0;; ++steps) {
        if (d->isProbe)
            return DeviceType::probe;
        if (d->customType != 0)
            return d->customType;
        if (d->type != 0 && d->type != DeviceType::ordinaryClock)
            return d->type;
        // attachToChief keeps the chain finite; the bound guards against links set directly.
        if (!d->chiefDevice || steps >= chainBound(dataset))
            break;
        d = d->chiefDevice;
    }
    // A copy, so that the direct subordinates' instances can be added without changing the
    // device's own list. Deeper levels are not included.
    std::vector<Instance*> all = d->instances;
    for (Device* subordinate : d->subordinateDevices)
        all.insert(all.end(), subordinate->instances.begin(), subordinate->instances.end());
    bool serving = false, receiving = false, monitoring = false;
    for (const Instance* instance : all) {
        const PortRole role = portRole(*instance);
        if (role.relaying)
            return DeviceType::boundaryClock;
        serving = serving || role.serving;
        receiving = receiving || role.receiving;
        monitoring = monitoring || role.monitoring;
    }
    // The subordinates' ports count for the chief, so do their sticky flags.
    bool everServed = d->everServed || serving, everReceived = d->everReceived || receiving,
         everMonitored = d->everMonitored || monitoring;
    for (const Device* subordinate : d->subordinateDevices) {
        everServed = everServed || subordinate->everServed;
        everReceived = everReceived || subordinate->everReceived;
        everMonitored = everMonitored || subordinate->everMonitored;
    }
    if (serving && receiving)
        return DeviceType::boundaryClock;
    // Present roles come first, remembered ones next. A clock that once served and now only
    // receives has everServed and receiving set, so it is an ordinary clock; one that has only
    // ever received passes on to receiver clock.
    if (everServed && everReceived)
        return DeviceType::ordinaryClock;
    if (serving)
        return DeviceType::grandmasterClock;
    if (receiving)
        return DeviceType::receiverClock;
    if (everMonitored)
        return DeviceType::managementNode;
    return DeviceType::unknown;
}

// Flags are only ever set here, so a role once seen outlives the state. A relaying port adds
// nothing, not even its receiving half.
void Device::notePortState(const Instance& instance)
{
    const PortRole role = portRole(instance);
    if (role.relaying)
        return;
    everServed = everServed || role.serving;
    everReceived = everReceived || role.receiving;
    everMonitored = everMonitored || role.monitoring;
}

// A custom chief counts only while the current dataset holds a device with that id. Otherwise the
// value is kept, but chiefValue() falls back to the detected chief.
bool Device::hasCustomChief() const
{
    if (customChief == -1)
        return false;
    Quorvane* service = Quorvane::getInstance();
    return service && service->current.devices.findById(static_cast<std::uint64_t>(customChief), nullptr, 1);
}

void Device::setCustomChief(std::int64_t chief)
{
    const std::int64_t before = customChief;
    customChief = chief;
    // The index is keyed by the chief, so it needs the old value as well as the new one. An
    // unlisted device has no entry to move.
    if (before != chief && listOrder != 0 && dataset)
        dataset->indexCustomChief(*this, before, chief);
}

// The text must not be a reference to vendor itself, which is cleared before the text is read.
void Device::setVendor(const std::string& text)
{
    vendor.clear();
    vendorImage.clear();
    if (text.empty())
        return;
    vendor = text;
    if (isProbe) {
        vendorImage = probeImage;
    } else if (const Vendor* record = vendorRecord(text)) {
        vendorImage = record->imagePath;
    }
}

// Without a vendor, the text becomes the vendor. If it starts like the vendor, as "ACME Inc" does
// beside "Acme Ltd", it is taken as another spelling and added to that vendor's record, leaving no
// alternate.
void Device::setAlternateVendor(const std::string& text)
{
    alternateVendor.clear();
    if (text.empty())
        return;
    if (vendor.empty()) {
        setVendor(text);
        return;
    }
    if (!sameStartIgnoringCase(text, vendor)) {
        alternateVendor = text;
        return;
    }
    if (Vendor* record = vendorRecord(vendor))
        record->addIdentifier(text);
}

void Device::setCustomVendor(const std::string& text)
{
    customVendor.clear();
    customVendorImage.clear();
    if (text.empty())
        return;
    customVendor = text;
    if (const Vendor* record = vendorRecord(text))
        customVendorImage = record->imagePath;
}

void Device::relinkVendor()
{
    // Copies are needed because each setter clears its member before reading its argument. The
    // vendor goes first, since setAlternateVendor() compares against it and would otherwise take
    // its place.
    const std::string v = vendor, a = alternateVendor, c = customVendor;
    setVendor(v);
    setAlternateVendor(a);
    setCustomVendor(c);
}

// A missing type or chief resets that value to 0 or -1, and an unknown type name also gives 0. A
// missing vendor or other text leaves the present one as it is.
void Device::applyCustom(const nlohmann::json& custom)
{
    if (auto text = jsonString(custom, "type")) {
        std::int32_t value = 0;
        for (std::int32_t t = 0; t <= 7; ++t)
            if (*text == typeNames[t]) {
                value = t;
                break;
            }
        setCustomType(value);
    } else {
        customType = 0;
    }
    std::int64_t chief = -1;
    if (custom.is_object() && custom.contains("chief"))
        chief = jsonInteger(custom["chief"]).value_or(-1);
    setCustomChief(chief);
    if (auto text = jsonString(custom, "vendor"))
        setCustomVendor(*text);
    const std::pair<const char*, std::string*> texts[] = {
        {"imagePath", &customImagePath},
        {"modelName", &customModelName},
        {"hardwareRevision", &customHardwareRevision},
        {"firmwareRevision", &customFirmwareRevision},
        {"softwareRevision", &customSoftwareRevision},
        {"alias", &customAlias},
        {"location", &customLocation},
    };
    for (const auto& [key, target] : texts)
        if (auto text = jsonString(custom, key))
            *target = *text;
}

void Device::copyCustom(const Device& other)
{
    setCustomType(other.customType);
    setCustomChief(other.customChief);
    setCustomVendor(other.customVendor);
    customImagePath = other.customImagePath;
    customModelName = other.customModelName;
    customHardwareRevision = other.customHardwareRevision;
    customFirmwareRevision = other.customFirmwareRevision;
    customSoftwareRevision = other.customSoftwareRevision;
    customAlias = other.customAlias;
    customLocation = other.customLocation;
}

void Device::fromStoreJson(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return;
    if (entry.contains("id")) {
        const auto stored = jsonInteger(entry["id"]);
        Quorvane* service = Quorvane::getInstance();
        // A negative id or one already in the cache is not taken over; the device keeps its
        // initial id, and setup() decides.
        if (stored && *stored >= 0 &&
            !(service && service->cache.devices.findById(static_cast<std::uint64_t>(*stored), nullptr, 1)))
            id = *stored;
    }
    clockIdentity = {};
    if (auto text = jsonString(entry, "clockID")) {
        clockIdentity = parseClockIdentity(*text);
        setVendor(lookupOuiVendor(clockIdentity));
    }
    if (entry.contains("custom") && entry["custom"].is_object())
        applyCustom(entry["custom"]);
}

// Although const for the device, this can add a record to the cache, because looking a vendor up
// creates it. Without a record the text itself is the name.
std::string Device::vendorName(const std::string& text) const
{
    if (text.empty())
        return {};
    const Vendor* record = vendorRecord(text);
    return record ? record->name : text;
}

nlohmann::json Device::customView() const
{
    return customViewJson(*this, vendorName(customVendor));
}

nlohmann::json Device::chiefValue() const
{
    if (hasCustomChief())
        return customChief;
    if (chiefDevice)
        return chiefDevice->id;
    return nullptr;
}

// Custom subordinates replace the detected ones rather than being joined with them. The call also
// refreshes hasCustomSubordinates, which is why it is not const.
std::vector<std::int64_t> Device::subordinateIds(const CustomSubordinates& lookup)
{
    std::vector<std::int64_t> ids = lookup.of(id);
    hasCustomSubordinates = !ids.empty();
    if (hasCustomSubordinates)
        return ids;
    for (const Device* subordinate : subordinateDevices)
        ids.push_back(subordinate->id);
    return ids;
}

nlohmann::json Device::subordinatesValue()
{
    return subordinateIds(CustomSubordinates());
}

// A custom image path changes only "image"; "vendorImage" still shows the vendor, with the custom
// vendor's image ahead of the detected one.
nlohmann::json Device::links() const
{
    const std::string image = !customVendorImage.empty() ? customVendorImage
                              : !vendorImage.empty()     ? vendorImage
                                                         : unknownImage;
    return {{"self", href},
            {"vendorImage", utf8Text(image)},
            {"image", utf8Text(customImagePath.empty() ? image : customImagePath)}};
}

// An empty key gives the whole device and an unknown one null, which marks a path that names
// nothing. Texts such as "alias" are the reported values; the custom ones are reached as
// "custom/alias".
nlohmann::json Device::field(const std::string& key)
{
    if (key.empty())
        return toJson(-1, true);
    if (key == "id")
        return id;
    if (key == "clockID")
        return clockIdentityToString(clockIdentity);
    if (key == "chief")
        return chiefValue();
    if (key == "subordinates")
        return subordinatesValue();
    // The result of the last subordinateIds() call; asking for this key does not compute it anew.
    if (key == "hasCustomSubordinates")
        return hasCustomSubordinates;
    if (key == "vendor")
        return utf8Text(vendorName(vendor));
    if (key == "alternateVendor")
        return utf8Text(vendorName(alternateVendor));
    const std::pair<const char*, const std::string*> reported[] = {
        {"modelName", &modelName}, {"hardwareRevision", &hardwareRevision}, {"firmwareRevision", &firmwareRevision},
        {"softwareRevision", &softwareRevision}, {"alias", &alias}, {"location", &location},
    };
    for (const auto& [name, text] : reported)
        if (key == name)
            return utf8Text(*text);
    if (key == "type")
        return deviceTypeName(deriveType());
    if (key == "ports")
        return ports;
    if (key == "portMappings")
        return portMappingsJson(portNames);
    if (key == "instances") {
        nlohmann::json list = nlohmann::json::array();
        for (const Instance* instance : instances)
            list.push_back(instance->id);
        return list;
    }
    if (key == "custom")
        return customView();
    // The prefix has seven characters, so "custom/alias" asks for "alias", and "custom/" alone
    // gives the whole custom view.
    if (key.starts_with("custom/"))
        return customKeyJson(customView(), key.substr(7));
    if (key == "_links")
        return links();
    return nullptr;
}

nlohmann::json Device::toJson(std::int64_t index, bool detailed)
{
    return DeviceView(*this, detailed, nullptr).toJson(index, detailed);
}

// A missing key gives null rather than an exception, as a path that leads nowhere should.
nlohmann::json customKeyJson(const nlohmann::json& view, const std::string& key)
{
    if (key.empty())
        return view;
    const auto it = view.find(key);
    return it == view.end() ? nlohmann::json() : *it;
}

nlohmann::json listElementJson(const Device& device, std::int64_t index)
{
    // The view computes "subordinates" and the sticky type flags as it goes.
    return const_cast<Device&>(device).toJson(index, true);
}

// Ports, instances and reported values are not stored. The keys must stay those fromStoreJson()
// looks for.
nlohmann::json Device::toStoreJson()
{
    return {{"id", field("id")}, {"clockID", field("clockID")}, {"custom", field("custom")}};
}

} // namespace qv2::model
