// A maker of PTP equipment as the model knows it: canonical name, the texts that name the
// same maker, and an image for the web UI. Records live in "cache"; devices find them by
// exact name or identifier. Everything runs under the data lock (setup and the counter
// reset take it themselves).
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

    // Sets vendorIdCounter to 0. Takes the data lock.
    static void resetIdCounter();

    // Appends text unless an identifier equal to it (case-sensitive) is listed.
    void addIdentifier(const std::string& text);
    // Identifiers from "identifiers" (strings only), name from "name" or the first
    // identifier, "imagePath"; the entry's "id" is not read.
    void fromJson(const nlohmann::json& entry);
    // True when the name or one of the identifiers equals text.
    bool matches(const std::string& text) const;

    nlohmann::json field(const std::string& key) const;
    // "id", "_index" (index >= 0), "identifiers", "name", "imagePath", "_links" (detailed).
    nlohmann::json toJson(std::int64_t index, bool detailed = true) const;

    Dataset* dataset;
    std::uint16_t id = 0xFFFF;
    std::string href;
    std::vector<std::string> identifiers;
    std::string name;
    std::string imagePath;

private:
    // Accounting, id (always a fresh one) and API path; first step of every constructor.
    void setup();
};

} // namespace qv2::model
