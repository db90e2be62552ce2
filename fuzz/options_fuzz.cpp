// The command line parser on arguments cut from the input at NUL bytes (as
// the kernel hands them over). It answers with options or with an exit and
// its text, nothing else; the integer and duration readers it uses get each
// argument on their own too, and a duration read is written and read back to
// the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"dockhand"};
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    const auto parsed = app::parseOptions(args);
    if (!parsed) FUZZ_CHECK(parsed.error().status == 0 || parsed.error().status == 2);

    for (std::size_t i = 1; i < args.size(); ++i) {
        (void)app::parseInteger(args[i]);
        const auto duration = app::parseDuration(args[i]);
        if (!duration) continue;
        const auto again = app::parseDuration(app::formatDuration(*duration));
        FUZZ_CHECK(again.has_value() && *again == *duration);
    }
    return 0;
}
