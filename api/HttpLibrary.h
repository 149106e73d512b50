// cpp-httplib as the API uses it: with TLS. Included only by the API's own sources, so the
// rest of the service never sees the library.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace qv2::api {

// Finishes a reply: no status yet means 200; a status above 299 without a body of its own
// gets {"message": message or the reason phrase} and, when logFailure, the error line;
// otherwise a non-null value goes out as compact JSON.
void sendReply(const httplib::Request& request, httplib::Response& response, const nlohmann::json& value,
               bool logFailure = true, const std::string& message = "");

// A request body as JSON; anything unparsable counts as null.
nlohmann::json parseBody(const std::string& body);

// The value of the first header named exactly "Authorization" (another spelling counts
// as absent), or null.
const std::string* authorizationHeader(const httplib::Request& request);

} // namespace qv2::api
