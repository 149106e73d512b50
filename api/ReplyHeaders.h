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

// A whole reply that says the connection ends with it: without a body, or with the body
// {"message": reason phrase} the routes' failures carry (withMessage).
std::string closingReply(int status, bool withMessage = false);

} // namespace qv2::api
