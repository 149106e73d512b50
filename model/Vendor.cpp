/*
 * Keeps vendor records and, while ids are free, gives each a 16-bit id that no other living record
 * holds. The constructors call setup, which charges memory and searches a bitset for a free id;
 * the destructor clears the bit and returns the charge. The bitset, its count and the search start
 * are shared by all vendors and change under the data lock. Names and identifiers come from
 * constructor arguments or fromJson, and toJson reads them back through field.
 */
#include "model/Vendor.h"

#include <algorithm>
#include <bitset>
#include <cctype>

#include "foundation/Logger.h"
#include "foundation/Memory.h"
#include "model/JsonText.h"

namespace qv2::model {

namespace {
// Ids are 16 bits wide and 0xFFFF means none.
constexpr std::uint32_t vendorIdCount = 0xFFFF;
std::uint64_t vendorIdCounter = 0;            // dataMutex; where the search for a free id starts
std::bitset<vendorIdCount> vendorIdsInUse;    // dataMutex
// Equals the number of set bits in vendorIdsInUse, so a full table is noticed without a scan; both
// must change together.
std::uint32_t vendorIdsUsed = 0;              // dataMutex
bool vendorIdsExhaustedLogged = false;        // dataMutex
} // namespace

const std::vector<BuiltinVendor>& builtinVendors()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<BuiltinVendor> records = {
        {{"Zelmar Taktwerke GmbH & Co. KG", "Zelmar Taktwerke", "Zelmar", "QZL"}, "Zelmar", "/img/vendors/zelmar.png"},
        {{"Oregano Systems - Design & Consulting GmbH", "Oregano Systems", "Oregano-", "Oregano"},
         "Oregano Systems",
         "/img/vendors/oregano.png"},
        {{"LUMINEX Lighting Control Equipment", "LUMINEX", "Luminex"}, "Luminex", "/img/vendors/unknown.png"},
    };
    return records;
}

Vendor::Vendor(Dataset* dataset, std::vector<std::string> identifiers, std::string name, std::string imagePath)
    : dataset(dataset)
{
    setup();
    this->identifiers = std::move(identifiers);
    this->name = std::move(name);
    this->imagePath = std::move(imagePath);
}

Vendor::Vendor(Dataset* dataset, const std::string& name) : dataset(dataset)
{
    setup();
    identifiers = {name};
    this->name = name;
}

// An "id" in the entry is ignored: the record keeps the one setup gave it.
Vendor::Vendor(Dataset* dataset, const nlohmann::json& entry) : dataset(dataset)
{
    setup();
    fromJson(entry);
}

Vendor::~Vendor()
{
    auto lock = lockData();
    // The value for no id, 0xFFFF, lies outside the bitset and test would throw on it, so the
    // range check comes first.
    if (id < vendorIdCount && vendorIdsInUse.test(id)) {
        vendorIdsInUse.reset(id);
        --vendorIdsUsed;
    }
    unchargeMemory(sizeof(Vendor));
}

void Vendor::setup()
{
    auto lock = lockData();
    chargeMemory(sizeof(Vendor));
    // The next id that no living vendor holds: neither the counter running past 16 bits
    // nor its restart at 0 (while "cache" keeps its records) may repeat an id.
    for (std::uint32_t step = 0; step < vendorIdCount && vendorIdsUsed < vendorIdCount; ++step) {
        // With the counter at 5 and id 5 taken, step 1 yields 6 and the counter moves to 7. After
        // id 65534 the counter is 65535, which wraps to 0 here, so 0xFFFF is never handed out.
        const auto candidate = static_cast<std::uint32_t>((vendorIdCounter + step) % vendorIdCount);
        if (vendorIdsInUse.test(candidate))
            continue;
        vendorIdsInUse.set(candidate);
        ++vendorIdsUsed;
        id = static_cast<std::uint16_t>(candidate);
        vendorIdCounter = candidate + 1;
        href = "/api/current/vendors/$" + std::to_string(id);
        return;
    }
    if (!vendorIdsExhaustedLogged) {
        vendorIdsExhaustedLogged = true;
        qlog().warning("All %u vendor ids are in use; further vendor records are not kept", vendorIdCount);
    }
}

void Vendor::resetIdCounter()
{
    auto lock = lockData();
    // Bits of living vendors stay set, so with ids 0 and 1 still held the next record gets 2.
    vendorIdCounter = 0;
}

std::uint32_t Vendor::freeIds()
{
    return vendorIdCount - vendorIdsUsed;
}

void Vendor::addIdentifier(const std::string& text)
{
    if (std::find(identifiers.begin(), identifiers.end(), text) == identifiers.end())
        identifiers.push_back(text);
}

void Vendor::fromJson(const nlohmann::json& entry)
{
    identifiers.clear();
    if (entry.is_object() && entry.contains("identifiers") && entry["identifiers"].is_array())
        for (const auto& element : entry["identifiers"])
            if (element.is_string())
                identifiers.push_back(element.get<std::string>());
    // Without a "name" string the first identifier serves: ["A", "B"] gives "A".
    name = identifiers.empty() ? std::string() : identifiers.front();
    if (auto text = jsonString(entry, "name"))
        name = *text;
    imagePath = jsonString(entry, "imagePath").value_or("");
}

bool Vendor::matches(const std::string& text) const
{
    return name == text || std::find(identifiers.begin(), identifiers.end(), text) != identifiers.end();
}

bool Vendor::isUnknownOuiRecord() const
{
    // "0x", six lower-case hex digits, "_Unknown" (Device's name for an unregistered OUI).
    static constexpr std::string_view suffix = "_Unknown";
    if (name.size() != 8 + suffix.size() || !name.starts_with("0x") || !name.ends_with(suffix))
        return false;
    // isxdigit also accepts A to F, hence the isupper test; the cast keeps negative char values
    // out of both calls.
    for (std::size_t i = 2; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    // A second identifier or an image marks a customised record, which Dataset::toJson then
    // stores.
    return identifiers.size() == 1 && identifiers.front() == name && imagePath.empty();
}

nlohmann::json Vendor::field(const std::string& key) const
{
    if (key.empty())
        return toJson(-1, true);
    if (key == "id")
        return id;
    if (key == "identifiers") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& text : identifiers)
            list.push_back(utf8Text(text));
        return list;
    }
    if (key == "name")
        return utf8Text(name);
    if (key == "imagePath")
        return utf8Text(imagePath);
    if (key == "_links")
        return {{"self", href}};
    return nullptr;
}

nlohmann::json Vendor::toJson(std::int64_t index, bool detailed) const
{
    nlohmann::json json = {{"id", field("id")}};
    if (index >= 0)
        json["_index"] = index;
    for (const char* key : {"identifiers", "name", "imagePath"})
        json[key] = field(key);
    if (detailed)
        json["_links"] = field("_links");
    return json;
}

} // namespace qv2::model
