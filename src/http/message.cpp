#include "http/message.h"

#include <algorithm>

#include "ascii/ascii.h"

namespace http {

namespace {

auto named(std::string_view name) {
    return [name](const Headers::Field& field) { return ascii::equalIgnoringCase(field.name, name); };
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
    const auto found = std::ranges::find_if(fields_, named(name));
    return found == fields_.end() ? std::string_view() : std::string_view(found->value);
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> found;
    for (const Field& field : fields_) {
        if (ascii::equalIgnoringCase(field.name, name)) found.emplace_back(field.value);
    }
    return found;
}

bool Headers::contains(std::string_view name) const { return std::ranges::any_of(fields_, named(name)); }

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(std::ranges::count_if(fields_, named(name)));
}

void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    fields_.push_back({std::string(name), std::string(value)});
}

void Headers::add(std::string_view name, std::string_view value) {
    const auto last = std::ranges::find_if(fields_.rbegin(), fields_.rend(), named(name));
    fields_.insert(last == fields_.rend() ? fields_.end() : last.base(), {std::string(name), std::string(value)});
}

void Headers::erase(std::string_view name) { std::erase_if(fields_, named(name)); }

void writeError(Response& response, std::string_view message, unsigned status) {
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.status = status;
    response.body.assign(message);
    response.body += '\n';
}

}  // namespace http
