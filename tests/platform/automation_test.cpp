// The portable automation rules (lookup order, argument order, failure texts,
// text conversion) against the stand-in's registry.

#include "platform/automation.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/automation_standin.h"

namespace {

using platform::Variant;
using platform::standin::AutomationStandin;

TEST(Variant, ReadsOnlyExactKinds) {
    EXPECT_EQ(Variant::ofI4(7).asI4(), 7);
    EXPECT_EQ(Variant::ofInt(7).asI4(), std::nullopt);
    EXPECT_EQ(Variant::ofI2(7).asI4(), std::nullopt);
    EXPECT_EQ(Variant::ofType(platform::kVtI4 | platform::kVtByRef).asI4(), std::nullopt);
    EXPECT_TRUE(Variant::ofType(platform::kVtBstr | platform::kVtByRef).byRef());
    EXPECT_EQ(Variant::ofType(platform::kVtBstr | platform::kVtByRef).asBstr(), nullptr);
    ASSERT_NE(Variant::ofText("x").asBstr(), nullptr);
    EXPECT_EQ(*Variant::ofText("x").asBstr(), u"x");
}

// An object that answers each method with a fixed Invoked and keeps nothing.
class Scripted final : public platform::standin::SimObject {
public:
    explicit Scripted(std::map<std::string, platform::Invoked, std::less<>> answers) : answers_(std::move(answers)) {}
    bool hasMember(std::string_view name) const override { return answers_.contains(name); }
    platform::Invoked invoke(std::string_view method, std::uint16_t, std::span<const Variant>,
                             std::span<const platform::DispId>) override {
        return answers_.find(method)->second;
    }

private:
    std::map<std::string, platform::Invoked, std::less<>> answers_;
};

constexpr platform::Guid kTestClsid{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class AutomationRules : public ::testing::Test {
protected:
    void SetUp() override {
        sim.registerObject("Test.Object", kTestClsid, [this] { return object; });
    }

    AutomationStandin sim;
    std::shared_ptr<Scripted> object = std::make_shared<Scripted>(std::map<std::string, platform::Invoked, std::less<>>{
        {"Echo", {0, Variant::ofI4(1), {}}},
        {"Fail", {platform::standin::kDispEException, {}, u"paper is out"}},
        {"FailBare", {platform::standin::kDispEException, {}, {}}},
        {"Name", {0, {}, {}}},
    });
};

TEST_F(AutomationRules, ApartmentIsEnteredAsSingleThreadedAndAlwaysLeft) {
    { const platform::Apartment apartment(sim); }
    EXPECT_EQ(sim.events(), (std::vector<std::string>{"CoInitializeEx(0xA)", "CoUninitialize"}));
}

TEST_F(AutomationRules, CreatesByProgIDInEveryServerContext) {
    const platform::Apartment apartment(sim);
    auto created = platform::createObject(sim, "Test.Object");
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(sim.events(), (std::vector<std::string>{"CoInitializeEx(0xA)", "CLSIDFromProgID(Test.Object)",
                                                      "CoCreateInstance(21)"}));
}

TEST_F(AutomationRules, FallsBackToTheClassIdentifierText) {
    const platform::Apartment apartment(sim);
    auto created = platform::createObject(sim, "{11111111-2222-3333-4444-555555555555}");
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(sim.events(),
              (std::vector<std::string>{"CoInitializeEx(0xA)",
                                        "CLSIDFromProgID({11111111-2222-3333-4444-555555555555})",
                                        "CLSIDFromString({11111111-2222-3333-4444-555555555555})",
                                        "CoCreateInstance(21)"}));
}

TEST_F(AutomationRules, ReportsTheFailureOfTheSecondLookup) {
    sim.inject({.call = "CLSIDFromProgID", .hr = platform::standin::kRegDBEClassNotReg});
    const platform::Apartment apartment(sim);
    auto created = platform::createObject(sim, "No.Such");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "Invalid class string");
}

TEST_F(AutomationRules, StepFailuresCarryTheSystemMessage) {
    struct Case {
        const char* label;
        const char* call;
        platform::HResult hr;
        std::string text;
    };
    const Case cases[] = {
        {"create", "CoCreateInstance", platform::standin::kRegDBEClassNotReg, "Class not registered"},
        {"query", "QueryInterface", platform::standin::kENoInterface, "No such interface supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AutomationStandin local;
        local.registerObject("Test.Object", kTestClsid, [this] { return object; });
        local.inject({.call = c.call, .hr = c.hr});
        const platform::Apartment apartment(local);
        const errors::Status reached = [&]() -> errors::Status {
            auto created = platform::createObject(local, "Test.Object");
            if (!created) return errors::forward(created);
            auto dispatch = platform::queryDispatch(local, **created);
            if (!dispatch) return errors::forward(dispatch);
            return {};
        }();
        ASSERT_FALSE(reached);
        EXPECT_EQ(reached.error().text(), c.text);
    }
}

TEST_F(AutomationRules, CreatingOutsideAnApartmentFails) {
    auto created = platform::createObject(sim, "Test.Object");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "CoInitialize has not been called.");
}

TEST_F(AutomationRules, CallsByNameWithArgumentsReversedForInvoke) {
    const platform::Apartment apartment(sim);
    auto created = platform::createObject(sim, "Test.Object");
    ASSERT_TRUE(created);
    auto dispatch = platform::queryDispatch(sim, **created);
    ASSERT_TRUE(dispatch);
    const Variant args[] = {Variant::ofI4(1), Variant::ofText("b"), Variant::ofR8(2.5)};
    auto answer = platform::callMethod(sim, **dispatch, "Echo", args);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, Variant::ofI4(1));

    const auto calls = sim.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "Echo");
    EXPECT_EQ(calls[0].flags, platform::kDispatchMethod);
    EXPECT_EQ(calls[0].args, (std::vector<Variant>{args[0], args[1], args[2]}));
    EXPECT_TRUE(calls[0].named.empty());
    EXPECT_EQ(calls[0].lcid, platform::kLangEnglishUS);
}

TEST_F(AutomationRules, PutsAPropertyWithItsNamedArgument) {
    const platform::Apartment apartment(sim);
    auto created = platform::createObject(sim, "Test.Object");
    auto dispatch = platform::queryDispatch(sim, **created);
    ASSERT_TRUE(dispatch);
    ASSERT_TRUE(platform::putProperty(sim, **dispatch, "Name", Variant::ofText("x")));
    const auto calls = sim.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, platform::kDispatchPropertyPut);
    EXPECT_EQ(calls[0].named, (std::vector<platform::DispId>{platform::kDispIdPropertyPut}));
    EXPECT_EQ(calls[0].args, (std::vector<Variant>{Variant::ofText("x")}));
}

TEST_F(AutomationRules, CallFailuresCarryTheDescription) {
    sim.inject({.call = "GetIDsOfNames(Name)", .hr = platform::standin::kDispEUnknownName});
    const platform::Apartment apartment(sim);
    auto created = platform::createObject(sim, "Test.Object");
    auto dispatch = platform::queryDispatch(sim, **created);
    ASSERT_TRUE(dispatch);
    struct Case {
        const char* method;
        std::string text;
    };
    const Case cases[] = {
        {"Fail", "Exception occurred. (paper is out)"},
        {"FailBare", "Exception occurred."},
        {"Name", "Unknown name."},
        {"Missing", "Unknown name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto answer = platform::callMethod(sim, **dispatch, c.method);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.text);
    }
}

// "Test.Parent", registered in the stand-in, answers "Make" with the child;
// the object "Make" answered with, called in the current apartment.
std::shared_ptr<platform::Dispatch> madeByParent(AutomationStandin& sim, std::shared_ptr<Scripted> child) {
    auto parent = std::make_shared<Scripted>(std::map<std::string, platform::Invoked, std::less<>>{
        {"Make", {0, Variant::ofObject(sim.wrap(std::move(child), "Child")), {}}},
    });
    constexpr platform::Guid kParent{0x1, 0x2, 0x3, {}};
    sim.registerObject("Test.Parent", kParent, [parent] { return parent; });
    auto created = platform::createObject(sim, "Test.Parent");
    if (!created) return nullptr;
    auto dispatch = platform::queryDispatch(sim, **created);
    if (!dispatch) return nullptr;
    auto made = platform::callMethod(sim, **dispatch, "Make");
    return made ? made->asObject() : nullptr;
}

std::shared_ptr<Scripted> saver() {
    return std::make_shared<Scripted>(std::map<std::string, platform::Invoked, std::less<>>{
        {"Save", {0, Variant::ofI4(5), {}}},
    });
}

TEST_F(AutomationRules, AnsweredObjectsCanBeCalled) {
    const platform::Apartment apartment(sim);
    const auto object = madeByParent(sim, saver());
    ASSERT_NE(object, nullptr);
    auto saved = platform::callMethod(sim, *object, "Save");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, Variant::ofI4(5));
}

// The registry's factory holds the parent, which holds the answered object:
// the stand-in must still let go of them when it ends.
TEST(AutomationStandinLifetime, AnsweredObjectsDoNotOutliveTheirHolders) {
    const auto child = saver();
    std::shared_ptr<platform::Dispatch> kept;
    {
        AutomationStandin sim;
        const platform::Apartment apartment(sim);
        kept = madeByParent(sim, child);
        ASSERT_NE(kept, nullptr);
    }
    // A reference held past the stand-in's end keeps the object, disconnected.
    const auto id = kept->getIDsOfNames(u"Save", platform::kLangNeutral);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), platform::standin::kRpcEDisconnected);
    kept.reset();
    EXPECT_EQ(child.use_count(), 1);  // only the test's own reference is left
}

// The fiscal printer is driven for every receipt and status check as long as
// the service runs: the record keeps the most recent calls only.
TEST_F(AutomationRules, RecordKeepsTheMostRecentCalls) {
    using platform::standin::kLogCapacity;
    const platform::Apartment apartment(sim);
    auto created = platform::createObject(sim, "Test.Object");
    ASSERT_TRUE(created);
    auto dispatch = platform::queryDispatch(sim, **created);
    ASSERT_TRUE(dispatch);
    ASSERT_TRUE(platform::callMethod(sim, **dispatch, "Name"));
    for (std::size_t i = 0; i < kLogCapacity; ++i) {
        ASSERT_TRUE(platform::callMethod(sim, **dispatch, "Echo", std::vector{Variant::ofI4(static_cast<int>(i))}));
    }
    const auto calls = sim.calls();
    ASSERT_EQ(calls.size(), kLogCapacity);
    EXPECT_EQ(calls.front().args, std::vector{Variant::ofI4(0)});
    EXPECT_EQ(calls.back().args, std::vector{Variant::ofI4(static_cast<int>(kLogCapacity) - 1)});
    const auto events = sim.events();
    ASSERT_EQ(events.size(), kLogCapacity);
    EXPECT_EQ(events.front(), "Echo");
}

TEST(ResultText, ComposesTheSystemMessageAndItsFailures) {
    constexpr platform::HResult kUnknown = static_cast<platform::HResult>(0x80041234);
    struct Case {
        const char* label;
        platform::HResult hr;
        std::u16string description;
        void (*setup)(AutomationStandin&);
        std::string text;
    };
    const Case cases[] = {
        {"message, line break removed", platform::standin::kCoEClassString, u"", nullptr, "Invalid class string"},
        {"description appended", platform::standin::kDispEException, u"lid open", nullptr,
         "Exception occurred. (lid open)"},
        {"no message", kUnknown, u"", nullptr,
         "error -2147216844 (FormatMessage failed with: The system cannot find message text for message number "
         "0x%1 in the message file for %2.)"},
        {"no message, with description", kUnknown, u"jam", nullptr,
         "error -2147216844 (FormatMessage failed with: The system cannot find message text for message number "
         "0x%1 in the message file for %2.) (jam)"},
        {"no message for the failure either", kUnknown, u"",
         [](AutomationStandin& s) { s.removeMessage(platform::standin::kErrorMrMidNotFound); },
         "error -2147216844 (FormatMessage failed with: winapi error #317)"},
        {"failure text in the default language", kUnknown, u"",
         [](AutomationStandin& s) {
             s.withoutUsEnglish();
             s.setMessage(platform::standin::kErrorMrMidNotFound, u"nerastas\r\n\r\n");
         },
         "error -2147216844 (FormatMessage failed with: nerastas)"},
        {"message too long for the buffer", platform::standin::kCoEClassString, u"",
         [](AutomationStandin& s) {
             s.setMessage(0x800401F3, std::u16string(300, u'x'));
         },
         "error -2147221005 (FormatMessage failed with: The data area passed to a system call is too small.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AutomationStandin sim;
        if (c.setup != nullptr) c.setup(sim);
        EXPECT_EQ(platform::resultText(sim, c.hr, c.description), c.text);
    }
}

}  // namespace
