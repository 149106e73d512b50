// The host's network interfaces, kept up to date by a thread of their own: a pass at once,
// then one every 5 seconds, and one at once when the kernel notifies a link change. Changes
// after the first pass go to Quorvane::onNetworkChange; a link seen going down goes to
// Quorvane::onLinkNotice first. The list and the flags are guarded by the data lock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/LinkWatcher.h"
#include "capture/NetworkInterface.h"

namespace qv2::net {

// One change found by a pass.
struct InterfaceChange {
    int code;           // changeAdded, changeRemoved, changeAddresses, changeLinkUp, changeLinkDown
    std::string name;
};

// Compares the records with libpcap's interface list and updates them: a record whose
// interface is still listed (not loopback, with an address, not "any") is refreshed, its
// link down while the interface is not up and running; a listed entry without a record
// that is up and running is added; records whose interface is no longer listed are
// removed. initialised picks the log text of an added record ("has been added" rather
// than "detected"). Result: at most one change per interface name, in the order found.
// Caller holds the data lock.
std::vector<InterfaceChange> updateInterfaces(std::vector<NetworkInterface>& interfaces, const pcap_if_t* list,
                                              bool initialised);

class Inventory {
public:
    // Starts the update thread; when it cannot start, isRunning() is false and an error
    // is logged. Any thread.
    Inventory();
    // Stops and joins the update thread. The caller must not hold the data lock (a pass
    // takes it); holding the state lock is fine, the thread only tries that one.
    ~Inventory();
    Inventory(const Inventory&) = delete;
    Inventory& operator=(const Inventory&) = delete;

    // The first pass is over (also when it failed). Takes the data lock.
    bool isInitialised();
    // The update thread goes on. Takes the data lock.
    bool isRunning();

    // The record at position, null when out of range. Takes the data lock for the search;
    // the record lives in the list, so callers hold the data lock while they use it.
    NetworkInterface* at(int position);
    // Position of a record of this list, -1 otherwise. Takes the data lock.
    int indexOf(const NetworkInterface* record);
    // The record with exactly this name, or null. Same lock rule as at().
    NetworkInterface* findByName(const std::string& name);
    // {"interfaces": [...]} in list order. Caller holds the data lock.
    nlohmann::json toJson() const;

private:
    void updateThread();
    void runPass();
    // Sleeps until the next pass is due (5 s, or a link notice); false when the inventory
    // is stopping. Notices go to the service as they arrive.
    bool waitForNextPass();

    bool initialised = false;                  // dataMutex
    bool running = true;                       // dataMutex
    std::vector<NetworkInterface> interfaces;  // dataMutex
    std::thread updater;

    LinkWatcher links;                         // cuts the sleep short on a notice or on stop
    std::mutex wakeMutex;
    bool stopping = false;                     // wakeMutex
};

} // namespace qv2::net
