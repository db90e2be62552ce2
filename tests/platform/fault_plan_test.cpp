// The plan every stand-in's faults go through: which occurrence of a call a
// fault answers for, and which of two faults stands.

#include "platform/sim/fault_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Fault {
    std::string call;
    int occurrence = 0;
    int answer = 0;
};

// The answer for the next call of that name, or -1 when no fault stands.
int next(platform::standin::FaultPlan<Fault>& plan, std::string_view call) {
    const auto fault = plan.find(call, plan.count(call));
    return fault ? fault->answer : -1;
}

TEST(FaultPlan, OccurrencesAreCountedPerCallName) {
    platform::standin::FaultPlan<Fault> plan;
    plan.add({.call = "StartPage", .occurrence = 2, .answer = 7});
    EXPECT_EQ(next(plan, "StartPage"), -1);
    EXPECT_EQ(next(plan, "EndPage"), -1);  // another name leaves the count alone
    EXPECT_EQ(next(plan, "StartPage"), 7);
    EXPECT_EQ(next(plan, "StartPage"), -1);
}

TEST(FaultPlan, AFaultForEveryCallAndTheLaterPlannedStands) {
    platform::standin::FaultPlan<Fault> plan;
    plan.add({.call = "GetMessage", .answer = 1});
    EXPECT_EQ(next(plan, "GetMessage"), 1);
    EXPECT_EQ(next(plan, "GetMessage"), 1);
    // Planned later for the fourth call only: it stands there, the first elsewhere.
    plan.add({.call = "GetMessage", .occurrence = 4, .answer = 2});
    EXPECT_EQ(next(plan, "GetMessage"), 1);
    EXPECT_EQ(next(plan, "GetMessage"), 2);
    EXPECT_EQ(next(plan, "GetMessage"), 1);
    // A call looked at again keeps its occurrence.
    EXPECT_EQ(plan.find("GetMessage", 4)->answer, 2);
}

}  // namespace
