#pragma once

// The faults a test plans for a stand-in's calls. A fault names the call as
// the stand-in records it ("StartDoc", "CoCreateInstance", "Invoke(Save)",
// "Shell_NotifyIcon(NIM_ADD)") and the occurrence it replaces: the n-th call
// of that name, counting from 1 since the stand-in was made, or every call
// (0). The call then answers what the fault holds instead of doing its work.
// Each stand-in has its own Fault record: the call, the occurrence and the
// answer fields of its interface.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::standin {

template <class F>
concept PlannedFault = requires(const F& fault) {
    { fault.call } -> std::convertible_to<std::string_view>;
    { fault.occurrence } -> std::convertible_to<int>;
};

// Not synchronised: the stand-in's call journal guards it.
template <PlannedFault Fault>
class FaultPlan {
public:
    // Of two faults for the same occurrence, the one planned later stands.
    void add(Fault fault) { faults_.push_back(std::move(fault)); }

    // Counts one more call of that name; its occurrence.
    int count(std::string_view call) { return ++counts_[std::string(call)]; }

    // The fault planned for that occurrence of the call, if any.
    [[nodiscard]] std::optional<Fault> find(std::string_view call, int occurrence) const {
        for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
            if (it->call == call && (it->occurrence == 0 || it->occurrence == occurrence)) return *it;
        }
        return std::nullopt;
    }

private:
    std::vector<Fault> faults_;
    std::map<std::string, int, std::less<>> counts_;
};

}  // namespace platform::standin
