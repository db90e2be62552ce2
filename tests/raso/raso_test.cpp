// The print cycle against the simulated "POS.SA97": call sequence, argument
// kinds and values, device checks, the result-code rule and the release order.

#include "raso/raso.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cashop.h"
#include "platform/linux/fiscal_driver.h"
#include "raso/util.h"
#include "support/cash_op.h"

namespace {

using platform::Variant;
using platform::standin::Answer;
using platform::standin::FiscalBuilder;
using platform::standin::FiscalTerminal;
using Methods = std::vector<std::string>;

using support::cashOp;

errors::Status print(FiscalTerminal& t, const core::CashOp& op = cashOp()) {
    return raso::print(*t.automation, op, "COM3", 57600);
}

const Methods kPrinted = {"Init", "GetParameter", "GetParameter", "FBegin", "PrintLine",
                          "FOperationEx", "FFinish3", "GetParameter", "Close"};

// The arguments of the n-th call of a method.
std::vector<Variant> argsOf(const FiscalTerminal& t, std::string_view method, std::size_t nth = 0) {
    for (const auto& call : t.automation->calls()) {
        if (call.method == method && nth-- == 0) return call.args;
    }
    ADD_FAILURE() << "no call " << method;
    return {};
}

Variant I4(std::int32_t v) { return Variant::ofI4(v); }
Variant R8(double v) { return Variant::ofR8(v); }
Variant Text(std::string_view v) { return Variant::ofText(v); }

TEST(Print, PrintsEachTypeWithItsOpeningAndTitle) {
    struct Case {
        const char* type;
        std::string opener;
        std::vector<Variant> openerArgs;
        std::string title;
    };
    const Case cases[] = {
        {"n", "FBegin", {}, "Statymas"},
        {"r", "FStart", {I4(1)}, "Atsaukimas"},
        {"w", "FStart", {I4(1)}, "Laimejimas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        FiscalTerminal t = FiscalBuilder().build();
        ASSERT_TRUE(print(t, cashOp(c.type)));
        Methods expected = kPrinted;
        expected[3] = c.opener;
        EXPECT_EQ(t.automation->methods(), expected);
        EXPECT_EQ(argsOf(t, "Init"), (std::vector<Variant>{Text("COM3"), I4(57600), I4(3)}));
        EXPECT_EQ(argsOf(t, "GetParameter", 0), (std::vector<Variant>{I4(1081)}));
        EXPECT_EQ(argsOf(t, "GetParameter", 1), (std::vector<Variant>{I4(1015)}));
        EXPECT_EQ(argsOf(t, c.opener), c.openerArgs);
        EXPECT_EQ(argsOf(t, "PrintLine"), (std::vector<Variant>{Text("Bilieto numeris: 17")}));
        EXPECT_EQ(argsOf(t, "FOperationEx"), (std::vector<Variant>{I4(17), Text(c.title), R8(1.0), Text("VNT."),
                                                                   R8(12.5), Text("EUR"), I4(0), I4(0)}));
        EXPECT_EQ(argsOf(t, "FFinish3"), (std::vector<Variant>{Text(" "), R8(0.0), I4(0), Text(" "), R8(0.0), I4(0),
                                                               Text("GRYNAISIAIS"), R8(12.5), I4(0)}));
        EXPECT_EQ(argsOf(t, "GetParameter", 2), (std::vector<Variant>{I4(1015)}));
        EXPECT_EQ(argsOf(t, "Close"), std::vector<Variant>{});
        const auto receipts = t.printer->receipts();
        ASSERT_EQ(receipts.size(), 1u);
        EXPECT_EQ(receipts[0].result, "printed");
        EXPECT_EQ(receipts[0].title, c.title);
    }
}

TEST(Print, ReleasesInReverseOrderAfterClose) {
    FiscalTerminal t = FiscalBuilder().build();
    ASSERT_TRUE(print(t));
    const auto events = t.automation->events();
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(Methods(events.begin(), events.begin() + 4),
              (Methods{"CoInitializeEx(0xA)", "CLSIDFromProgID(POS.SA97)", "CoCreateInstance(21)",
                       "QueryInterface(IDispatch)"}));
    EXPECT_EQ(Methods(events.end() - 4, events.end()),
              (Methods{"Close", "Release(IDispatch)", "Release(IUnknown)", "CoUninitialize"}));
}

TEST(Print, InitMustAnswerTheIntegerZero) {
    struct Case {
        const char* label;
        Variant answer;
    };
    const Case cases[] = {
        {"I2 0", Variant::ofI2(0)},
        {"INT 0", Variant::ofInt(0)},
        {"UI4 0", Variant::ofUI4(0)},
        {"EMPTY", Variant()},
        {"I4 by reference", Variant::ofType(platform::kVtI4 | platform::kVtByRef)},
        {"R8 0", Variant::ofR8(0)},
        {"I4 1", I4(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FiscalTerminal t = FiscalBuilder().init(c.answer).build();
        auto status = print(t);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().is(raso::cannotInitialize()));
        EXPECT_EQ(status.error().text(), "cannot initialize raso block");
        EXPECT_EQ(t.automation->events(),
                  (Methods{"CoInitializeEx(0xA)", "CLSIDFromProgID(POS.SA97)", "CoCreateInstance(21)",
                           "QueryInterface(IDispatch)", "Init", "Release(IDispatch)", "Release(IUnknown)",
                           "CoUninitialize"}));
    }
}

TEST(Print, UnreadableDeviceAnswersFail) {
    struct Case {
        const char* label;
        Variant answer;
    };
    const Case cases[] = {
        {"I2", Variant::ofI2(0)},
        {"INT", Variant::ofInt(0)},
        {"UI4", Variant::ofUI4(0)},
        {"EMPTY", Variant()},
        {"by reference", Variant::ofType(platform::kVtI4 | platform::kVtByRef)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (std::int32_t parameter : {1081, 1015}) {
            SCOPED_TRACE(parameter);
            FiscalTerminal t = FiscalBuilder().answerParameter(parameter, Answer::of(c.answer)).build();
            auto status = print(t);
            ASSERT_FALSE(status);
            EXPECT_TRUE(status.error().is(raso::unreadableCode()));
            EXPECT_EQ(t.automation->methods().back(), "Close");
        }
        FiscalTerminal t = FiscalBuilder().answer("FBegin", Answer::of(c.answer)).build();
        auto status = print(t);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().is(raso::unreadableCode()));
    }
}

TEST(Print, DeviceConditions) {
    struct Case {
        const char* label;
        FiscalBuilder device;
        std::string text;  // empty: printed
        const errors::Error* fixed = nullptr;
    };
    const Case cases[] = {
        {"0", FiscalBuilder().condition(0), ""},
        {"1", FiscalBuilder().condition(1), ""},
        {"2", FiscalBuilder().condition(2), ""},
        {"2021", FiscalBuilder().condition(2021), "insufficient raso printing paper", &raso::insufficientPaper()},
        {"2022", FiscalBuilder().condition(2022), "insufficient external raso printer printing paper",
         &raso::insufficientExternalPaper()},
        {"2023", FiscalBuilder().condition(2023), "raso lid is open", &raso::lidOpen()},
        {"2024", FiscalBuilder().condition(2024), "raso cutter is not functioning", &raso::cutterNotFunctioning()},
        {"2025", FiscalBuilder().condition(2025), "raso is not functioning", &raso::notFunctioning()},
        {"1012 detail 12", FiscalBuilder().condition(1012).detail(12), ""},
        {"1012 detail 0", FiscalBuilder().condition(1012).detail(0), ""},
        {"1012 detail 5", FiscalBuilder().condition(1012).detail(5), "error code: 5"},
        {"1012 detail -3", FiscalBuilder().condition(1012).detail(-3), "error code: -3"},
        {"1012 detail unreadable", FiscalBuilder().condition(1012).answer("LastErrorFB", Answer::of(Variant::ofI2(0))),
         "cannot read raso error code", &raso::unreadableCode()},
        {"1012 detail call fails",
         FiscalBuilder().condition(1012).answer("LastErrorFB", Answer::failure(platform::standin::kDispEException)),
         "Exception occurred."},
        {"7", FiscalBuilder().condition(7).errorText(7, Text("popieriaus strigtis")), "popieriaus strigtis"},
        {"2020", FiscalBuilder().condition(2020).errorText(2020, Text("ryšio klaida")), "ryšio klaida"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FiscalTerminal t = c.device.build();
        auto status = print(t);
        if (c.text.empty()) {
            EXPECT_TRUE(status) << status.error().text();
            EXPECT_EQ(t.printer->receipts().size(), 1u);
            continue;
        }
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.text);
        if (c.fixed != nullptr) {
            EXPECT_TRUE(status.error().is(*c.fixed));
        }
        EXPECT_TRUE(t.printer->receipts().empty());
        EXPECT_EQ(t.automation->methods().back(), "Close");
    }
}

TEST(Print, FailingCodesAskForTheDriversText) {
    struct Case {
        const char* label;
        std::int32_t code;
        Variant text;
        std::string expected;
    };
    const Case cases[] = {
        {"-1 is no success", -1, Text("neigiamas kodas"), "neigiamas kodas"},
        {"3", 3, Text("čekis jau atidarytas"), "čekis jau atidarytas"},
        {"text not a BSTR", 7, Variant(), ""},
        {"text by reference", 7, Variant::ofType(platform::kVtBstr | platform::kVtByRef), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FiscalTerminal t = FiscalBuilder().result("FFinish3", c.code).errorText(c.code, c.text).build();
        auto status = print(t);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.expected);
        EXPECT_EQ(argsOf(t, "GetErrorText"), (std::vector<Variant>{I4(c.code), I4(0)}));
        EXPECT_EQ(t.automation->methods(), (Methods{"Init", "GetParameter", "GetParameter", "FBegin", "PrintLine",
                                                    "FOperationEx", "FFinish3", "GetErrorText", "Close"}));
    }
}

TEST(Print, ClearsAReceiptLeftOpen) {
    struct Case {
        const char* label;
        FiscalBuilder device;
        Methods methods;
        std::string text;  // empty: printed
    };
    const Case cases[] = {
        {"state 1", FiscalBuilder().openReceipt(1),
         {"Init", "GetParameter", "GetParameter", "FCancel", "FBegin", "PrintLine", "FOperationEx", "FFinish3",
          "GetParameter", "Close"},
         ""},
        {"state 2", FiscalBuilder().openReceipt(2),
         {"Init", "GetParameter", "GetParameter", "NFFinish", "FBegin", "PrintLine", "FOperationEx", "FFinish3",
          "GetParameter", "Close"},
         ""},
        {"state 3", FiscalBuilder().answerParameter(1015, Answer::code(3)),
         {"Init", "GetParameter", "GetParameter", "FBegin", "PrintLine", "FOperationEx", "FFinish3", "GetParameter",
          "Close"},
         ""},
        {"state -2", FiscalBuilder().answerParameter(1015, Answer::code(-2)),
         {"Init", "GetParameter", "GetParameter", "Close"},
         "raso has a receipt that hasn't finished printing"},
        {"state query fails", FiscalBuilder().answerParameter(1015, Answer::failure(platform::standin::kDispEException, u"x")),
         {"Init", "GetParameter", "GetParameter", "Close"},
         "Exception occurred. (x)"},
        {"clearing fails", FiscalBuilder().openReceipt(1).result("FCancel", 9).errorText(9, Text("negaliu")),
         {"Init", "GetParameter", "GetParameter", "FCancel", "GetErrorText", "Close"},
         "negaliu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FiscalTerminal t = c.device.build();
        auto status = print(t);
        EXPECT_EQ(t.automation->methods(), c.methods);
        if (c.text.empty()) {
            EXPECT_TRUE(status) << status.error().text();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.text);
        }
    }
}

TEST(Print, ReceiptStillOpenAfterTheBodyFailsAndIsClearedNextTime) {
    FiscalTerminal t = FiscalBuilder()
                           .answerParameter(1015, Answer::code(0))
                           .answerParameter(1015, Answer::code(1))
                           .answerParameter(1015, Answer::code(1))
                           .build();
    auto first = print(t);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(raso::receiptNotFinished()));
    EXPECT_EQ(t.automation->methods(), kPrinted);

    t.automation->clearRecord();
    ASSERT_TRUE(print(t));
    EXPECT_EQ(t.automation->methods(),
              (Methods{"Init", "GetParameter", "GetParameter", "FCancel", "FBegin", "PrintLine", "FOperationEx",
                       "FFinish3", "GetParameter", "Close"}));
}

TEST(Print, DeviceKeepsAFailedReceiptOpenForTheNextCycle) {
    FiscalTerminal t = FiscalBuilder().answer("FFinish3", Answer::code(7)).errorText(7, Text("spausdintuvas užstrigo")).build();
    auto first = print(t);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "spausdintuvas užstrigo");
    EXPECT_EQ(t.printer->openReceipt(), 1);

    ASSERT_TRUE(print(t));
    const auto receipts = t.printer->receipts();
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].result, "cancelled");
    EXPECT_EQ(receipts[1].result, "printed");
    EXPECT_EQ(t.printer->openReceipt(), 0);
}

TEST(Print, UnknownTypeFailsWithoutOpeningAReceipt) {
    FiscalTerminal t = FiscalBuilder().build();
    auto status = print(t, cashOp(""));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "unknown cash operation type \"\"");
    EXPECT_EQ(t.automation->methods(), (Methods{"Init", "GetParameter", "GetParameter", "Close"}));
    EXPECT_EQ(t.printer->openReceipt(), 0);
}

TEST(Print, AmountTooLargeForTwoPlacesIsAFailedCycle) {
    FiscalTerminal t = FiscalBuilder().build();
    // 9223372036854775807 at exponent 0 cannot be scaled to two places.
    auto status = print(t, cashOp("n", 17, "9223372036854775807"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "decimal.Number: int64 overflow in multiplication");
    // The cycle still ends in order, and the receipt it opened is cleared by the next one.
    EXPECT_EQ(t.automation->methods().back(), "Close");
    EXPECT_TRUE(print(t));
}

TEST(Print, AutomationFailuresEndTheCycle) {
    struct Case {
        const char* label;
        void (*inject)(FiscalTerminal&);
        std::string text;
        Methods tail;  // the last events
    };
    const Case cases[] = {
        {"not registered",
         [](FiscalTerminal& t) {
             t.automation->unregisterObject("POS.SA97");
             t.automation->inject({.call = "CLSIDFromProgID", .hr = platform::standin::kRegDBEClassNotReg});
         },
         "Invalid class string", {"CLSIDFromProgID(POS.SA97)", "CLSIDFromString(POS.SA97)", "CoUninitialize"}},
        {"no IDispatch", [](FiscalTerminal& t) { t.automation->inject({.call = "QueryInterface", .hr = platform::standin::kENoInterface}); },
         "No such interface supported", {"QueryInterface(IDispatch)", "Release(IUnknown)", "CoUninitialize"}},
        {"Init raises", [](FiscalTerminal& t) {
             t.printer->queue("Init", Answer::failure(platform::standin::kDispEException, u"COM3 nepasiekiamas"));
         },
         "Exception occurred. (COM3 nepasiekiamas)", {"Init", "Release(IDispatch)", "Release(IUnknown)", "CoUninitialize"}},
        {"unknown method name", [](FiscalTerminal& t) { t.automation->inject({.call = "GetIDsOfNames(FBegin)", .hr = platform::standin::kDispEUnknownName}); },
         "Unknown name.", {"GetParameter", "Close", "Release(IDispatch)", "Release(IUnknown)", "CoUninitialize"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FiscalTerminal t = FiscalBuilder().build();
        c.inject(t);
        auto status = print(t);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.text);
        const auto events = t.automation->events();
        ASSERT_GE(events.size(), c.tail.size());
        EXPECT_EQ(Methods(events.end() - static_cast<std::ptrdiff_t>(c.tail.size()), events.end()), c.tail);
    }
}

TEST(Print, SendsTheSlipAndCurrencyAsTheDeviceTakesThem) {
    struct Case {
        const char* label;
        std::int64_t slip;
        std::string currency;
        std::string line;
        std::int32_t sentSlip;
        std::u16string sentCurrency;
    };
    const Case cases[] = {
        {"slip beyond 32 bits", 4294967297, "EUR", "Bilieto numeris: 4294967297", 1, u"EUR"},
        {"negative slip", -5, "EUR", "Bilieto numeris: -5", -5, u"EUR"},
        {"non-ASCII currency", 1, "\xE2\x82\xAC$", "Bilieto numeris: 1", 1, u"\u20AC$"},
        {"invalid UTF-8", 1, "E\xFFR", "Bilieto numeris: 1", 1, u"E\uFFFDR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FiscalTerminal t = FiscalBuilder().build();
        ASSERT_TRUE(print(t, cashOp("n", c.slip, "1", c.currency)));
        EXPECT_EQ(argsOf(t, "PrintLine"), (std::vector<Variant>{Text(c.line)}));
        const auto item = argsOf(t, "FOperationEx");
        ASSERT_EQ(item.size(), 8u);
        EXPECT_EQ(item[0], I4(c.sentSlip));
        EXPECT_EQ(item[5], Variant::ofBstr(c.sentCurrency));
    }
}

TEST(Print, SpeedIsSentAsItsLow32Bits) {
    FiscalTerminal t = FiscalBuilder().build();
    ASSERT_TRUE(raso::print(*t.automation, cashOp(), " ", 4294967296 + 9600));
    EXPECT_EQ(argsOf(t, "Init"), (std::vector<Variant>{Text(" "), I4(9600), I4(3)}));
}

TEST(DecimalToAbsFloat, RoundsHalfEvenAtTwoPlaces) {
    struct Case {
        const char* amount;
        double printed;
    };
    const Case cases[] = {
        {"-12.345", 12.34}, {"0.125", 0.12}, {"0.135", 0.14}, {"1200", 1200.0}, {"12.5", 12.5},
        {"0.004", 0.0},     {"-0.005", 0.0}, {"12.50", 12.5}, {"-7", 7.0},     {"0.015", 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        decimal::Number n;
        ASSERT_TRUE(n.unmarshalText(c.amount));
        EXPECT_EQ(raso::decimalToAbsFloat(n), c.printed);
    }
}

TEST(Print, SendsThePrintedAmountTwice) {
    FiscalTerminal t = FiscalBuilder().build();
    ASSERT_TRUE(print(t, cashOp("w", 1, "-12.345")));
    EXPECT_EQ(argsOf(t, "FOperationEx")[4], R8(12.34));
    EXPECT_EQ(argsOf(t, "FFinish3")[7], R8(12.34));
}

}  // namespace
