//
// FIR filter states: their sizes, initialisation in a caller's buffer and the delay line.
//
#include <ipps.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each bad length or factor must return its own error and also set the size to zero; a zero or
// negative tap count fails before the factors are checked.
TEST(FirState, InvalidArgumentsGiveAnErrorAndSizeZero)
{
    struct Case {
        int taps, up, down;
        IppStatus status;
    } cases[] = {
        {0, 1, 1, ippStsFIRLenErr}, {-3, 2, 1, ippStsFIRLenErr}, {66, 0, 1, ippStsFIRMRFactorErr},
        {66, 2, 0, ippStsFIRMRFactorErr}, {66, -2, 1, ippStsFIRMRFactorErr},
    };
    for (const Case &c : cases) {
        // Preset to a nonzero value so the check below shows that the failing call wrote zero and
        // did not just leave the output as it was.
        int size = 123;
        EXPECT_EQ(ippsFIRMRGetStateSize_32f(c.taps, c.up, c.down, &size), c.status);
        EXPECT_EQ(size, 0);
    }
    int size = 123;
    EXPECT_EQ(ippsFIRGetStateSize_32f(0, &size), ippStsFIRLenErr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(ippsFIRGetStateSize_32f(20, nullptr), ippStsNullPtrErr);
}

TEST(FirState, AStateLivesInsideItsBufferAndKeepsItsDelayLine)
{
    struct Case {
        // In every row the delay equals taps divided by up, rounded up: 66 taps with up 2 give 33,
        // 7 taps with up 4 give 2, and the down factor leaves it unchanged.
        int taps, up, down, delay;    // delay-line length
    } cases[] = {{20, 1, 1, 20}, {24, 1, 1, 24}, {66, 2, 1, 33}, {66, 1, 2, 66}, {132, 4, 1, 33}, {7, 4, 1, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.taps) + " taps, up " + std::to_string(c.up));
        int size = 0;
        ASSERT_EQ(ippsFIRMRGetStateSize_32f(c.taps, c.up, c.down, &size), ippStsNoErr);
        // The buffer at an odd address, with guard bytes on either side.
        std::vector<Ipp8u> block(size + 2, 0xA5);
        // The state must lie within [buffer, buffer + size) and both 0xA5 guard bytes must
        // survive, so Init writes nothing outside the size it reported, even at an odd address.
        Ipp8u *buffer = block.data() + 1;
        // back has one extra slot holding -1, so the check on its last element shows that
        // GetDlyLine writes exactly delay values and no more.
        std::vector<Ipp32f> taps(c.taps, 0.5f), dly(c.delay), back(c.delay + 1, -1.0f);
        for (int i = 0; i < c.delay; i++) {
            dly[i] = float(i + 1);
        }
        IppsFIRState_32f *state = nullptr;
        ASSERT_EQ(ippsFIRMRInit_32f(&state, taps.data(), c.taps, c.up, 0, c.down, 0, dly.data(), buffer),
                  ippStsNoErr);
        ASSERT_NE(state, nullptr);
        EXPECT_GE((Ipp8u *)state, buffer);
        EXPECT_LT((Ipp8u *)state, buffer + size);
        EXPECT_EQ(block.front(), 0xA5);
        EXPECT_EQ(block.back(), 0xA5);
        ASSERT_EQ(ippsFIRGetDlyLine_32f(state, back.data()), ippStsNoErr);
        EXPECT_EQ(std::vector<Ipp32f>(back.begin(), back.end() - 1), dly);
        EXPECT_EQ(back.back(), -1.0f);
        // A null line clears the delay line, so reading it back gives delay zeros.
        ASSERT_EQ(ippsFIRSetDlyLine_32f(state, nullptr), ippStsNoErr);
        ASSERT_EQ(ippsFIRGetDlyLine_32f(state, back.data()), ippStsNoErr);
        EXPECT_EQ(std::vector<Ipp32f>(back.begin(), back.end() - 1), std::vector<Ipp32f>(c.delay, 0.0f));
    }
    Ipp8u buffer[256];
    Ipp32f taps[4] = {};
    IppsFIRState_32f *state = nullptr;
    // A phase of 2 with an up factor of 2 is refused, since the phase must be below its factor.
    EXPECT_EQ(ippsFIRMRInit_32f(&state, taps, 4, 2, 2, 1, 0, nullptr, buffer), ippStsFIRMRPhaseErr);
    EXPECT_EQ(ippsFIRInit_32f(&state, nullptr, 4, nullptr, buffer), ippStsNullPtrErr);
    EXPECT_EQ(ippsFIRSetDlyLine_32f(nullptr, nullptr), ippStsNullPtrErr);
}

} // namespace
