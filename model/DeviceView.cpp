/*
 * Turns a device into JSON in two steps: a constructor copies what is shown while the data lock is
 * held, and rendering then reads the copy alone. Rendering goes through field(), which maps one
 * key to one value; toJson() builds its object by asking field() key by key, so a single-key
 * answer and the full view agree. CustomSubordinates supplies the ids of devices that name another
 * as custom chief, and one lookup can serve a whole list of devices.
 */
#include "model/DeviceView.h"

#include "core/Quorvane.h"
#include "model/Dataset.h"
#include "model/Instance.h"
#include "model/JsonText.h"

namespace qv2::model {

namespace {

constexpr const char* unknownVendorImage = "/img/vendors/unknown.png";

} // namespace

CustomSubordinates::CustomSubordinates()
{
    // Without a service, current stays null and of() then gives an empty list.
    if (Quorvane* service = Quorvane::getInstance())
        current = &service->current;
}

std::vector<std::int64_t> CustomSubordinates::of(std::int64_t chief) const
{
    std::vector<std::int64_t> ids;
    if (!current)
        return ids;
    const std::vector<Device*>& namers = current->customNamersOf(chief);
    // A custom chief counts only while "current" holds a device with its id.
    if (namers.empty() || !current->devices.findById(static_cast<std::uint64_t>(chief), nullptr, 1))
        return ids;
    // A device that names itself is left out: namers 4, 7 and 9 of chief 7 give 4 and 9.
    for (const Device* other : namers)
        if (other->id != chief)
            ids.push_back(other->id);
    return ids;
}

DeviceView::DeviceView(Device& device, bool detailed, const CustomSubordinates* lookup)
    : id(device.id), clockIdentity(device.clockIdentity), chief(device.chiefValue())
{
    // In the order the view has always taken them.
    if (lookup) {
        subordinates = device.subordinateIds(*lookup);
    } else {
        const CustomSubordinates own;
        subordinates = device.subordinateIds(own);
    }
    // Must follow subordinateIds(), which sets this flag on the device; read earlier, it would
    // show what a previous view left there.
    hasCustomSubordinates = device.hasCustomSubordinates;
    vendor = device.vendorName(device.vendor);
    type = device.deriveType();
    ports = device.ports;
    portNames.assign(device.portNames.begin(), device.portNames.end());
    instances.reserve(device.instances.size());
    // Ids are copied, not pointers, because an instance may be retired once the lock is released.
    for (const Instance* instance : device.instances)
        instances.push_back(instance->id);
    customType = device.customType;
    customChief = device.customChief;
    customVendor = device.vendorName(device.customVendor);
    customImagePath = device.customImagePath;
    customModelName = device.customModelName;
    customHardwareRevision = device.customHardwareRevision;
    customFirmwareRevision = device.customFirmwareRevision;
    customSoftwareRevision = device.customSoftwareRevision;
    customAlias = device.customAlias;
    customLocation = device.customLocation;
    // A copy that is not detailed ends here: the members below stay empty, so rendering it with
    // detailed true would show empty texts and links.
    if (!detailed)
        return;
    alternateVendor = device.vendorName(device.alternateVendor);
    modelName = device.modelName;
    hardwareRevision = device.hardwareRevision;
    firmwareRevision = device.firmwareRevision;
    softwareRevision = device.softwareRevision;
    alias = device.alias;
    location = device.location;
    href = device.href;
    // The user's image wins, then the vendor's own, then the placeholder, so this is not empty in
    // a detailed copy.
    vendorImage = !device.customVendorImage.empty() ? device.customVendorImage
                  : !device.vendorImage.empty()     ? device.vendorImage
                                                    : unknownVendorImage;
}

nlohmann::json DeviceView::customView() const
{
    return customViewJson(*this, customVendor);
}

nlohmann::json DeviceView::links() const
{
    return {{"self", href},
            {"vendorImage", utf8Text(vendorImage)},
            {"image", utf8Text(customImagePath.empty() ? vendorImage : customImagePath)}};
}

nlohmann::json DeviceView::field(const std::string& key) const
{
    // An empty key asks for the whole view, and -1 leaves out _index. The recursion ends there,
    // since toJson() passes non-empty keys.
    if (key.empty())
        return toJson(-1, true);
    if (key == "id")
        return id;
    if (key == "clockID")
        return clockIdentityToString(clockIdentity);
    if (key == "chief")
        return chief;
    if (key == "subordinates")
        return subordinates;
    if (key == "hasCustomSubordinates")
        return hasCustomSubordinates;
    if (key == "vendor")
        return utf8Text(vendor);
    if (key == "alternateVendor")
        return utf8Text(alternateVendor);
    // Holds pointers, so that a text is converted just for the key that matches.
    const std::pair<const char*, const std::string*> reported[] = {
        {"modelName", &modelName}, {"hardwareRevision", &hardwareRevision}, {"firmwareRevision", &firmwareRevision},
        {"softwareRevision", &softwareRevision}, {"alias", &alias}, {"location", &location},
    };
    for (const auto& [name, text] : reported)
        if (key == name)
            return utf8Text(*text);
    if (key == "type")
        return deviceTypeName(type);
    if (key == "ports")
        return ports;
    if (key == "portMappings")
        return portMappingsJson(portNames);
    if (key == "instances")
        return instances;
    if (key == "custom")
        return customView();
    // The prefix has seven characters: "custom/alias" selects "alias".
    if (key.starts_with("custom/"))
        return customKeyJson(customView(), key.substr(7));
    if (key == "_links")
        return links();
    // An unknown key gives null rather than an error.
    return nullptr;
}

nlohmann::json DeviceView::toJson(std::int64_t index, bool detailed) const
{
    nlohmann::json json = {{"id", id}};
    if (index >= 0)
        json["_index"] = index;
    for (const char* key : {"clockID", "chief", "subordinates", "hasCustomSubordinates", "vendor", "type", "ports",
                            "portMappings", "instances", "custom"})
        json[key] = field(key);
    if (detailed)
        for (const char* key : {"alternateVendor", "modelName", "hardwareRevision", "firmwareRevision",
                                "softwareRevision", "alias", "location", "_links"})
            json[key] = field(key);
    return json;
}

nlohmann::json viewJson(ElementCopy<DeviceView>&& copy)
{
    return copy.view ? copy.view->toJson(copy.index, true) : nlohmann::json();
}

} // namespace qv2::model
