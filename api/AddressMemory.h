// What the API remembers of client addresses whose connections are gone: a value per
// address, for at most addressMemory addresses (RequestLimits.h), those seen least recently
// forgotten first. Used for the TLS handshakes an address leaves unfinished (Handshakes.h)
// and for the connections it leaves silent (ConnectionLedger.h). One thread's.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>

#include "api/RequestLimits.h"

namespace qv2::api {

template <class Value>
class AddressMemory {
public:
    // peer's value, a default one for an address not remembered; peer is seen now.
    Value& operator[](const std::string& peer)
    {
        auto [it, fresh] = values.try_emplace(peer);
        if (fresh) {
            order.push_back(peer);
            it->second.seen = std::prev(order.end());
            if (values.size() > addressMemory) {
                values.erase(order.front());
                order.pop_front();
            }
        } else {
            order.splice(order.end(), order, it->second.seen);
        }
        return it->second.value;
    }
    // peer's value, or null, without counting it as seen.
    const Value* find(const std::string& peer) const
    {
        const auto it = values.find(peer);
        return it == values.end() ? nullptr : &it->second.value;
    }
    void forget(const std::string& peer)
    {
        const auto it = values.find(peer);
        if (it == values.end())
            return;
        order.erase(it->second.seen);
        values.erase(it);
    }

private:
    struct Entry {
        Value value{};
        std::list<std::string>::iterator seen;
    };
    std::unordered_map<std::string, Entry> values;
    std::list<std::string> order;  // least recently seen first
};

} // namespace qv2::api
