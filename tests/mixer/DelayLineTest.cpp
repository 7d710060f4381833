/*
 * Checks the size of a stereo delay line's buffer and that its delay is exact to the sample,
 * however the signal is cut into blocks. The signal is processed in place and no two samples of a
 * side are equal, so each output value tells which input sample it was.
 */
#include "mixer/DelayLine.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kestrava
{

TEST (DelayLine, capacityIsThePowerOfTwoAboveTheLargestDelay)
{
    struct Case { int maxDelay; int capacity; };
    // The capacity is strictly above the delay: 1023 fits in 1024, but 1024 needs 2048. Negative
    // delays count as 0.
    for (const auto c : { Case { -3, 2 }, Case { 0, 2 }, Case { 1, 2 }, Case { 2, 4 }, Case { 3, 4 },
                          Case { 1023, 1024 }, Case { 1024, 2048 }, Case { 3000, 4096 } })
    {
        SCOPED_TRACE (c.maxDelay);
        DelayLine line (c.maxDelay);
        EXPECT_EQ (line.getCapacity(), c.capacity);
        EXPECT_EQ (DelayLine::capacityFor (c.maxDelay), c.capacity) << "what the plan budget counts";
        EXPECT_EQ (line.getDelay(), std::max (0, c.maxDelay));
    }
}

TEST (DelayLine, delaysExactlyWhateverTheBlockLengths)
{
    std::mt19937 random (7);
    for (const auto& [maxDelay, delay] : { std::pair { 0, 0 }, { 1, 1 }, { 5, 5 }, { 63, 63 }, { 64, 64 },
                                          { 1000, 1000 }, { 1024, 1024 }, { 4096, 37 }, { 100, 400 } })
    {
        SCOPED_TRACE (std::to_string (maxDelay) + " / " + std::to_string (delay));
        DelayLine line (maxDelay);
        line.setDelay (delay);
        // A delay above the maximum is clamped: 400 with a maximum of 100 gives 100.
        const auto d = std::min (delay, maxDelay);

        const int total = 20000;
        std::vector<float> left (total), right (total);
        for (int i = 0; i < total; ++i)
        {
            // Counting from 1 keeps 0 for the silence before the delayed signal.
            left[(size_t) i] = (float) (i + 1);
            right[(size_t) i] = -(float) (i + 1);
        }

        std::uniform_int_distribution<int> length (1, 3000);
        for (int done = 0; done < total;)
        {
            const auto n = std::min (length (random), total - done);
            line.process (left.data() + done, right.data() + done, n);
            done += n;
        }

        for (int i = 0; i < total; ++i)
        {
            // With d = 5, samples 0 to 4 are silent and sample 5 is 1.
            const auto expected = i < d ? 0.0f : (float) (i - d + 1);
            ASSERT_EQ (left[(size_t) i], expected) << "sample " << i;
            ASSERT_EQ (right[(size_t) i], -expected) << "sample " << i;
        }
    }
}

} // namespace kestrava
