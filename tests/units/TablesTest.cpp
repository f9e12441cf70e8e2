//
// The terminal-type tables and the levels on the wire.
//
#include "usb/units/TerminalTypes.h"
#include "usb/units/WireLevels.h"
#include "model/TerminalCategory.h"

#include <gtest/gtest.h>

namespace {

// Each type is looked up twice, once as an input terminal and once as an output terminal. Listed
// types can map differently on each side; for example, 0x0201 is a microphone on input but falls
// to speaker on output.
TEST(TerminalTypes, InputAndOutputSidesMapEachTypeToACategory)
{
    struct Case {
        USHORT type;
        ULONG input, output;
    } const cases[] = {
        {0x0201, TerminalCategoryMicrophone, TerminalCategorySpeaker},
        {0x0202, TerminalCategoryFrontMicrophone, TerminalCategorySpeaker},
        {0x0302, TerminalCategoryHeadphones, TerminalCategoryHeadphones},
        {0x0401, TerminalCategoryHandset, TerminalCategoryHandset},
        {0x0402, TerminalCategoryHeadset, TerminalCategoryHeadset},
        {0x0601, TerminalCategoryLine, TerminalCategoryLine},
        {0x0603, TerminalCategoryLine, TerminalCategoryLine},
        {0x0605, TerminalCategorySpdif, TerminalCategorySpdif},
        // Types the tables do not list: a line input, a speaker output.
        {0x0301, TerminalCategoryLine, TerminalCategorySpeaker},
        {0x0101, TerminalCategoryLine, TerminalCategorySpeaker},
        {0xFFFF, TerminalCategoryLine, TerminalCategorySpeaker},
    };
    // The hex type is traced so a failing row can be told apart.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        EXPECT_EQ(TerminalTypeToCategory(c.type), c.input);
        EXPECT_EQ(OutputTerminalTypeToCategory(c.type), c.output);
    }
}

// A word converts as its signed value times 256, so 0xFF00 (-256) gives -65536, and 0x8000 gives
// -32768 * 256. A byte converts as its signed value times 16384, so 0xF4 (-12) gives -196608.
TEST(WireLevels, WordsAreSignedSixteenthsOfADecibelStepAndBytesQuarters)
{
    // Both ways where the wire holds the level.
    struct Case {
        USHORT wire;
        LONG level;
    } const words[] = {
        {0xFF00, -65536},           // -1 dB
        {0x0100, 65536},
        {0x0000, 0},
        {0x8000, -32768 * 256},     // the wire's minimum, -128 dB
        {0x7FFF, 32767 * 256},
    };
    // Each row is checked in both directions, so these wire values round-trip exactly.
    for (const Case &c : words) {
        SCOPED_TRACE(testing::Message() << std::hex << c.wire);
        EXPECT_EQ(Uac1WordToLevel(c.wire), c.level);
        EXPECT_EQ(LevelToUac1Word(c.level), c.wire);
    }
    struct ByteCase {
        UCHAR wire;
        LONG level;
    } const bytes[] = {
        {0xF4, -196608},            // bass -3 dB
        {0x0C, 196608},
        {0x80, -128 * 16384},
        {0x7F, 127 * 16384},
    };
    for (const ByteCase &c : bytes) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.wire));
        EXPECT_EQ(Uac1ByteToLevel(c.wire), c.level);
        EXPECT_EQ(LevelToUac1Byte(c.level), c.wire);
    }
}

// Out-of-range levels clamp to the wire's ends rather than wrapping. For example, -200 * 65536
// would be -51200 as a word, below -32768, so it goes out as 0x8000; as a byte it would be -800,
// so it goes out as 0x80. Inside the range the shift floors, so -1 gives 0xFFFF and 0xFF while 255
// gives 0.
TEST(WireLevels, ALevelBeyondTheWireGoesOutAsTheNearestValueItHolds)
{
    struct Case {
        LONG level;
        USHORT word;
        UCHAR byte;
    } const cases[] = {
        {LONG(0x80000000), 0x8000, 0x80},       // the minimum, silence
        {-200 * 65536, 0x8000, 0x80},           // would wrap to a loud level
        {200 * 65536, 0x7FFF, 0x7F},
        {-1, 0xFFFF, 0xFF},                     // the shift rounds toward minus infinity
        {255, 0x0000, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(LevelToUac1Word(c.level), c.word);
        EXPECT_EQ(LevelToUac1Byte(c.level), c.byte);
    }
}

} // namespace
