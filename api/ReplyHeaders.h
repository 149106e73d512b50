// The headers every reply of the API's listeners carries, whoever makes it: the library
// for the routes (Server::setup), or the waiting room for a head it refuses before the
// library sees it.
#pragma once

#include <array>
#include <string>

namespace qv2::api {

struct HeaderLine {
    const char* name;
    const char* value;
};

extern const std::array<HeaderLine, 7> defaultHeaders;

// A whole reply without a body that says the connection ends with it.
std::string closingReply(int status);

} // namespace qv2::api
