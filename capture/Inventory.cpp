/*
 * Keeps a list of the host's network interfaces in step with what libpcap reports, using one
 * background thread. That thread alternates between runPass(), which fetches the list and merges
 * it through updateInterfaces(), and waitForNextPass(), which sleeps on the link watcher and
 * forwards its notices. The list and the two status flags are shared with callers under the data
 * lock, while the stop request has its own mutex so the sleeping thread can test it cheaply. Calls
 * into the service are made only after the data lock has been released.
 */
#include "capture/Inventory.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/Quorvane.h"
#include "foundation/Logger.h"
#include "foundation/Memory.h"

namespace qv2::net {

namespace {

constexpr int passSeconds = 5;
// A pass follows a link notice after this pause, which gathers the notices of one change
// (and bounds the passes a storm of notices can cause).
constexpr auto noticePause = std::chrono::milliseconds(200);

// A network interface of the host, whatever its link: an address (a MAC at least), not
// the loopback, not the pseudo-interface "any".
bool isListed(const pcap_if_t& entry)
{
    // The null test on the name must come before the std::string is built from it, which would be
    // undefined for a null pointer.
    return entry.addresses && entry.name && (entry.flags & PCAP_IF_LOOPBACK) == 0 && std::string(entry.name) != "any";
}

// An interface that enters the inventory: listed, up and running.
bool isUsable(const pcap_if_t& entry)
{
    // Comparing with the whole mask demands both flags; a mere non-zero test would also admit an
    // interface that is up but has no carrier.
    return isListed(entry) && (entry.flags & (PCAP_IF_UP | PCAP_IF_RUNNING)) == (PCAP_IF_UP | PCAP_IF_RUNNING);
}

} // namespace

std::vector<InterfaceChange> updateInterfaces(std::vector<NetworkInterface>& interfaces, const pcap_if_t* list,
                                              bool initialised)
{
    std::vector<InterfaceChange> changes;
    // The first code noted for a name wins, so a later finding about the same interface in this
    // pass is dropped.
    const auto note = [&changes](int code, const std::string& name) {
        const bool seen = std::any_of(changes.begin(), changes.end(),
                                      [&name](const InterfaceChange& change) { return change.name == name; });
        if (!seen)
            changes.push_back({code, name});
    };

    // One flag per record that existed before the pass; a flag still true after the walk means
    // that no listed entry matched the record. Records added below have no flag and so cannot be
    // removed in the same pass.
    std::vector<bool> pending(interfaces.size(), true);
    for (const pcap_if_t* entry = list; entry; entry = entry->next) {
        // An entry that has lost its addresses is skipped before the lookup, so its record stays
        // pending and is removed below.
        if (!isListed(*entry))
            continue;
        const auto known = std::find_if(interfaces.begin(), interfaces.end(),
                                        [entry](const NetworkInterface& record) { return record.name == entry->name; });
        // A known interface whose link went down stays: its record says so (a link change),
        // and only an interface the kernel no longer lists is removed.
        if (known != interfaces.end()) {
            const auto position = static_cast<std::size_t>(known - interfaces.begin());
            // If an entry repeats a name added earlier in this pass, its position lies beyond
            // pending: with two old records the new one is at 2, while the flags end at 1.
            if (position < pending.size())
                pending[position] = false;
            const int code = known->refresh(*entry, false);
            if (code != changeNone)
                note(code, known->name);
            continue;
        }
        if (!isUsable(*entry))
            continue;
        NetworkInterface& added = interfaces.emplace_back(*entry);
        // The fallback name uses the record's position at the time it is added: the third record
        // becomes "iface2".
        if (added.friendlyName.empty())
            added.friendlyName = "iface" + std::to_string(interfaces.size() - 1);
        qlog().info("Network interface %s (%s) [%d] %s", added.name.c_str(), added.macAddress.text.c_str(),
                    added.index, initialised ? "has been added" : "detected");
        note(changeAdded, added.name);
    }

    // Walks from the back so that an erase shifts only positions already handled. With records 0,
    // 1 and 2 of which 0 and 2 are gone, 2 is erased first and 0 keeps its place.
    for (std::size_t i = pending.size(); i-- > 0;) {
        if (!pending[i])
            continue;
        const NetworkInterface& gone = interfaces[i];
        qlog().info("Network interface %s (%s) [%d] has been removed", gone.name.c_str(), gone.macAddress.text.c_str(),
                    gone.index);
        // Must precede the erase, after which the reference gone no longer denotes this record.
        note(changeRemoved, gone.name);
        interfaces.erase(interfaces.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return changes;
}

Inventory::Inventory()
{
    try {
        // Started in the body rather than in the initialiser list, because the thread uses links
        // and wakeMutex, which are declared after updater and would not be constructed yet.
        updater = std::thread(&Inventory::updateThread, this);
    } catch (const std::system_error& failure) {
        {
            auto lock = lockData();
            running = false;
        }
        qlog().error("Could not execute network inventory thread: %s (%d)", failure.code().message().c_str(),
                     failure.code().value());
    }
    chargeMemory(sizeof(*this));
}

Inventory::~Inventory()
{
    {
        // The scope ends before the join: a pass under way may need this lock to finish. Clearing
        // running also cuts short the reports of that pass.
        auto lock = lockData();
        qlog().debug("Destructing network inventory, stopping update thread");
        running = false;
    }
    {
        std::lock_guard lock(wakeMutex);
        // Set before the wake, so that the thread finds it true as soon as its wait ends.
        stopping = true;
    }
    links.wake();
    if (updater.joinable())
        updater.join();
    unchargeMemory(sizeof(*this));
}

bool Inventory::isInitialised()
{
    auto lock = lockData();
    return initialised;
}

bool Inventory::isRunning()
{
    auto lock = lockData();
    return running;
}

NetworkInterface* Inventory::at(int position)
{
    auto lock = lockData();
    if (position < 0 || static_cast<std::size_t>(position) >= interfaces.size())
        return nullptr;
    // The pointer goes into the vector's storage, so a pass that adds or erases records can
    // invalidate it.
    return &interfaces[static_cast<std::size_t>(position)];
}

int Inventory::indexOf(const NetworkInterface* record)
{
    auto lock = lockData();
    // Compares addresses, not contents: a copy of a record gives -1.
    for (std::size_t i = 0; i < interfaces.size(); ++i)
        if (&interfaces[i] == record)
            return static_cast<int>(i);
    return -1;
}

NetworkInterface* Inventory::findByName(const std::string& name)
{
    auto lock = lockData();
    for (NetworkInterface& record : interfaces)
        if (record.name == name)
            return &record;
    return nullptr;
}

nlohmann::json Inventory::toJson() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const NetworkInterface& record : interfaces)
        list.push_back(record.toJson());
    return {{"interfaces", std::move(list)}};
}

void Inventory::updateThread()
{
    qlog().debug("Started execution of network inventory thread");
    runPass();
    while (waitForNextPass())
        runPass();
    qlog().debug("Stopped execution of network inventory thread");
}

bool Inventory::waitForNextPass()
{
    const auto stopped = [this] {
        std::lock_guard lock(wakeMutex);
        return stopping;
    };
    // The deadline is fixed once, so notices can bring the next pass forward but never push it
    // past five seconds.
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(passSeconds);
    bool noticed = false;
    for (auto now = std::chrono::steady_clock::now(); now < due && !stopped(); now = std::chrono::steady_clock::now()) {
        bool missed = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
        // After the first notice each wait lasts at most 200 ms, and a further notice starts that
        // pause again. Notices at 1.0 s and 1.1 s lead to a pass at about 1.3 s; if they keep
        // coming, the pass starts at the deadline.
        const std::vector<LinkNotice> notices = links.wait(noticed ? std::min(left, noticePause) : left, missed);
        // No lock held here: the service only takes the data lock for a notice.
        Quorvane* service = Quorvane::getInstance();
        for (const LinkNotice& notice : notices)
            if (service && isRunning())
                service->onLinkNotice(notice.name, notice.running);
        if (noticed && notices.empty())
            break;  // the change is complete: pass now
        // Dropped notices count as a notice too, since only a full pass can then tell what
        // changed.
        noticed = noticed || missed || !notices.empty();
    }
    return !stopped();
}

void Inventory::runPass()
{
    // Read before the pass because it decides whether changes are reported: the first pass fills
    // the list silently.
    const bool periodic = isInitialised();
    if (periodic)
        qlog().trace("Running periodical network inventory update (%d seconds)", passSeconds);
    else
        qlog().trace("Initiating setup of network inventory (interfaces and addresses)");

    pcap_if_t* list = nullptr;
    char error[PCAP_ERRBUF_SIZE] = "";
    if (pcap_findalldevs(&list, error) != 0) {
        // The records stay as they were; an empty list passed on here would remove them all.
        qlog().error("Could not get network inventory information: %s", error);
    } else {
        std::vector<InterfaceChange> changes;
        {
            auto lock = lockData();
            changes = updateInterfaces(interfaces, list, periodic);
        }
        pcap_freealldevs(list);
        if (periodic) {
            // No lock held here: the service's reaction only tries the state lock.
            Quorvane* service = Quorvane::getInstance();
            for (const InterfaceChange& change : changes) {
                // Tested before each change, so a shutdown begun during the reports stops the
                // remaining ones.
                if (!service || !isRunning())
                    break;
                service->onNetworkChange(change.code, change.name);
            }
            qlog().trace("Finished periodical network inventory update");
        } else {
            qlog().trace("Finished initial setup of network inventory");
        }
    }
    auto lock = lockData();
    // Set after a failed pass as well, so callers waiting for the first pass are not held up. The
    // next successful pass then reports the interfaces it finds as added.
    initialised = true;
}

} // namespace qv2::net
