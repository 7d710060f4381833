/*
 * Feeds a CpuLoadMeter with simulated blocks and checks its overrun count, smoothed load, decaying
 * peak and handling of unusable input. Time is a plain nanosecond counter held by the test:
 * runBlock passes it to blockStarted, moves it on and passes it to blockFinished, so no real clock
 * is read and the results are repeatable.
 */
#include "engine/CpuLoadMeter.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 480; // 10 ms
    // Follows from the two values above: 480 / 48000 s = 10000000 ns. Changing either without this
    // one would shift every expected load.
    constexpr std::int64_t blockNs = 10000000;

    /** Runs one block that took fraction of its duration. */
    void runBlock (CpuLoadMeter& meter, double fraction, std::int64_t& clock)
    {
        meter.blockStarted (clock);
        clock += (std::int64_t) ((double) blockNs * fraction);
        meter.blockFinished (clock, blockSize, rate);
    }
}

TEST (CpuLoadMeter, countsAnOverrunOnlyAboveTheWholeBlock)
{
    struct Case { const char* name; double fraction; int overruns; };
    for (const auto c : { Case { "exactly the block", 1.0, 0 }, Case { "one percent over", 1.01, 1 },
                          Case { "half", 0.5, 0 } })
    {
        SCOPED_TRACE (c.name);
        CpuLoadMeter meter;
        std::int64_t clock = 1000;
        runBlock (meter, c.fraction, clock);
        EXPECT_EQ (meter.getOverruns(), c.overruns);
        EXPECT_NEAR (meter.getPublishedPeak(), c.fraction, 1e-6);
    }
}

TEST (CpuLoadMeter, smoothsTowardsTheLoadAndLetsThePeakDecay)
{
    CpuLoadMeter meter;
    std::int64_t clock = 0;

    runBlock (meter, 0.6, clock);
    // step factor = 0.01 s x 3.33.. = 1/30
    EXPECT_NEAR (meter.getPublishedLoad(), 0.6 / 30.0, 1e-6);

    for (int i = 0; i < 1000; ++i)
        runBlock (meter, 0.6, clock);
    EXPECT_NEAR (meter.getPublishedLoad(), 0.6, 1e-3);

    runBlock (meter, 0.9, clock);
    EXPECT_NEAR (meter.getPublishedPeak(), 0.9, 1e-6);
    // The peak falls from 0.9 to 0.8955, and the new load of 0.1 is too low to replace it.
    runBlock (meter, 0.1, clock);
    EXPECT_NEAR (meter.getPublishedPeak(), 0.9 * (1.0 - 0.005), 1e-6) << "peak decays by blockSeconds / 2";

    meter.reset();
    EXPECT_EQ (meter.getPublishedLoad(), 0.0f);
    EXPECT_EQ (meter.getPublishedPeak(), 0.0f);
}

TEST (CpuLoadMeter, ignoresBlocksWithoutLengthOrRate)
{
    CpuLoadMeter meter;
    // One start serves both finishes. Five block lengths have passed, which would count as an
    // overrun if the zero length or zero rate were not refused.
    meter.blockStarted (0);
    meter.blockFinished (blockNs * 5, 0, rate);
    meter.blockFinished (blockNs * 5, blockSize, 0.0);
    EXPECT_EQ (meter.getOverruns(), 0);
    EXPECT_EQ (meter.getPublishedPeak(), 0.0f);
}

} // namespace kestrava
