/*
 * Sets up the API server, keeps the users and their log-in sessions, and assembles the information
 * document. Changes to the users go to the list and to the "users" section of the config, which is
 * then rewritten to its file. A session is found by address and username at log-in and by those
 * plus its token afterwards; each of these searches also removes the expired sessions it passes,
 * so no separate clean-up is needed here.
 */
#include "core/Quorvane.h"

#include "api/Server.h"
#include "api/Session.h"
#include "api/User.h"
#include "capture/Inventory.h"
#include "core/ConfigFile.h"
#include "foundation/Logger.h"
#include "foundation/MemoryStore.h"

namespace qv2 {

void Quorvane::applyApiSection()
{
    if (!soloMode()) {
        if (sectionDiffers("api"))
            configureApi(currentConfig.contains("api") ? currentConfig["api"] : nlohmann::json());
        return;
    }
    // Solo mode: local HTTP on soloPort only, built once; later "api" changes are ignored.
    if (apiServer)
        return;
    nlohmann::json solo = {{"http", {{"enabled", true}, {"port", soloPort}}},
                           {"https", {{"enabled", false}, {"port", 443}, {"cert", ""}, {"key", ""}}}};
    const auto api = currentConfig.find("api");
    // Only fileServer is taken from the configured section; ports and HTTPS stay as fixed above.
    if (api != currentConfig.end() && api->is_object() && api->contains("fileServer"))
        solo["fileServer"] = (*api)["fileServer"];
    configureApi(solo);
}

void Quorvane::configureApi(const nlohmann::json& section)
{
    if (apiServer)
        apiServer->configure(section);
    else
        apiServer = new api::Server(section);
}

// Replaces the whole list. An entry without username, password or salt is dropped from the list
// and so also from the rewritten config file.
void Quorvane::setUsers(const nlohmann::json& section)
{
    // Read before the clear, after which it would be true on each apply.
    const bool starting = users.empty();  // the first apply of this service
    users.clear();
    nlohmann::json written = nlohmann::json::array();
    if (section.is_array()) {
        for (const auto& entry : section) {
            auto* user = new api::User(entry);
            if (user->username.empty() || user->password.empty() || user->salt.empty()) {
                delete user;
                continue;
            }
            users.pushBack(user);
            written.push_back(user->toJson(-1, false));
        }
    }
    // The list does not stay empty: a missing section or [] yields this one account, which is
    // written to the config as well.
    if (users.empty()) {
        auto* user = new api::User("quorvane", "vemp", true);
        users.pushBack(user);
        written.push_back(user->toJson(-1, false));
    }
    // Anyone who reads the manual knows this password: say so once, at start.
    if (const api::User* user = findUser("quorvane"); starting && user && user->matchesPlainPassword("vemp"))
        qlog().warning("User quorvane still has the default password: change it");
    // Assigning by key throws on an array or scalar, so such a config is replaced by an empty
    // object first.
    if (!currentConfig.is_object())
        currentConfig = nlohmann::json::object();
    currentConfig["users"] = std::move(written);
    rewriteConfigFile();
}

api::User* Quorvane::findUser(const std::string& username)
{
    for (api::User* user : users.items())
        if (user->username == username)
            return user;
    return nullptr;
}

void Quorvane::changePassword(const std::string& username, const std::string& clientHash)
{
    nlohmann::json written = nlohmann::json::array();
    bool matched = false;
    for (api::User* user : users.items()) {
        if (user->username == username) {
            user->setPassword(clientHash);
            matched = true;
        }
        // Unchanged users are collected too, because the array replaces the whole section.
        written.push_back(user->toJson(-1, false));
    }
    if (!matched)
        return;
    currentConfig["users"] = std::move(written);
    rewriteConfigFile();
}

// True means the entry at position is gone and its successor has moved there, so the loops
// continue without advancing: if index 1 of 4 expires, the former index 2 is looked at next, again
// as 1.
bool Quorvane::dropIfExpired(std::uint32_t position)
{
    if (!sessions.at(position)->isExpired())
        return false;
    sessions.erase(position);
    return true;
}

// Reuses the session of the same address and username, if there is one; null means that no token
// could be made.
api::Session* Quorvane::findOrCreateSession(const std::string& address, const std::string& username)
{
    for (std::uint32_t i = 0; i < sessions.size();) {
        if (dropIfExpired(i))
            continue;
        api::Session* session = sessions.at(i);
        if (session->address == address && session->username == username) {
            // A log-in is a use: the session lives another 900 s from now.
            session->touch();
            return session;
        }
        ++i;
    }
    auto* session = new api::Session(address, username);
    if (session->token.empty()) {
        delete session;
        return nullptr;
    }
    // Bounded: log-ins from ever new addresses push out the least recently used session.
    if (sessions.size() >= sessionLimit) {
        // The search above found no match and has already removed the expired entries, so only
        // live ones compete here. On equal lastUse the lower index goes: 50, 30, 30 evicts index
        // 1.
        std::uint32_t oldest = 0;
        for (std::uint32_t i = 1; i < sessions.size(); ++i)
            if (sessions.at(i)->lastUse < sessions.at(oldest)->lastUse)
                oldest = i;
        sessions.erase(oldest);
    }
    sessions.pushBack(session);
    return session;
}

api::Session* Quorvane::validateSession(const std::string& token, const std::string& address,
                                        const std::string& username)
{
    for (std::uint32_t i = 0; i < sessions.size();) {
        if (dropIfExpired(i))
            continue;
        api::Session* session = sessions.at(i);
        if (session->address == address && session->username == username
            && api::constantTimeEquals(session->token, token)) {
            // setUsers leaves the sessions alone, so one may outlast its user; it is ended here at
            // its next use.
            if (!findUser(username)) {
                sessions.erase(i);
                return nullptr;
            }
            session->touch();
            return session;
        }
        ++i;
    }
    return nullptr;
}

// Unlike validateSession this does not look the user up, so a session whose user is gone can still
// be dropped.
bool Quorvane::dropSession(const std::string& token, const std::string& address, const std::string& username)
{
    for (std::uint32_t i = 0; i < sessions.size();) {
        if (dropIfExpired(i))
            continue;
        const api::Session* session = sessions.at(i);
        if (session->address == address && session->username == username
            && api::constantTimeEquals(session->token, token)) {
            sessions.erase(i);
            return true;
        }
        ++i;
    }
    return false;
}

nlohmann::json Quorvane::getInfo(bool detailed)
{
    nlohmann::json info = {{"name", "PTP Quorvane"},
                           {"version", "2.2.2"},
                           {"buildDate", "2026-05-19T13:25:54"},
                           {"platform", "Linux"},
                           {"running", captureRunning}};
    if (!detailed)
        return info;
    nlohmann::json wrapped = {{"info", std::move(info)}, {"config", currentConfig}, {"captures", captures.toJson()}};
    if (runningSupervisor)
        wrapped["supervision"] = supervisionStatus();
    // Held to the end, so that the inventory, model and event parts describe the same moment.
    std::lock_guard data(dataMutex);
    // An absent store or inventory shows as null, whereas the supervision key is left out when no
    // supervisor is set.
    wrapped["memory"] = memoryStore ? memoryStore->toJson() : nlohmann::json();
    wrapped["network"] = inventory ? inventory->toJson() : nlohmann::json();
    wrapped["current"] = current.toJson();
    wrapped["cache"] = cache.toJson();
    // The list is newest first; "oldest" only when it differs from "latest".
    wrapped["events"] = {{"count", events.size()},
                         {"latest", events.empty() ? nlohmann::json() : events.front()->toJson(-1)},
                         {"oldest", events.size() < 2 ? nlohmann::json() : events.back()->toJson(-1)}};
    return wrapped;
}

} // namespace qv2
