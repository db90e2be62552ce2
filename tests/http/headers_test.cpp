// The header fields the handlers see: matched without regard to letter case,
// fields of one name kept together in the order the wire shows them.

#include "http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const http::Headers& headers) {
    Fields out;
    for (const auto& field : headers) out.emplace_back(field.name, field.value);
    return out;
}

TEST(Headers, NamesMatchWithoutRegardToLetterCase) {
    http::Headers h;
    h.add("Content-Type", "text/plain");
    h.add("vary", "Origin");
    h.add("VARY", "Cookie");
    EXPECT_EQ(h.get("content-type"), "text/plain");
    EXPECT_TRUE(h.contains("CONTENT-TYPE"));
    EXPECT_EQ(h.count("Vary"), 2u);
    EXPECT_EQ(h.values("Vary"), (std::vector<std::string_view>{"Origin", "Cookie"}));
    // A name is kept as it was given.
    EXPECT_EQ(fieldsOf(h), (Fields{{"Content-Type", "text/plain"}, {"vary", "Origin"}, {"VARY", "Cookie"}}));
    EXPECT_EQ(h.get("Location"), "");
    EXPECT_FALSE(h.contains("Location"));
}

TEST(Headers, FieldsOfOneNameStayTogether) {
    struct Case {
        const char* label;
        void (*change)(http::Headers&);
        Fields after;
    };
    const Case cases[] = {
        {"added after the last of its name", [](http::Headers& h) { h.add("vary", "Cookie"); },
         {{"Vary", "Origin"}, {"vary", "Cookie"}, {"Allow", "GET"}}},
        {"a new name after all", [](http::Headers& h) { h.add("Date", "today"); },
         {{"Vary", "Origin"}, {"Allow", "GET"}, {"Date", "today"}}},
        {"set replaces every field of its name, after all others", [](http::Headers& h) { h.set("VARY", "*"); },
         {{"Allow", "GET"}, {"VARY", "*"}}},
        {"erase takes every field of its name", [](http::Headers& h) { h.erase("vary"); }, {{"Allow", "GET"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        http::Headers h;
        h.add("Vary", "Origin");
        h.add("Allow", "GET");
        c.change(h);
        EXPECT_EQ(fieldsOf(h), c.after);
    }
}

}  // namespace
