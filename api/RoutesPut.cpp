// The PUT routes: the configuration, the customisations of "current" objects, and the
// vendor and grandmaster lists of "cache". Every route needs write access.
#include <charconv>
#include <optional>
#include <string_view>
#include <sys/stat.h>

#include "api/HttpLibrary.h"
#include "api/Server.h"
#include "api/User.h"
#include "capture/Inventory.h"
#include "core/ConfigValidator.h"
#include "core/Quorvane.h"
#include "foundation/JsonInput.h"
#include "foundation/Logger.h"
#include "model/Device.h"
#include "model/Instance.h"
#include "model/Scope.h"
#include "model/Segment.h"

namespace qv2::api {

namespace {

constexpr const char* notAnObjectMessage = "Configuration must be a JSON object.";
constexpr const char* logFileClashMessage =
    "Filename of file logging configuration must not name an existing file other than the current log file.";

constexpr const char* noUserMessage =
    "Users part of the configuration must hold at least one user with a username and a password.";

// Whether the document leaves a user to log in with, by the rule the users' applier keeps
// them by; without one it would bring back the default account and its published
// password. A "users" that is no array is the validator's to refuse.
bool leavesNoUser(const nlohmann::json& document)
{
    const auto users = document.find("users");
    if (users != document.end() && !users->is_array())
        return false;
    if (users != document.end())
        for (const nlohmann::json& entry : *users)
            if (const User user(entry); !user.username.empty() && !user.password.empty() && !user.salt.empty())
                return false;
    return true;
}

bool hasPrefix(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Deepest nesting a PUT body may have; stored documents stay far below it.
constexpr std::size_t maxPutDepth = 32;

// A PUT body as JSON: false when it is nested deeper than the bound or is no JSON.
bool readPutBody(const std::string& body, nlohmann::json& value)
{
    return parseJsonInput(body, value, maxPutDepth) == JsonInput::ok;
}

// Decimal digits only, the whole text, within bits; no sign, no blank, no wrap-around.
std::optional<std::uint64_t> readDigits(std::string_view text, unsigned bits)
{
    std::uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (bits < 64 && value >> bits != 0)
        return std::nullopt;
    return value;
}

// One object of a "current" collection: "$" and its id, or its position in decimal.
template <typename T>
T* selectObject(const PointerList<T>& list, std::string_view selector, unsigned idBits)
{
    if (!selector.empty() && selector[0] == '$') {
        const auto id = readDigits(selector.substr(1), idBits);
        return id ? list.findById(*id, nullptr, 1) : nullptr;
    }
    const auto position = readDigits(selector, 32);
    return position && *position < list.size() ? list.at(static_cast<std::uint32_t>(*position)) : nullptr;
}

// What the configuration check needs of the service, read under both locks (tried).
struct ServiceView {
    // Names of the inventory's interfaces once its first scan is over.
    std::optional<std::vector<std::string>> interfaceNames;
    // The log file the current document names, "" when none.
    std::string configuredLogFile;
};

bool readServiceView(Quorvane* service, ServiceView& view)
{
    if (!service->tryLockBoth(10))
        return false;
    net::Inventory* inventory = service->inventory;
    if (inventory && inventory->isInitialised()) {
        view.interfaceNames.emplace();
        for (int i = 0; net::NetworkInterface* record = inventory->at(i); ++i)
            view.interfaceNames->push_back(record->name);
    }
    const nlohmann::json* named = &service->currentConfig;
    for (const char* key : {"logging", "file", "filename"})
        named = named && named->is_object() && named->contains(key) ? &(*named)[key] : nullptr;
    if (named && named->is_string())
        view.configuredLogFile = named->get<std::string>();
    service->unlockStateAndData();
    return true;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first;
    struct stat second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The Logger empties the file it is given at every logging change: a document may name an
// existing file only when it is the log file in use or the one the current document names.
bool logFileClash(const ServiceView& view, const nlohmann::json& document)
{
    const nlohmann::json* target = &document;
    for (const char* key : {"logging", "file"})
        target = target && target->is_object() && target->contains(key) ? &(*target)[key] : nullptr;
    if (!target || !target->is_object() || !target->contains("enabled") || (*target)["enabled"] != true ||
        !target->contains("filename") || !(*target)["filename"].is_string())
        return false;
    const std::string name = (*target)["filename"].get<std::string>();
    struct stat status;
    if (name.empty() || ::stat(name.c_str(), &status) != 0)
        return false;
    std::vector<std::string> inUse = {view.configuredLogFile};
    Logger& log = qlog();
    log.lock(true);
    for (const LogTarget& t : log.targets)
        if (t.type == LogTarget::file)
            inUse.push_back(t.fileName);
    log.unlock(true);
    for (const std::string& path : inUse)
        if (sameFile(name, path))
            return false;
    return true;
}

// A refused document: 400 with a body of our own, and no error line (the client erred).
void refuse(httplib::Response& response, const nlohmann::json& body)
{
    response.status = 400;
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void putConfig(Quorvane* service, const httplib::Request& request, httplib::Response& response)
{
    nlohmann::json document;
    if (!readPutBody(request.body, document)) {
        response.status = 400;
        sendReply(request, response, nullptr);
        return;
    }
    // Anything but an object would be stored as {} plus defaults: the whole configuration gone.
    if (!document.is_object()) {
        response.status = 400;
        refuse(response, {{"message", notAnObjectMessage}});
        return;
    }
    ServiceView view;
    if (!readServiceView(service, view)) {
        response.status = 504;
        sendReply(request, response, nullptr);
        return;
    }
    ValidationContext context;
    context.interfaceNames = view.interfaceNames ? &*view.interfaceNames : nullptr;
    std::vector<std::string> messages;
    validateConfig(document, messages, context);
    if (logFileClash(view, document))
        messages.push_back(logFileClashMessage);
    if (leavesNoUser(document))
        messages.push_back(noUserMessage);
    if (!messages.empty()) {
        std::string joined;
        for (const std::string& message : messages)
            joined += (joined.empty() ? "" : " ") + message;
        document["message"] = joined;
        refuse(response, document);
        return;
    }
    nlohmann::json stored;
    switch (service->replaceConfig(std::move(document), 10, stored)) {
    case Quorvane::ConfigReplaced::busy: response.status = 504; break;
    case Quorvane::ConfigReplaced::notWritten: response.status = 500; break;
    case Quorvane::ConfigReplaced::stored:
        response.status = 200;
        sendReply(request, response, stored);
        service->applyConfigAsync(1);
        return;
    }
    sendReply(request, response, nullptr);
}

// Status after a store call: a failed write of a configured store file is 500; without a
// store file (no -s) the change lives in memory only, as the operator chose. Caller holds
// both locks.
int storeStatus(Quorvane* service, bool stored, int status)
{
    return stored || service->storePath.empty() ? status : 500;
}

// The object a selector names takes the custom data of an object body (null: none, 400),
// then goes to the store file. Caller holds both locks.
template <typename T>
int customise(Quorvane* service, const PointerList<T>& list, std::string_view selector, bool isCustom,
              const nlohmann::json* body, bool (Quorvane::*store)(T*))
{
    T* object = selectObject(list, selector, 64);
    if (!object || !isCustom)
        return 404;
    if (!body)
        return 400;
    object->applyCustom(*body);
    return storeStatus(service, (service->*store)(object), 200);
}

// Below "current/": devices, scopes or instances "/{selector}/custom", or
// "segments/{selector}". Both locks are held from the look-up to the store file's write.
int putCurrent(Quorvane* service, std::string_view rest, const std::string& body)
{
    if (!hasPrefix(rest, "/"))
        return 404;
    rest.remove_prefix(1);
    nlohmann::json value;
    const bool parsed = readPutBody(body, value) && value.is_object();
    model::Dataset& current = service->current;
    for (const char* collection : {"devices", "scopes", "instances"}) {
        if (!hasPrefix(rest, collection))
            continue;
        rest.remove_prefix(std::string_view(collection).size());
        if (!hasPrefix(rest, "/"))
            return 404;
        rest.remove_prefix(1);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
            return 404;
        const std::string_view selector = rest.substr(0, slash);
        const bool isCustom = rest.substr(slash + 1) == "custom";
        if (!service->tryLockBoth(10))
            return 504;
        const nlohmann::json* custom = parsed ? &value : nullptr;
        const std::string_view which = collection;
        const int status =
            which == "devices"  ? customise(service, current.devices, selector, isCustom, custom, &Quorvane::storeDevice)
            : which == "scopes" ? customise(service, current.scopes, selector, isCustom, custom, &Quorvane::storeScope)
                                : customise(service, current.instances, selector, isCustom, custom, &Quorvane::storeInstance);
        service->unlockStateAndData();
        return status;
    }
    if (!hasPrefix(rest, "segments"))
        return 404;
    rest.remove_prefix(8);
    if (!hasPrefix(rest, "/") || rest.find('/', 1) != std::string_view::npos)
        return 404;
    rest.remove_prefix(1);
    if (!service->tryLockBoth(10))
        return 504;
    int status = 404;
    // An empty selector is position 0: the first segment.
    if (model::Segment* segment = selectObject(current.segments, rest.empty() ? "0" : rest, 16)) {
        // A segment keeps its id: a body naming another one is refused.
        const auto id = parsed ? value.find("id") : value.end();
        status = !parsed || (id != value.end() && !(id->is_number_unsigned() && id->get<std::uint64_t>() == segment->id))
                     ? 400
                     : 200;
        if (status == 200) {
            value["id"] = segment->id;
            segment->fromJson(value);
            status = storeStatus(service, service->storeSegment(segment), status);
        }
    }
    service->unlockStateAndData();
    return status;
}

// Below "cache/": "vendors" or "grandmasters", each an array.
int putCache(Quorvane* service, std::string_view rest, const std::string& body)
{
    if (rest != "/vendors" && rest != "/grandmasters")
        return 404;
    nlohmann::json value;
    if (!readPutBody(body, value) || !value.is_array())
        return 400;
    if (!service->tryLockBoth(10))
        return 504;
    const bool stored = rest == "/vendors" ? service->storeVendors(value) : service->storeGrandmasters(value);
    const int status = storeStatus(service, stored, 200);
    service->unlockStateAndData();
    return status;
}

} // namespace

void Server::handlePut(const httplib::Request& request, httplib::Response& response)
{
    if (!authorize(request, response, true, nullptr)) {
        sendReply(request, response, nullptr);
        return;
    }
    Quorvane* service = Quorvane::getInstance();
    std::string_view sub = std::string_view(request.path).substr(4);
    if (sub == "/config") {
        putConfig(service, request, response);
        return;
    }
    if (hasPrefix(sub, "/current"))
        response.status = putCurrent(service, sub.substr(8), request.body);
    else if (hasPrefix(sub, "/cache"))
        response.status = putCache(service, sub.substr(6), request.body);
    else
        response.status = 404;
    sendReply(request, response, nullptr);
}

} // namespace qv2::api
