// A maker of PTP equipment as the model knows it: canonical name, the texts that name the
// same maker, and an image for the web UI. Records live in "cache"; devices find them by
// exact name or identifier. Everything runs under the data lock (setup, the destructor
// and the counter reset take it themselves).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv2::model {

class Dataset;

// One of the makers the program always knows.
struct BuiltinVendor {
    std::vector<std::string> aliases;
    std::string name;
    std::string imagePath;
};
// Zelmar, Oregano Systems and Luminex, in this order.
const std::vector<BuiltinVendor>& builtinVendors();

class Vendor {
public:
    Vendor(Dataset* dataset, std::vector<std::string> identifiers, std::string name, std::string imagePath);
    // A record made for an unknown vendor text: that text is name and only identifier.
    Vendor(Dataset* dataset, const std::string& name);
    // A store entry or an element of a replaced vendor list.
    Vendor(Dataset* dataset, const nlohmann::json& entry);
    ~Vendor();
    Vendor(const Vendor&) = delete;
    Vendor& operator=(const Vendor&) = delete;

    // The next vendor takes the lowest free id again. Takes the data lock.
    static void resetIdCounter();
    // How many of the 65,535 vendor ids no living vendor holds. Caller holds the data lock.
    static std::uint32_t freeIds();

    // Appends text unless an identifier equal to it (case-sensitive) is listed.
    void addIdentifier(const std::string& text);
    // Identifiers from "identifiers" (strings only), name from "name" or the first
    // identifier, "imagePath"; the entry's "id" is not read.
    void fromJson(const nlohmann::json& entry);
    // True when the name or one of the identifiers equals text.
    bool matches(const std::string& text) const;
    // Nothing but the "0x<oui>_Unknown" name a device of an unregistered OUI is given:
    // made again whenever such a device shows up, so not worth a place in the store.
    bool isUnknownOuiRecord() const;

    nlohmann::json field(const std::string& key) const;
    // "id", "_index" (index >= 0), "identifiers", "name", "imagePath", "_links" (detailed).
    nlohmann::json toJson(std::int64_t index, bool detailed = true) const;

    Dataset* dataset;
    // Unique among the living vendors; 0xFFFF (no id, no API path) only when all are taken.
    std::uint16_t id = 0xFFFF;
    std::string href;
    std::vector<std::string> identifiers;
    std::string name;
    std::string imagePath;

private:
    // Accounting, id (the next one no living vendor holds) and API path; first step of
    // every constructor.
    void setup();
};

} // namespace qv2::model
