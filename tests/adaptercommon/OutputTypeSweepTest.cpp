//
// An output-type change through the topology filter, as the audio engine makes it, with every
// allocation from the request on failing in turn, on a device of each class. The device's start
// runs unswept; the verifier and the leak report are checked as each run's system stops.
//
// What the driver promises: the set either completes, with the device's terminal, the node and
// the render engine's wave filter on the new type, or fails and leaves the terminal and the node
// on the previous type with that type's wave filter installed (under its old name, or under the
// name the class's rule gives an engine installed again). A completed change whose new jacks
// could not be read (the presence request or the records could not be allocated) takes them for
// unplugged and leaves the render engine without a wave filter, as a jack report of nothing
// connected would, until the device next reports its jacks. Either way the device stays usable:
// after that report, a set made without a failure completes.
//
#include "StartedDeviceTest.h"

#include "ks/TopologyGuids.h"
#include "model/TerminalCategory.h"
#include "tools/WaveFilterView.h"

#include <host/Pool.h>
#include <host/PortCls.h>

#include <ksmedia.h>
#include <usbaudio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

namespace fx = usbsim::fixtures;

namespace {

struct OutputTypeSweepRow {
    const char *name;
    std::function<usbsim::Fixture()> fixture;
    uint8_t terminal;                   // the device's output terminal with two types
    std::vector<std::string> others;    // the subdevices the change leaves alone
    // The render filter's names on the headphones after a failed change: its own, and the one the
    // class's rule gives an engine installed again for the type.
    std::vector<std::string> headphones;
};

void PrintTo(const OutputTypeSweepRow &row, std::ostream *os)
{
    *os << row.name;
}

class OutputTypeSweepTest : public StartedDeviceTest, public ::testing::WithParamInterface<OutputTypeSweepRow> {
protected:
    // The device started on its headphones, and the topology filter's output-type node.
    void StartOnHeadphones()
    {
        ASSERT_EQ(Start(GetParam().fixture()), STATUS_SUCCESS);
        // The status thread's first reads are over before the sweep counts allocations.
        Settle();
        m_filter = Filter(KSCATEGORY_TOPOLOGY);
        ASSERT_NE(m_filter, nullptr);
        m_node.reset();
        for (ULONG node = 0; node < 32 && !m_node; node++) {
            if (m_client->GetSized(m_filter, sim::ks::NodeProperty(KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_VALUES,
                                                                   KSPROPERTY_TYPE_GET, node))
                    .status == STATUS_SUCCESS) {
                m_node = node;
            }
        }
        ASSERT_TRUE(m_node);
        ExpectOn(TerminalCategoryHeadphones, {"HPOut00Wave"});
    }

    NTSTATUS SetType(ULONG category)
    {
        sim::ks::Bytes value(sizeof(category));
        memcpy(value.data(), &category, sizeof(category));
        return m_client
            ->Set(m_filter,
                  sim::ks::NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, KSPROPERTY_TYPE_SET, *m_node),
                  value)
            .status;
    }

    // The device's terminal and the node on the category, and the render engine's wave filter,
    // which opens and describes its formats, under one of the names; or no such filter, when
    // `mayBeAbsent`.
    void ExpectOn(ULONG category, const std::vector<std::string> &names, bool mayBeAbsent = false)
    {
        EXPECT_EQ(m_session->Device().Terminal(GetParam().terminal).activeType,
                  category == TerminalCategorySpeaker ? USB_AUDIO_TERMINAL_SPEAKER : USB_AUDIO_TERMINAL_HEADPHONES);
        sim::ks::Answer current = m_client->Get(
            m_filter,
            sim::ks::NodeProperty(KSPROPSETID_OutputType, KSPROPERTY_OUTPUTTYPE_CURRENT, KSPROPERTY_TYPE_GET, *m_node),
            sizeof(ULONG));
        ULONG value = 0;
        ASSERT_EQ(current.status, STATUS_SUCCESS);
        memcpy(&value, current.value.data(), sizeof(value));
        EXPECT_EQ(value, category);

        std::vector<std::string> installed;
        for (const std::u16string &name : host::portcls::Subdevices(m_session->Fdo())) {
            installed.emplace_back(name.begin(), name.end());
        }
        std::sort(installed.begin(), installed.end());
        std::vector<std::string> others = GetParam().others;
        std::sort(others.begin(), others.end());
        std::vector<std::string> render;
        std::set_difference(installed.begin(), installed.end(), others.begin(), others.end(),
                            std::back_inserter(render));
        EXPECT_EQ(installed.size(), others.size() + render.size()) << "a subdevice of another engine went";
        if (render.empty() && mayBeAbsent) {
            return;
        }
        ASSERT_EQ(render.size(), 1u) << "the render filters on the terminal";
        EXPECT_NE(std::find(names.begin(), names.end(), render[0]), names.end()) << render[0];
        const std::string description = usbaudio_sim::DescribeWaveFilters();
        EXPECT_NE(description.find("render filter " + render[0] + "\n    range: PCM"), std::string::npos)
            << description;
    }

    // The device reports its terminal's jacks again, as it does when a plug moves.
    void ReportJacks()
    {
        usbsim::TerminalCell &terminal = m_session->Device().Terminal(GetParam().terminal);
        m_session->Device().SetJackConnection(GetParam().terminal, terminal.connected[terminal.activeType]);
        RunFor(host::Milliseconds(50));
    }

    void End()
    {
        m_client.reset();
        if (m_session) {
            m_session->Remove();
        }
        m_session.reset();
    }

    HANDLE m_filter = nullptr;
    std::optional<ULONG> m_node;
};

TEST_P(OutputTypeSweepTest, EveryAllocationFailureOfTheChangeLeavesEitherTypeWholeAndUsable)
{
    const std::vector<std::string> speaker = {"SPKOut00Wave"};
    int runs = SweepAllocationFailures([this] { StartOnHeadphones(); }, [&](int run) {
        SCOPED_TRACE(testing::Message() << "allocation " << run << " fails");
        const NTSTATUS status = SetType(TerminalCategorySpeaker);
        SCOPED_TRACE(testing::Message() << "the set returned 0x" << std::hex << status);
        if (host::pool::InjectedFailureCount() == 0) {
            // The change made fewer allocations than that: it completed, and the sweep ends here.
            host::pool::ClearFailures();
            EXPECT_EQ(status, STATUS_SUCCESS);
            ExpectOn(TerminalCategorySpeaker, speaker);
        } else {
            // A completed change whose new jacks could not be read takes them for unplugged: the
            // render filter is then missing until the device next reports its jacks. A failed
            // change installs the previous type's filter again.
            if (NT_SUCCESS(status)) {
                ExpectOn(TerminalCategorySpeaker, speaker, true);
            } else {
                ExpectOn(TerminalCategoryHeadphones, GetParam().headphones);
            }
            // Nothing fails any more: after the device's report, a set completes from either state.
            ReportJacks();
            EXPECT_EQ(SetType(TerminalCategorySpeaker), STATUS_SUCCESS);
            ExpectOn(TerminalCategorySpeaker, speaker);
        }
        // The device goes before the run's system stops.
        End();
    });
    // The change allocates: at least one run failed an allocation.
    EXPECT_GT(runs, 1);
}

const OutputTypeSweepRow kOutputTypeSweepRows[] = {
    {"Uac1", [] { return fx::Uac1MixSel71(); }, 3, {"Ardelvane", "RecIn00Wave", "SPDIFOut00Wave"}, {"HPOut00Wave"}},
    {"Uac2", [] { return fx::Uac2Dac(); }, 3, {"Ardelvane", "MicIn00Wave"}, {"HPOut00Wave", "HPOut01Wave"}},
};

INSTANTIATE_TEST_SUITE_P(Classes, OutputTypeSweepTest, ::testing::ValuesIn(kOutputTypeSweepRows),
                         [](const ::testing::TestParamInfo<OutputTypeSweepRow> &info) { return info.param.name; });

} // namespace
