#pragma once

// What every request handler shares: the routes of a handler group, the
// fault answer of the router and the JSON answer.

#include <exception>
#include <string>

#include "errors/error.h"
#include "http/message.h"
#include "http/router.h"
#include "json/json.h"
#include "logging/logger.h"
#include "settings/settings.h"

namespace app {

// A route to one handler of a group; the route keeps a copy of the group,
// which holds only shared references to what it works on.
template <class Group>
void route(http::Router& router, const char* method, const char* path, const Group& group,
           void (Group::*handler)(http::Response&, const http::Request&) const) {
    router.handle(method, path, [group, handler](http::Response& w, const http::Request& r) { (group.*handler)(w, r); });
}

// The same for a handler that does not look at the request.
template <class Group>
void route(http::Router& router, const char* method, const char* path, const Group& group,
           void (Group::*handler)(http::Response&) const) {
    router.handle(method, path, [group, handler](http::Response& w, const http::Request&) { (group.*handler)(w); });
}

// The text logged for a fault that carries no message.
inline constexpr const char* kUnknownFault = "unknown exception";

// A fault escaped a handler: logs "http request panic" at error level with
// "value", "stack", "url", "method" and "remoteAddress", and answers 500 with
// the fault's text and a line break. Call it inside the catch block, so that
// the stack is taken while the fault is being handled.
void panicHandler(logging::Logger& log, http::Response& w, const http::Request& r, std::exception_ptr fault);

// 200 with "Content-Type" application/json and the encoded document; an
// encoding failure leaves the body empty.
void writeEncodedJson(const errors::Result<std::string>& encoded, http::Response& w);

// The settings record in its JSON form, inside a larger document.
void writeJson(json::Writer& w, const settings::Settings& s);

// The JSON answer for any value with a writeJson(json::Writer&, const T&).
template <class T>
void writeJsonResponse(const T& value, http::Response& w) {
    json::Writer writer;
    writeJson(writer, value);
    writeEncodedJson(writer.result(), w);
}

}  // namespace app
