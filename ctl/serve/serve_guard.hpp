#pragma once

// What every request of the page passes before a handler sees it, and how a
// body is read: the Host and the token, headers given once, the methods and
// paths that take a body, its type, its framing and its size. A refusal
// before the body is read ends the connection.

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "ctl/serve/serve_http.hpp"

namespace devip::ctl {

// The paths that take a body, by POST.
inline constexpr const char* POST_PATHS[] = {"/api/change", "/api/check", "/api/plan/check",
                                             "/api/plan/apply", "/api/plan/bulk"};

// Answers `body` as JSON with `status`.
void send_json(WebResponse& response, int status, const nlohmann::ordered_json& body);

// Answers {"error": why} with `status`.
void refuse(WebResponse& response, int status, const std::string& why);

// Answers as refuse does and ends the connection: the body is not read as a next request.
Guarded refuse_unread(WebResponse& response, int status, const std::string& why);

// Every request passes here first: Handled with the refusal of a request that
// must not get in (a foreign Host, no valid token, a header twice, a body
// where none belongs), Unhandled for one that goes on to its route.
Guarded guard(const WebService& service, const WebRequest& request, WebResponse& response);

// Reads a body of one of `types` (the first names it in the refusal), at most `limit` bytes.
// Returns true with `body`, or false after answering the refusal.
bool read_typed_body(const WebRequest& request, WebResponse& response, const BodyReader& reader,
                     std::initializer_list<const char*> types, std::size_t limit, const std::string& what,
                     std::string& body);

}  // namespace devip::ctl
