// A PTP node of a dataset, keyed by its 8-byte clock identity: the port numbers seen for
// it, its instances, vendor texts from the IEEE OUI registry or the network, its derived
// device type, reported texts, the user's customisation and the chief/subordinate links
// of devices that belong to one box. Everything runs under the data lock; setup, addPort,
// addInstance, removeInstance and resetIdCounter take it themselves.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/BackLink.h"
#include "model/JsonText.h"
#include "model/PtpTypes.h"

namespace qv2::model {

class CustomSubordinates;
class Dataset;
class DeviceView;
class Instance;

struct DeviceType {
    enum : std::int32_t {
        unknown = 0,
        grandmasterClock = 1,
        receiverClock = 2,
        ordinaryClock = 3,
        boundaryClock = 4,
        transparentClock = 5,
        managementNode = 6,
        probe = 7,
    };
};

// "Unknown", "Grandmaster Clock", ... "PTP Quorvane"; "Unknown" outside 1..7.
const char* deviceTypeName(std::int32_t type);

// Eight bytes from "001b21fffe4a5c10", "00:1b:21:..." or "0x00-1B-...": a leading "0x" and
// every ":" and "-" are dropped; fewer than 16 hex digits, or another character among the
// first 16, give the zero identity.
ClockIdentity parseClockIdentity(const std::string& text);

// The clock identity belongs to this program's own probe (bytes 3-4 0x29 0x03, port above
// 0xFF7E).
bool isProbeIdentity(const PortIdentity& identity);

class Device {
public:
    // Live device: probe test, OUI vendor ("0x<oui>_Unknown" when not registered), the
    // first port (no event), setup.
    Device(Dataset* dataset, const PortIdentity& identity);
    // "cache" device from a store entry.
    Device(Dataset* dataset, const nlohmann::json& entry);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    static void resetIdCounter();

    // Appends a port number (not 0xFFFE/0xFFFF, not twice); with raiseEvent a portDetected
    // event first.
    void addPort(std::uint16_t port, bool raiseEvent);
    void addInstance(Instance* instance);
    void removeInstance(Instance* instance);

    // Attaches this device to chief. Refused (false, nothing changed) when chief is this
    // device or one of its own subordinates along the chief links, so the links never
    // form a cycle.
    bool attachToChief(Device* chief);
    // Drops the links to and from other (a device that is about to be deleted).
    void forgetDevice(const Device* other);

    void setType(std::int32_t type);
    void setCustomType(std::int32_t type);
    // The type from the probe test, the custom and learned types, the chief, and the port
    // states of this device's (or its chief's) instances with the sticky flags. Reads only:
    // looking at a device never changes what it derives later.
    std::int32_t deriveType();
    // Records what instance's port state shows (serving, receiving, monitoring) in the
    // sticky flags. Called by Instance::setPortState at every port-state change, so the
    // type follows the traffic, not the moments someone read it. A serving port whose
    // grandmaster is another clock records nothing: it marks a boundary clock only while
    // it lasts. Caller holds the data lock.
    void notePortState(const Instance& instance);
    bool hasCustomChief() const;
    // The user's chief device id (-1 none); the dataset's index of custom chiefs follows.
    std::int64_t customChiefId() const { return customChief; }
    void setCustomChief(std::int64_t chief);

    void setVendor(const std::string& text);
    void setAlternateVendor(const std::string& text);
    void setCustomVendor(const std::string& text);
    void relinkVendor();

    void applyCustom(const nlohmann::json& custom);
    void copyCustom(const Device& other);
    void fromStoreJson(const nlohmann::json& entry);

    nlohmann::json field(const std::string& key);
    nlohmann::json toJson(std::int64_t index, bool detailed = true);
    // The ids "subordinates" shows: those naming this device as custom chief in lookup,
    // else the linked subordinates. Sets hasCustomSubordinates.
    std::vector<std::int64_t> subordinateIds(const CustomSubordinates& lookup);
    nlohmann::json toStoreJson();

    Dataset* dataset;
    std::int64_t id = -1;
    std::string href;
    ClockIdentity clockIdentity{};
    Device* chiefDevice = nullptr;
    std::vector<Device*> subordinateDevices;
    std::string vendor;
    std::string vendorImage;
    std::string alternateVendor;
    std::string modelName;
    std::string hardwareRevision;
    std::string firmwareRevision;
    std::string softwareRevision;
    std::string alias;
    std::string location;
    std::int32_t customType = 0;
    std::string customVendor;
    std::string customVendorImage;
    std::string customImagePath;
    std::string customModelName;
    std::string customHardwareRevision;
    std::string customFirmwareRevision;
    std::string customSoftwareRevision;
    std::string customAlias;
    std::string customLocation;
    bool isProbe = false;
    std::int32_t type = 0;
    bool everServed = false;
    bool everReceived = false;
    bool everMonitored = false;
    bool hasCustomSubordinates = false;
    std::vector<std::uint16_t> ports;
    std::map<std::uint16_t, std::string> portNames;
    std::vector<Instance*> instances;
    // Its place among the devices ever appended to its dataset's list (list order); 0 while
    // it is not in the list. Set by the dataset.
    std::uint64_t listOrder = 0;
    // The parent and grandmaster device links of instances to this device.
    BackLinks<Instance, Device> instanceLinks;

private:
    friend class DeviceView;
    friend BackLinks<Instance, Device>& backLinksOf(Device& device, const Instance*) { return device.instanceLinks; }
    template <typename Custom>
    friend nlohmann::json customViewJson(const Custom& d, const std::string& vendor);

    std::int64_t customChief = -1;  // setCustomChief

    void setup();
    // Name of the "cache" vendor record for text (created when missing); "" for "".
    std::string vendorName(const std::string& text) const;
    nlohmann::json customView() const;
    nlohmann::json chiefValue() const;
    nlohmann::json subordinatesValue();
    nlohmann::json links() const;
};

// The element form of the device lists (detailed, with the list index).
nlohmann::json listElementJson(const Device& device, std::int64_t index);

// The parts of a device's view its live record and its copy (DeviceView) both give.
// "portMappings" from (port, name) pairs in port order.
template <typename PortNames>
nlohmann::json portMappingsJson(const PortNames& portNames)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [port, name] : portNames)
        list.push_back({{"id", port}, {"name", utf8Text(name)}});
    return list;
}
// The "custom" view from a device's custom fields (custom*) and its vendor's text.
template <typename Custom>
nlohmann::json customViewJson(const Custom& d, const std::string& vendor)
{
    return {{"type", deviceTypeName(d.customType)},
            {"chief", d.customChief == -1 ? nlohmann::json() : nlohmann::json(d.customChief)},
            {"vendor", utf8Text(vendor)},
            {"imagePath", utf8Text(d.customImagePath)},
            {"modelName", utf8Text(d.customModelName)},
            {"hardwareRevision", utf8Text(d.customHardwareRevision)},
            {"firmwareRevision", utf8Text(d.customFirmwareRevision)},
            {"softwareRevision", utf8Text(d.customSoftwareRevision)},
            {"alias", utf8Text(d.customAlias)},
            {"location", utf8Text(d.customLocation)}};
}
// A "custom/<key>" selection of the custom view; key is what follows "custom/".
nlohmann::json customKeyJson(const nlohmann::json& view, const std::string& key);

} // namespace qv2::model
