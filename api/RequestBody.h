// Bounds on what a request may carry, and the one way route handlers read a JSON body.
//
// The body size is checked against the route's bound before the body is read (pre-routing,
// from Content-Length); a handler then calls parseRequestJson, which adds the nesting bound.
// New routes add their row to the table in RequestBody.cpp and read their body through
// parseRequestJson.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace qv2::api {

// Whether the HTTP library reads the body of a request with this method. Any other
// method's body is never read by it: the server drops it, or ends the connection after the
// reply, so that it is never read as a request of its own (WorkerPool.cpp).
bool bodyIsRead(std::string_view method);

// Largest body a request of this method and path may declare; longer ones answer 413
// without their body being read.
std::size_t maxBodySize(const std::string& method, const std::string& path);

// Whether a route takes its body as the parts of a form: uploads. Every other route reads
// JSON, whatever type the body declares.
bool bodyIsMultipart(const std::string& method, const std::string& path);

// The message of a 413 for a body longer than maxBodySize: which bound it met.
std::string bodyBoundMessage(const std::string& method, const std::string& path);

// The request body as JSON, nested at most maxJsonDepth deep. An empty body gives null
// when emptyIsNull, otherwise it fails like any text that is no JSON. On false, out is
// discarded and response.status is 400; the caller answers with it.
bool parseRequestJson(const httplib::Request& request, httplib::Response& response, nlohmann::json& out,
                      bool emptyIsNull = false);

} // namespace qv2::api
