// What the JSON views of a device show, copied out of it under the data lock, so that a
// device list costs the lock a copy per device, not its JSON. Taking the copy does what
// looking at the device always did, in the same order: "subordinates" sets
// hasCustomSubordinates, and the vendor names create their "cache" vendor records.
// A plain value: any thread may build JSON from it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/DeferredJson.h"
#include "model/Device.h"
#include "model/PtpTypes.h"

namespace qv2::model {

// The devices of "current" that name a device as their custom chief (one whose id is in
// "current"), by chief id, in list order: read from the dataset's index, so a view costs
// what the chief's subordinates cost, not a walk over every device. Caller holds the data
// lock.
class CustomSubordinates {
public:
    CustomSubordinates();
    // Ids naming chief, chief itself left out.
    std::vector<std::int64_t> of(std::int64_t chief) const;

private:
    Dataset* current = nullptr;
};

class DeviceView {
public:
    DeviceView() = default;
    // Caller holds the data lock. detailed copies what the detailed view adds (and looks
    // up the alternate vendor's record, as that view does). lookup may be null: the
    // custom subordinates are then looked up for this device alone.
    DeviceView(Device& device, bool detailed, const CustomSubordinates* lookup);

    // The same as Device::field and Device::toJson gave at the copy, for the keys of the
    // views.
    nlohmann::json field(const std::string& key) const;
    nlohmann::json toJson(std::int64_t index, bool detailed) const;

private:
    template <typename Custom>
    friend nlohmann::json customViewJson(const Custom& d, const std::string& vendor);
    nlohmann::json customView() const;
    nlohmann::json links() const;

    std::int64_t id = -1;
    ClockIdentity clockIdentity{};
    nlohmann::json chief;
    std::vector<std::int64_t> subordinates;
    bool hasCustomSubordinates = false;
    std::string vendor;  // the record's name
    std::int32_t type = 0;
    std::vector<std::uint16_t> ports;
    std::vector<std::pair<std::uint16_t, std::string>> portNames;
    std::vector<std::int64_t> instances;
    std::int32_t customType = 0;
    std::int64_t customChief = -1;
    std::string customVendor;  // the record's name
    std::string customImagePath;
    std::string customModelName;
    std::string customHardwareRevision;
    std::string customFirmwareRevision;
    std::string customSoftwareRevision;
    std::string customAlias;
    std::string customLocation;
    // Detailed view.
    std::string alternateVendor;  // the record's name
    std::string modelName;
    std::string hardwareRevision;
    std::string firmwareRevision;
    std::string softwareRevision;
    std::string alias;
    std::string location;
    std::string href;
    std::string vendorImage;  // the image the links show for the vendor
};

// The detailed view of the element with its "_index", or null.
nlohmann::json viewJson(ElementCopy<DeviceView>&& copy);

} // namespace qv2::model
