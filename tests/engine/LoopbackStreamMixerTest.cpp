/*
 * Feeds the mixer streams whose samples are running counts, so that a lost, repeated or swapped
 * frame comes out as a wrong number. A stream gets its id from add(), becomes audible with trust()
 * and delivers interleaved stereo through write(), while mix() stands for the sink's clock and
 * moves the given number of frames into the ring. takeRing empties that ring into one vector per
 * side, and holdsTheCountOnce reads the count back. end() lets a stream play out what it still
 * holds, while discard() removes it at once.
 */
#include "engine/LoopbackStreamMixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace kestrava
{

namespace
{
    /** Takes everything the mixer wrote into the ring so far, one vector per side. */
    void takeRing (LoopbackCapture::State& state, std::vector<float>& left, std::vector<float>& right)
    {
        // Loaded once, so the index stored at the end covers exactly the frames copied here;
        // anything written later stays for the next call.
        const auto write = state.writeIndex.load();
        for (auto i = state.readIndex.load(); i < write; ++i)
        {
            // The indices count frames and keep growing; the mask folds one into the ring, and
            // doubling it gives the left sample with the right one behind it.
            const auto slot = (i & state.mask) * 2;
            left.push_back (state.ring[slot]);
            right.push_back (state.ring[slot + 1]);
        }
        state.readIndex.store (write);
    }

    /** The values 1, 2, 3 ... up to last each once and in order, silence before and after. */
    ::testing::AssertionResult holdsTheCountOnce (const std::vector<float>& side, int last)
    {
        // Zero means silence, so the counts must start at 1. A side that is empty or all zeros
        // fails here.
        const auto first = std::find_if (side.begin(), side.end(), [] (float v) { return v != 0.0f; });
        if (first == side.end())
            return ::testing::AssertionFailure() << "never heard";

        // Walks to the first zero, which ends the run. With 0 0 1 2 3 0 and last 3, expected stops
        // at 4, so 3 frames were heard; 1 2 0 3 stops at 3 and fails with 2 of 3. Floats hold
        // these numbers exactly: the longest run, 300 cycles of 2048, counts to 614400, far below
        // 2 to the 24th.
        auto expected = 1;
        auto at = first;
        for (; at != side.end() && *at != 0.0f; ++at, ++expected)
            if (*at != (float) expected)
                return ::testing::AssertionFailure() << "frame " << (at - side.begin()) << " holds " << *at << " instead of "
                                                     << expected << " (a gap or a repeat)";

        if (expected - 1 != last)
            return ::testing::AssertionFailure() << "ended after " << (expected - 1) << " frames of " << last;
        for (; at != side.end(); ++at)
            if (*at != 0.0f)
                return ::testing::AssertionFailure() << "sound after the end at frame " << (at - side.begin());
        return ::testing::AssertionSuccess();
    }
}

TEST (LoopbackStreamMixer, everyStreamPlaysWholeAndInOrderWhateverTheOrderOfDeliveries)
{
    // The sink plays `cycle` frames at a time; each stream and the sink's own count arrive
    // in up to `pieces` deliveries per cycle, shuffled. The left stream plays throughout;
    // the right one joins late, may pause (a player on hold delivers nothing), and ends.
    struct Case
    {
        const char* name;
        int cycle;
        int pieces;
        int pauseCycles;
    };

    for (const auto& c : { Case { "10 ms cycles, whole deliveries", 480, 1, 0 },
                           Case { "10 ms cycles, split and shuffled", 480, 3, 0 },
                           Case { "a PipeWire quantum, split and shuffled", 1024, 3, 0 },
                           Case { "a long quantum", 2048, 2, 0 },
                           Case { "the right stream pauses", 480, 3, 20 } })
    {
        SCOPED_TRACE (c.name);
        LoopbackCapture::State state;
        LoopbackStreamMixer mixer (48000.0, 0.03);
        std::mt19937 random (42);

        const auto left = mixer.add(), right = mixer.add();
        mixer.trust (left);
        mixer.trust (right);

        constexpr int cycles = 300, rightJoins = 40, rightCycles = 100;
        int leftCount = 0, rightCount = 0;
        std::vector<float> heardLeft, heardRight;

        for (int k = 0; k < cycles; ++k)
        {
            // The pause starts 30 cycles after the join and is added to the end, so the right
            // stream delivers 100 cycles either way: 40 to 139 without a pause, 40 to 69 and 90 to
            // 159 with one of 20.
            const auto rightPlays = k >= rightJoins && k < rightJoins + rightCycles + c.pauseCycles
                                 && ! (c.pauseCycles > 0 && k >= rightJoins + 30 && k < rightJoins + 30 + c.pauseCycles);

            // (who, frames): 0 the sink's count, 1 the left stream, 2 the right one.
            std::vector<std::pair<int, int>> deliveries;
            for (int who = 0; who < 3; ++who)
            {
                if (who == 2 && ! rightPlays)
                    continue;
                auto rest = c.cycle;
                for (int p = 1; p < c.pieces && rest > 1; ++p)
                {
                    // At least one frame is left for the last delivery, so no delivery is empty
                    // and the pieces add up to the cycle: 480 may become 100, 200 and 180.
                    const auto n = std::uniform_int_distribution<int> (1, rest - 1) (random);
                    deliveries.emplace_back (who, n);
                    rest -= n;
                }
                deliveries.emplace_back (who, rest);
            }
            std::shuffle (deliveries.begin(), deliveries.end(), random);

            for (const auto& [who, frames] : deliveries)
            {
                if (who == 0)
                {
                    mixer.mix (state, frames);
                    continue;
                }
                std::vector<float> data;
                for (int i = 0; i < frames; ++i)
                {
                    // The count is taken at delivery, after the shuffle, so each stream's frames
                    // stay in order and only their timing against the sink changes. Each stream
                    // leaves the other side at zero, so mixing does not disturb either count.
                    data.push_back (who == 1 ? (float) ++leftCount : 0.0f);
                    data.push_back (who == 2 ? (float) ++rightCount : 0.0f);
                }
                mixer.write (who == 1 ? left : right, data.data(), frames);
            }

            // Ended right after its last delivery, in cycle 139 or 159, when it may still hold
            // frames; these must be played, not dropped.
            if (k == rightJoins + rightCycles + c.pauseCycles - 1)
                mixer.end (right);
            takeRing (state, heardLeft, heardRight);
        }

        EXPECT_EQ (mixer.getNumStreams(), 1) << "the ended stream is gone once played out";
        mixer.end (left);
        for (int i = 0; i < 10; ++i)
            mixer.mix (state, c.cycle);
        takeRing (state, heardLeft, heardRight);
        EXPECT_EQ (mixer.getNumStreams(), 0);

        EXPECT_TRUE (holdsTheCountOnce (heardLeft, leftCount)) << "the stream that plays throughout";
        if (c.pauseCycles == 0)
        {
            EXPECT_TRUE (holdsTheCountOnce (heardRight, rightCount)) << "the stream that joins and ends";
        }
        else
        {
            // Silence where it paused, and every frame it played once, in order.
            std::vector<float> played;
            // Dropping the zeros joins the parts around the pause: its length is free, but a lost
            // or repeated frame still breaks the count.
            std::copy_if (heardRight.begin(), heardRight.end(), std::back_inserter (played), [] (float v) { return v != 0.0f; });
            EXPECT_TRUE (holdsTheCountOnce (played, rightCount));
        }

        // Each stream is heard a short while after it arrives: its own buffer, no more.
        const auto firstLeft = std::find (heardLeft.begin(), heardLeft.end(), 1.0f) - heardLeft.begin();
        // The index counts the sink's frames from the first cycle, in which the left stream starts
        // too, so it is that stream's delay.
        EXPECT_LE (firstLeft, mixer.getTargetFrames() + c.cycle);
    }
}

TEST (LoopbackStreamMixer, aStreamThatRunsLateIsGivenRoomForItAfterTheFirstTime)
{
    // 10 ms cycles. The left stream is always on time; the right one, every 40 cycles,
    // delivers nothing for 5 cycles and then all of them at once, as PipeWire's pulse server
    // now and then does. Only its first lateness may leave a gap, and no frame is ever lost.
    LoopbackCapture::State state;
    LoopbackStreamMixer mixer (48000.0, 0.03);
    const auto left = mixer.add(), right = mixer.add();
    mixer.trust (left);
    mixer.trust (right);

    int leftCount = 0, rightCount = 0, withheld = 0;
    std::vector<float> heardLeft, heardRight;
    const auto deliver = [&] (int id, int& count, int frames)
    {
        std::vector<float> data;
        for (int i = 0; i < frames; ++i)
        {
            data.push_back (id == left ? (float) ++count : 0.0f);
            data.push_back (id == right ? (float) ++count : 0.0f);
        }
        mixer.write (id, data.data(), frames);
    };

    for (int k = 0; k < 400; ++k)
    {
        deliver (left, leftCount, 480);
        // Cycles 35 to 39 of every 40 hold back 480 frames each. In cycle 40, n starts at 2400 +
        // 480 = 2880 and gives six deliveries before the next mix. The frames held back in cycles
        // 395 to 399 are neither sent nor counted, so rightCount still matches what the mixer got.
        if (k % 40 >= 35)
        {
            withheld += 480;
        }
        else
        {
            for (auto n = withheld + 480; n > 0; n -= 480)
                deliver (right, rightCount, 480); // one fragment at a time, as it sends them
            withheld = 0;
        }
        mixer.mix (state, 480);
        takeRing (state, heardLeft, heardRight);
    }
    mixer.end (left);
    mixer.end (right);
    for (int k = 0; k < 20; ++k)
        mixer.mix (state, 480);
    takeRing (state, heardLeft, heardRight);

    EXPECT_TRUE (holdsTheCountOnce (heardLeft, leftCount));

    std::vector<float> played;
    int gaps = 0;
    const auto first = std::find_if (heardRight.begin(), heardRight.end(), [] (float v) { return v != 0.0f; });
    // Starts at the first sound and counts a run of zeros at its last one, so 5 0 0 6 is one gap;
    // the silence before the stream and after its end is not counted.
    for (auto at = first; at != heardRight.end(); ++at)
    {
        if (*at != 0.0f)
            played.push_back (*at);
        else if (at + 1 != heardRight.end() && *(at + 1) != 0.0f)
            ++gaps;
    }
    EXPECT_TRUE (holdsTheCountOnce (played, rightCount)) << "every frame once, in order";
    EXPECT_EQ (gaps, 1) << "only the first lateness is heard";
    EXPECT_GE (mixer.getTargetFrames(), 5 * 480) << "room for what it was late";
}

TEST (LoopbackStreamMixer, aPlayerShorterThanTheBufferIsHeardWhole)
{
    LoopbackCapture::State state;
    LoopbackStreamMixer mixer (48000.0, 0.03);
    const auto blip = mixer.add();
    mixer.trust (blip);
    std::vector<float> data;
    for (int i = 0; i < 100; ++i)
        data.insert (data.end(), { (float) (i + 1), 0.0f });
    mixer.write (blip, data.data(), 100);
    // Ended before the sink has played anything: its 100 frames are less than one cycle, and the
    // end must release them without waiting for more.
    mixer.end (blip);

    std::vector<float> left, right;
    for (int k = 0; k < 5; ++k)
        mixer.mix (state, 480);
    takeRing (state, left, right);
    EXPECT_TRUE (holdsTheCountOnce (left, 100)) << "all of it, though it never filled the buffer";
    EXPECT_EQ (mixer.getNumStreams(), 0);
}

TEST (LoopbackStreamMixer, aStreamIsHeardOnlyOnceTrustedAndADiscardedOneNever)
{
    LoopbackCapture::State state;
    LoopbackStreamMixer mixer (48000.0, 0.03);
    const auto checked = mixer.add(), wrong = mixer.add();
    std::vector<float> left, right;

    const auto deliver = [&] (int id, float value)
    {
        std::vector<float> data (480 * 2, value);
        mixer.write (id, data.data(), 480);
    };

    for (int k = 0; k < 20; ++k)
    {
        deliver (checked, 0.5f);
        deliver (wrong, 0.25f);
        mixer.mix (state, 480);
    }
    takeRing (state, left, right);
    // Checked first because all_of also holds for an empty vector.
    ASSERT_EQ (left.size(), 20u * 480u) << "the sink's clock runs on without any stream heard";
    EXPECT_TRUE (std::all_of (left.begin(), left.end(), [] (float v) { return v == 0.0f; })) << "nothing unchecked is heard";

    mixer.trust (checked);
    mixer.discard (wrong);
    EXPECT_EQ (mixer.getNumStreams(), 1);
    // The silence from before the trust would fail the check for 0.5 throughout.
    left.clear();
    right.clear();
    for (int k = 0; k < 20; ++k)
    {
        deliver (checked, 0.5f);
        deliver (wrong, 0.25f); // a discarded stream's id takes nothing any more
        mixer.mix (state, 480);
    }
    takeRing (state, left, right);
    EXPECT_TRUE (std::all_of (left.begin(), left.end(), [] (float v) { return v == 0.5f; }))
        << "the trusted stream at once, from what it held, and the discarded one never";
}

} // namespace kestrava
