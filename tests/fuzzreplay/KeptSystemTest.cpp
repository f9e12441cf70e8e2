//
// The lighter harnesses keep one system for all their inputs. No state may carry from one input
// to the next: an input run first and run again after a hundred others does and reports the same,
// and what one input leaves behind is that input's finding, not a later one's.
//
#include "CorpusReplay.h"

#include "asiocontrols/AsioControlsCase.h"
#include "common/KeptSystem.h"
#include "descparse/DescParseCase.h"
#include "descwalk/DescWalkCase.h"
#include "iniparse/IniParseCase.h"
#include "ksrequests/KsRequestsCase.h"
#include "isostream/IsoStreamCase.h"
#include "replyunits1/ReplyUnits1Case.h"
#include "replyunits2/ReplyUnits2Case.h"

#include <host/Pool.h>
#include <host/Registry.h>

#include <gtest/gtest.h>

namespace {

using RunCase = std::string (*)(const uint8_t *, size_t);

struct KeptHarness {
    const char *name;
    RunCase run;
};

const KeptHarness kHarnesses[] = {
    {"descwalk", descwalkfuzz::RunCase},
    {"descparse", descparsefuzz::RunCase},
    {"iniparse", iniparsefuzz::RunCase},
    {"ksrequests", ksrequestsfuzz::RunCase},
    {"asiocontrols", asiocontrolsfuzz::RunCase},
    {"replyunits1", replyunits1fuzz::RunCase},
    {"replyunits2", replyunits2fuzz::RunCase},
    {"isostream", isostreamfuzz::RunCase},
};

void PrintTo(const KeptHarness &harness, std::ostream *out) { *out << harness.name; }

class KeptSystem : public testing::TestWithParam<KeptHarness> {};

TEST_P(KeptSystem, AnInputDoesTheSameFirstAndAfterAHundredOthers)
{
    const std::vector<fuzzreplay::CorpusInput> inputs = fuzzreplay::Inputs(GetParam().name);
    ASSERT_GE(inputs.size(), 10u);
    // Inputs from the start, the middle and the end of the corpus, each the first of its own run
    // of a hundred and then again after it (the others cycle through the corpus, so every input
    // runs after many different ones).
    for (size_t chosen : {size_t(0), inputs.size() / 2, inputs.size() - 1}) {
        SCOPED_TRACE(inputs[chosen].path.string());
        const std::vector<uint8_t> &bytes = inputs[chosen].bytes;
        const std::string first = GetParam().run(bytes.data(), bytes.size());
        const std::string firstReport = fuzzcase::LastInputReport();
        EXPECT_NE(firstReport, "");
        for (size_t i = 1; i <= 100; i++) {
            const std::vector<uint8_t> &other = inputs[(chosen + i * 7) % inputs.size()].bytes;
            ASSERT_EQ(GetParam().run(other.data(), other.size()), "");
        }
        EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), first);
        EXPECT_EQ(fuzzcase::LastInputReport(), firstReport);
    }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, KeptSystem, testing::ValuesIn(kHarnesses),
                         [](const testing::TestParamInfo<KeptHarness> &info) { return std::string(info.param.name); });

// Pool an input leaves allocated is its own finding, named by its tag, and the next input starts
// clean again.
TEST(KeptSystemChecks, PoolLeftByAnInputIsThatInputsFinding)
{
    const ULONG tag = host::pool::Tag("KpLk");
    PVOID left = nullptr;
    std::string failure = fuzzcase::InKeptSystem([&] {
        left = ExAllocatePoolWithTag(NonPagedPoolNx, 32, tag);
        return std::string();
    });
    EXPECT_EQ(failure, "[pool-leak] 1 block(s) of tag \"KpLk\" left after the input");
    EXPECT_EQ(fuzzcase::InKeptSystem([] { return std::string(); }), "");
    fuzzcase::InKeptSystem([&] {
        ExFreePoolWithTag(left, tag);
        return std::string();
    });
}

// Whatever an input does to the registry, the next input finds it as the first did: values added,
// changed and deleted, keys created and deleted with their subtrees, a key deleted and created
// again under another case, a value written with what it held.
TEST(KeptSystemChecks, TheRegistryIsPutBackAfterEveryInput)
{
    using namespace host::registry;
    const std::u16string kept = u"\\Registry\\Machine\\SOFTWARE\\Kept";
    // What every input shares: a key with a value and a subtree.
    auto setup = [&] {
        SetDword(kept, u"Level", 7);
        SetDword(kept + u"\\Sub\\Deeper", u"Level", 8);
    };
    ASSERT_EQ(fuzzcase::InKeptSystem([] { return std::string(); }, host::SystemOptions(), setup), "");
    const std::string before = ToText();
    ASSERT_NE(before.find("Deeper"), std::string::npos);
    const struct {
        const char *name;
        std::function<void()> change;
    } inputs[] = {
        {"a key with values and subkeys created", [&] {
             SetDword(kept + u"\\New\\Deep", u"Level", 3);
             SetString(kept + u"\\New", u"Name", u"x");
         }},
        {"a value changed and one added", [&] {
             SetDword(kept, u"Level", 9);
             SetDword(kept, u"Other", 1);
         }},
        {"a value rewritten as it was", [&] { SetDword(kept, u"Level", 7); }},
        {"a subkey's value changed", [&] { SetDword(kept + u"\\Sub\\Deeper", u"Level", 0); }},
        {"the subtree deleted", [&] { DeleteKeyTree(kept); }},
        {"the key deleted and made again under another case", [&] {
             DeleteKeyTree(kept);
             SetDword(u"\\Registry\\Machine\\SOFTWARE\\KEPT", u"level", 1);
         }},
        {"a subkey deleted, and a sibling made whose name sorts between the key and its subkeys", [&] {
             DeleteKeyTree(kept + u"\\Sub");
             SetDword(kept + u" Too", u"Level", 1);
         }},
    };
    for (const auto &input : inputs) {
        SCOPED_TRACE(input.name);
        EXPECT_EQ(fuzzcase::InKeptSystem([&] {
            input.change();
            return std::string();
        }), "");
        EXPECT_EQ(ToText(), before);
    }
}

} // namespace
