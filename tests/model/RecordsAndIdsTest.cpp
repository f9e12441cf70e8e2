//
// The shared vocabulary of the model: record layouts, interface ids and category texts.
//

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/EngineInfo.h"
#include "model/IBoolControl.h"
#include "model/IClock.h"
#include "model/IControlMode.h"
#include "model/IDspSwitch.h"
#include "model/ILevelControl.h"
#include "model/IMixerEnable.h"
#include "model/IOutputType.h"
#include "model/ISelectionListener.h"
#include "model/ISelector.h"
#include "model/ITerminal.h"
#include "model/ITopoEntity.h"
#include "model/JackDescriptionRecord.h"
#include "model/TerminalCategory.h"

namespace {

// Nine 4-byte fields in this order with no padding, 36 bytes in all. The layout is pinned at
// compile time, so any reordering or resizing breaks the build.
static_assert(sizeof(JackDescriptionRecord) == 36);
static_assert(offsetof(JackDescriptionRecord, ChannelMapping) == 0);
static_assert(offsetof(JackDescriptionRecord, Color) == 4);
static_assert(offsetof(JackDescriptionRecord, ConnectionType) == 8);
static_assert(offsetof(JackDescriptionRecord, GeoLocation) == 12);
static_assert(offsetof(JackDescriptionRecord, GenLocation) == 16);
static_assert(offsetof(JackDescriptionRecord, PortConnection) == 20);
static_assert(offsetof(JackDescriptionRecord, Capabilities) == 24);
static_assert(offsetof(JackDescriptionRecord, IsConnected) == 28);
static_assert(offsetof(JackDescriptionRecord, PresenceDetection) == 32);

// The offsets leave 16 bytes before FeatureMask2 and 8 before Flags, inside a 32-byte record.
static_assert(sizeof(EngineInfo) == 32);
static_assert(offsetof(EngineInfo, FeatureMask) == 0);
static_assert(offsetof(EngineInfo, FeatureMask2) == 16);
static_assert(offsetof(EngineInfo, Flags) == 24);
// The ASIO flag is bit 1, value 2.
static_assert(ENGINE_INFO_FLAG_ASIO == 1u << 1);

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
GUID ParseGuid(const char *text)
{
    // Declared as unsigned int because %x needs unsigned int targets; the values are narrowed into
    // the GUID fields afterwards.
    unsigned int d1, d2, d3, b[8];
    // Eleven fields in all: Data1, Data2, Data3 and eight Data4 bytes, the last group read as six
    // pairs of hex digits.
    int n = std::sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0],
                        &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    // A count below 11 shows the text did not match the braced form.
    EXPECT_EQ(n, 11) << text;
    // Data4 starts zeroed and is then filled byte by byte from b.
    GUID guid = {d1, (unsigned short)d2, (unsigned short)d3, {}};
    for (int i = 0; i < 8; i++) {
        guid.Data4[i] = (unsigned char)b[i];
    }
    return guid;
}

TEST(ModelVocabulary, InterfaceIdsAreThePublishedOnes)
{
    // Each interface id constant is compared with its text form, so a change on either side fails
    // the test.
    struct {
        const GUID *iid;
        const char *text;
    } const cases[] = {
        {&IID_ITopoEntity, "{200AFF7F-71A4-4FFC-BF4F-61F2B8A522B5}"},
        {&IID_IBoolControl, "{8EDE1D42-90E4-4B08-96EF-7CBBC472F9ED}"},
        {&IID_ILevelControl, "{B0446B44-06EB-403F-8B78-E1E963DEA3CD}"},
        {&IID_IControlMode, "{03449A8C-92DC-45CA-859F-AC21AD70C59F}"},
        {&IID_ITerminal, "{540C5664-4620-4FDB-9B81-7E2145D95BE3}"},
        {&IID_IClock, "{E1A6E8A0-3C43-4950-901B-9E84F6C3C2EC}"},
        {&IID_ISelector, "{524FA5C2-9FBF-4FC8-B8D2-DC302DEDB0DF}"},
        {&IID_ISelectionListener, "{D31296ED-008B-4C8C-A239-4E6B322E9626}"},
        {&IID_IOutputType, "{DC7604D8-C1F4-4EA1-818C-F744191B5B18}"},
        {&IID_IDspSwitch, "{34480E1C-F752-41EE-81AE-70174C8FB3B3}"},
        {&IID_IMixerEnable, "{9E3FB612-FCD2-4C51-88BA-B1BD3734F1B5}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(IsEqualGUID(*c.iid, ParseGuid(c.text)));
    }
}

TEST(ModelVocabulary, EveryCategoryHasItsTextAndNothingBeyondDoes)
{
    const char *const texts[] = {
        "Stream", "SPK",   "HP",        "SPDIF",   "HDMI",    "DisplayPort",  "Line",
        "Mic",    "Aux",   "CD",        "Video",   "FMic",    "Telephone",    "HandSet",
        "HeadSet", "Speakerphone", "StereoMix", "FHP", "Rec",
    };
    // The expected table must have exactly one entry per category, checked at compile time.
    static_assert(sizeof(texts) / sizeof(texts[0]) == TerminalCategoryCount);

    for (ULONG category = 0; category < TerminalCategoryCount; category++) {
        SCOPED_TRACE(category);
        PCWSTR text = TerminalCategoryText(category);
        ASSERT_NE(text, nullptr);
        const std::string expected = texts[category];
        // The ASCII expectation is widened char by char so it can be compared with the wide text.
        EXPECT_EQ(std::u16string(text), std::u16string(expected.begin(), expected.end()));
        EXPECT_TRUE(IsValidTerminalCategory(category));
    }
    // 19 is the first value past the last category. The larger values check that big and high-bit
    // numbers are refused as well.
    for (ULONG category : {19u, 20u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(category);
        EXPECT_EQ(TerminalCategoryText(category), nullptr);
        EXPECT_FALSE(IsValidTerminalCategory(category));
    }
}

} // namespace
