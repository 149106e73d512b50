// A notifier passes events to the outside world: e-mail (SMTP), SNMP traps (SNMP) or
// syslog lines (Syslog). The event handler owns them, builds them with create() from the
// "notifiers" list and calls notify() on its dispatch thread, outside the service locks,
// one event at a time. Settings do not change after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "event/EventSnapshot.h"

namespace qv2::event::notifier {

class Notifier {
public:
    enum Type : std::int32_t { smtp = 0, snmp = 1, syslog = 2 };

    // A new SMTP, SNMP or Syslog notifier from one "notifiers" element, or null when its
    // "type" is no such name (any letter case) or it has no "config" object.
    static Notifier* create(const nlohmann::json& element);

    virtual ~Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Base: "events" only. Subclasses read their "config" object.
    virtual void configure(const nlohmann::json& element);
    // Work that may wait on the network (a name lookup), done once ahead of the events:
    // the sending thread calls it when it starts, with no service lock held.
    virtual void prepare() {}
    // Sends one event; true when it was delivered. Dispatch thread, no service lock held.
    virtual bool notify(const EventSnapshot& event) = 0;
    // Whether notify would try to send this event at all: false for settings that send
    // nothing, or an event this kind of receiver never gets. Only such events wait for
    // the notifier, and a false here is no failure of its receiver. Cheap, no lock taken.
    virtual bool takes(const EventSnapshot&) const { return true; }
    // The notifier as the log names it: its type and receiver, "SMTP notifier (host:25)".
    virtual std::string describe() const = 0;

    // Events of this kind go to this notifier (test events go to every notifier).
    bool accepts(std::int32_t kind) const { return kind >= 0 && kind < 64 && (events >> kind & 1); }

    // Asks a send in progress to give up soon (the handler stops), or lets sends run again.
    // Any thread; a notifier whose sends are bounded briefly anyway may ignore it.
    void setStopping(bool stop) { stopping.store(stop, std::memory_order_relaxed); }

    std::uint64_t id = 0;
    std::int32_t type;
    std::uint64_t events = 0;

protected:
    // Reads "events", then takes an id (data lock).
    Notifier(std::int32_t type, const nlohmann::json& element);

    std::atomic<bool> stopping{false};
};

// Notifier::Type whose name ("smtp", "snmp", "syslog") equals text ignoring case; -1 when
// none.
std::int32_t notifierTypeFromName(std::string_view text);
// "<kind> notifier (host:port)", an IPv6 address in brackets.
std::string receiverText(const char* kind, const std::string& host, std::uint16_t port);

} // namespace qv2::event::notifier
