/*
 * Drives the transport block by block and checks the timing data it writes for each: position in
 * beats and samples, start, stop and jump marks, count-in and record window. Play and locate are
 * requests that take effect when the next advance fills the block, so the tests set them first and
 * read the block afterwards. The limits on tempo, punch range and tapped tempo are checked on the
 * setters themselves. The last part runs metronome and clock sender on the same blocks and
 * compares fixed with random block sizes over ten seconds.
 */
#include "engine/TransportState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrava
{
namespace
{

struct Rig
{
    TransportState transport;
    TransportBlock block;
    double rate = 48000.0;

    const TransportBlock& run (int numSamples)
    {
        transport.advance (block, numSamples, rate);
        return block;
    }

    /** Runs blocks of blockSize until the count-in is over; the count-in's length in samples. */
    std::int64_t playCountIn (int blockSize, std::int64_t limit = 10'000'000)
    {
        // The count-in is over in the first block that it does not fill. If it ends exactly on a
        // block boundary, one more block with 0 count-in samples is needed to notice. The limit
        // ends the loop should the count-in never finish.
        std::int64_t total = 0;
        for (std::int64_t done = 0; done < limit; done += blockSize)
        {
            run (blockSize);
            total += block.countInSamples;
            // The position stands still during the count-in, so even the block in which it ends
            // starts at beat 0.
            EXPECT_EQ (block.startBeat, 0.0);
            if (block.countInSamples < blockSize)
                break;
        }
        return total;
    }
};

TEST (TransportState, advanceMovesByBeatsPerSampleAndMarksEdges)
{
    Rig rig;
    rig.run (480);
    EXPECT_FALSE (rig.block.rolling);
    // At 120 BPM and 48 kHz a beat has 24000 samples. The value is filled in although the
    // transport is stopped.
    EXPECT_DOUBLE_EQ (rig.block.beatsPerSample, 1.0 / 24000.0);
    EXPECT_EQ (rig.transport.positionBeats, 0.0);

    rig.transport.playRequested = true;
    rig.run (480);
    EXPECT_TRUE (rig.block.started);
    EXPECT_TRUE (rig.block.rolling);
    EXPECT_EQ (rig.block.startSample, 0);
    // 480 / 24000 = 0.02 beats, which is 0.01 seconds at two beats per second.
    EXPECT_NEAR (rig.block.endBeat, 0.02, 1e-12);
    EXPECT_EQ (rig.transport.positionSamples, 480);
    EXPECT_NEAR (rig.transport.publishedSeconds.load(), 0.01, 1e-12);

    rig.run (480);
    // The start mark lasts for one block; this one begins where the previous block ended.
    EXPECT_FALSE (rig.block.started);
    EXPECT_EQ (rig.block.startSample, 480);
    EXPECT_NEAR (rig.block.startBeat, 0.02, 1e-12);

    rig.transport.playRequested = false;
    rig.run (480);
    EXPECT_TRUE (rig.block.stopped);
    EXPECT_FALSE (rig.block.rolling);
    EXPECT_NEAR (rig.transport.positionBeats, 0.04, 1e-12) << "stopping keeps the position";

    // No rate: timed at 44100.
    rig.rate = 0.0;
    // A negative sample count is treated as an empty block.
    rig.run (-5);
    EXPECT_EQ (rig.block.sampleRate, 44100.0);
    EXPECT_EQ (rig.block.numSamples, 0);
}

TEST (TransportState, countInLastsTheBarsAndKeepsThePosition)
{
    struct Case
    {
        const char* name;
        int numerator, denominator, bars;
        double tempo, rate;
        std::int64_t samples;
        double startBeat;
    };

    // Beats are quarter notes: a 6/8 bar has 6 * 4 / 8 = 3, so two bars are 6 * 24000 = 144000
    // samples. At 90 BPM and 44.1 kHz a beat is 29400 samples, and 3.5 of them are 102900. At 119
    // BPM four beats are 96806.72 samples, which round up to 96807. The start beat is the same
    // length counted down from 0.
    const Case cases[] {
        { "4/4, one bar at 120 and 48 kHz", 4, 4, 1, 120.0, 48000.0, 96000, -4.0 },
        { "6/8, two bars", 6, 8, 2, 120.0, 48000.0, 144000, -6.0 },
        { "7/8, one bar at 44.1 kHz", 7, 8, 1, 90.0, 44100.0, 102900, -3.5 },
        { "remainder under a sample takes one more", 4, 4, 1, 119.0, 48000.0, 96807, -4.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The total must not depend on how the count-in is cut into blocks. With 7 samples a block
        // it adds up over thousands of steps, where rounding errors would show.
        for (const auto blockSize : { 512, 4096, 7 })
        {
            SCOPED_TRACE (blockSize);
            Rig rig;
            rig.rate = c.rate;
            rig.transport.setTempo (c.tempo);
            rig.transport.numerator = c.numerator;
            rig.transport.denominator = c.denominator;
            rig.transport.countInBars = c.bars;
            rig.transport.recordArmed = true;
            rig.transport.playRequested = true;

            rig.run (blockSize);
            // Checked on the first block, the only one that starts at the full length before beat
            // 0; its samples are then added to what playCountIn sums up.
            EXPECT_DOUBLE_EQ (rig.block.countInStartBeat, c.startBeat);
            auto total = (std::int64_t) rig.block.countInSamples;
            EXPECT_EQ (rig.block.recordStart, 0);
            EXPECT_EQ (rig.block.recordEnd, 0) << "nothing is recorded during the count-in";
            if (rig.block.countInSamples == blockSize)
                total += rig.playCountIn (blockSize);
            EXPECT_EQ (total, c.samples);

            // The block in which the count-in ends records from its end and starts moving there.
            const auto countIn = rig.block.countInSamples;
            // After playCountIn the rig holds the block in which the count-in ended, and the
            // checks from here on read that one.
            EXPECT_EQ (rig.block.countInEndBeat, 0.0);
            // The rest of the block already moves the position. 96000 samples in blocks of 512
            // leave 256 for the last one, so the position is 512 - 256 = 256 after it.
            EXPECT_EQ (rig.transport.positionSamples, blockSize - countIn);
            if (countIn < blockSize)
            {
                EXPECT_EQ (rig.block.recordStart, countIn);
                EXPECT_EQ (rig.block.recordEnd, blockSize);
            }
        }
    }
}

TEST (TransportState, noCountInWithoutRecordOrBars)
{
    // Each round leaves out one of the two conditions: first bars are set but record is not armed,
    // then record is armed with 0 bars. The record window follows the arming alone.
    for (const auto armed : { false, true })
    {
        Rig rig;
        rig.transport.countInBars = armed ? 0 : 2;
        rig.transport.recordArmed = armed;
        rig.transport.playRequested = true;
        rig.run (256);
        EXPECT_EQ (rig.block.countInSamples, 0);
        EXPECT_EQ (rig.transport.positionSamples, 256);
        EXPECT_EQ (rig.block.recordEnd, armed ? 256 : 0);
    }
}

TEST (TransportState, punchLimitsTheRecordWindow)
{
    struct Case
    {
        const char* name;
        bool punch;
        double from;
        int numSamples;
        int recordStart, recordEnd;
    };

    // 120 BPM at 48 kHz: 24000 samples per beat; punch range 4 to 8.
    const Case cases[] {
        { "block over the punch-in records from beat 4", true, 3.9, 4800, 2400, 4800 },
        { "block inside the range records whole", true, 5.0, 4800, 0, 4800 },
        { "block over the punch-out stops at beat 8", true, 7.95, 4800, 0, 1200 },
        { "block after the punch-out records nothing", true, 8.0, 4800, 0, 0 },
        { "block before the punch-in records nothing", true, 1.0, 4800, 0, 0 },
        { "without punch the whole block records", false, 3.9, 4800, 0, 4800 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        // The range is passed the wrong way round on purpose: the setter puts the ends in order,
        // and the cases rely on 4 to 8.
        ASSERT_TRUE (rig.transport.setPunchRange (8.0, 4.0));
        rig.transport.punchEnabled = c.punch;
        rig.transport.recordArmed = true;
        rig.transport.locate (c.from);
        rig.transport.playRequested = true;
        rig.run (c.numSamples);
        EXPECT_EQ (rig.block.recordStart, c.recordStart);
        EXPECT_EQ (rig.block.recordEnd, c.recordEnd);
    }
}

TEST (TransportState, settersIgnoreNonFiniteAndClamp)
{
    TransportState transport;
    transport.setTempo (1000.0);
    EXPECT_EQ (transport.getTempo(), 999.0);
    transport.setTempo (5.0);
    EXPECT_EQ (transport.getTempo(), 20.0);
    transport.setTempo (std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ (transport.getTempo(), 20.0);

    // One infinite end refuses the whole range, and the punch-out keeps its initial 16. A negative
    // start is accepted below but moved to 0.
    EXPECT_FALSE (transport.setPunchRange (1.0, std::numeric_limits<double>::infinity()));
    EXPECT_EQ (transport.punchOut.load(), 16.0);
    EXPECT_TRUE (transport.setPunchRange (-3.0, 2.0));
    EXPECT_EQ (transport.punchIn.load(), 0.0);
    EXPECT_EQ (transport.punchOut.load(), 2.0);

    // A stray signature does not reach the block as a division by zero.
    Rig rig;
    // These fields are written directly, without a setter that could refuse the value. advance
    // therefore puts usable numbers in the block: 4 for the denominator and 1 for the numerator.
    rig.transport.denominator = 0;
    rig.transport.numerator = 0;
    rig.run (64);
    EXPECT_EQ (rig.block.denominator, 4);
    EXPECT_EQ (rig.block.numerator, 1);
}

TEST (TransportState, locateEdges)
{
    struct Case
    {
        const char* name;
        double target;
        bool applied;
        double beats;
    };

    const Case cases[] {
        { "a negative beat locates to 0", -5.0, true, 0.0 },
        { "NaN is ignored", std::numeric_limits<double>::quiet_NaN(), false, 2.0 },
        { "infinity is ignored", std::numeric_limits<double>::infinity(), false, 2.0 },
        { "a huge beat is clamped so that samples cannot overflow", 1.0e300, true, TransportState::maxLocateBeat },
        { "a plain beat", 12.5, true, 12.5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        // Beat 2 is where an ignored request must leave the transport. The run in between applies
        // this first locate, so that the discontinuity read later belongs to the target under
        // test.
        rig.transport.locate (2.0);
        rig.run (16);
        rig.transport.locate (c.target);
        rig.run (16);
        EXPECT_EQ (rig.block.discontinuity, c.applied);
        EXPECT_EQ (rig.transport.positionBeats, c.beats);
        EXPECT_GE (rig.transport.positionSamples, 0);
        // Nothing rolls here, so the position is the target itself at 24000 samples per beat: 12.5
        // beats are 300000 samples.
        EXPECT_EQ (rig.transport.positionSamples, std::llround (c.beats * 24000.0));
    }

    // While rolling it keeps rolling from the new place; it cancels a running count-in.
    Rig rig;
    rig.transport.recordArmed = true;
    rig.transport.countInBars = 1;
    rig.transport.playRequested = true;
    rig.run (1000);
    // 1000 of the 96000 count-in samples have passed, so the locate below falls in the middle of
    // it.
    EXPECT_GT (rig.transport.countInRemaining, 0.0);
    rig.transport.locate (8.0);
    rig.run (1000);
    EXPECT_TRUE (rig.block.rolling);
    EXPECT_TRUE (rig.block.discontinuity);
    // The jump is reported by discontinuity alone, not as a new start. Beat 8 is 8 * 24000 =
    // 192000 samples.
    EXPECT_FALSE (rig.block.started);
    EXPECT_EQ (rig.block.countInSamples, 0);
    EXPECT_EQ (rig.block.startBeat, 8.0);
    EXPECT_EQ (rig.block.startSample, 192000);
}

TEST (TransportState, tapTempoAveragesTheLastEightTaps)
{
    struct Case
    {
        const char* name;
        std::vector<double> taps;
        double tempo;
    };

    // The tempo is 60 divided by the mean interval: 0.7 s gives 85.71, rounded to 85.7. In the
    // ninth-tap case the last eight span 3.5 s over 7 intervals, 0.5 s each; with the first tap
    // kept it would be 4.5 / 8 and about 106.7 BPM. After the 2.5 s pause the new series has one
    // tap, so the 120 found before stays.
    const Case cases[] {
        { "four taps half a second apart", { 0.0, 0.5, 1.0, 1.5 }, 120.0 },
        { "one tap changes nothing", { 3.0 }, 100.0 },
        { "a tap 2.5 s after the last starts a new series", { 0.0, 0.5, 1.0, 3.5 }, 120.0 },
        { "rounded to one decimal", { 0.0, 0.7 }, 85.7 },
        { "a ninth tap drops the first", { 0.0, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5 }, 120.0 },
        { "clamped to 999", { 0.0, 0.01 }, 999.0 },
        { "two taps at the same time change nothing", { 1.0, 1.0 }, 100.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TransportState transport;
        // 100 differs from the tempos tapped below, so a case that should change nothing can be
        // told from one that sets a value.
        transport.setTempo (100.0);
        for (const auto t : c.taps)
            transport.tapTempo (t);
        EXPECT_NEAR (transport.getTempo(), c.tempo, 1e-9);
    }
}

} // namespace
} // namespace kestrava

//==============================================================================
#include "engine/MetronomeState.h"
#include "engine/MidiClockSender.h"
#include "engine/MidiEvents.h"

#include <functional>
#include <random>

namespace kestrava
{
namespace
{

/** Transport, metronome and clock sender run over a stretch of time block by block, with
    everything they produce in absolute samples. */
struct Timeline
{
    std::int64_t countInSamples = 0;
    // Positions count from the first sample of the run, count-in included, unlike endSamples,
    // which is the transport's own position.
    std::vector<std::int64_t> ticks;
    std::vector<std::pair<std::int64_t, std::uint8_t>> otherMidi;
    // Position of the click and whether it is accented.
    std::vector<std::pair<std::int64_t, bool>> clicks;
    std::vector<float> audio;
    double endBeats = 0.0;
    std::int64_t endSamples = 0;
};

// Runs the three parts in the order the data flows: advance fills the block, then the metronome
// and the sender read it. Offsets within a block become absolute by adding done, the samples
// already processed. nextBlockSize must return more than 0, or the loop would not move on.
Timeline runTimeline (double tempo, std::int64_t totalSamples, const std::function<int()>& nextBlockSize)
{
    TransportState transport;
    MetronomeState metronome;
    MidiClockSender sender;
    TransportBlock block;
    BlockMidiBuffer midiOut;
    Timeline result;
    // Sized once for the whole run, as the metronome is given pointers into it.
    result.audio.assign ((size_t) totalSamples, 0.0f);

    transport.setTempo (tempo);
    transport.recordArmed = true;
    transport.countInBars = 1;
    transport.playRequested = true;
    metronome.enabled = true;

    for (std::int64_t done = 0; done < totalSamples;)
    {
        // The last block is cut to what is left, so that runs with different block sizes end on
        // the same sample.
        const auto n = (int) std::min<std::int64_t> (nextBlockSize(), totalSamples - done);
        transport.advance (block, n, 48000.0);
        // The metronome gets two channels of which the second is null; only the first is kept.
        float* outputs[] { result.audio.data() + done, nullptr };
        metronome.processBlock (block, outputs, 2);
        midiOut.clear();
        sender.process (block, midiOut, true, 1);

        result.countInSamples += block.countInSamples;
        for (int i = 0; i < metronome.clickCount; ++i)
            result.clicks.emplace_back (done + metronome.clicks[(size_t) i].sampleOffset, metronome.clicks[(size_t) i].accent);
        for (const auto& event : midiOut)
        {
            if (event.bytes[0] == 0xf8)
                result.ticks.push_back (done + event.sampleOffset);
            else
                result.otherMidi.emplace_back (done + event.sampleOffset, event.bytes[0]);
        }
        done += n;
    }

    result.endBeats = transport.positionBeats;
    result.endSamples = transport.positionSamples;
    return result;
}

TEST (TransportState, blockSizesDoNotChangeTimingClicksOrClock)
{
    constexpr std::int64_t total = 480000; // ten seconds at 48 kHz

    for (const auto tempo : { 120.0, 97.3 })
    {
        SCOPED_TRACE (tempo);
        const auto fixed = runTimeline (tempo, total, [] { return 512; });

        // A fixed seed gives the same block sizes on each run, so a failure can be repeated.
        std::mt19937 random (1234);
        std::uniform_int_distribution<int> sizes (1, 4096);
        const auto randomised = runTimeline (tempo, total, [&] { return sizes (random); });

        const auto beatsPerSample = tempo / 60.0 / 48000.0;
        // At 97.3 BPM four beats are 118396.71 samples, hence 118397. Taking off 1e-6 before
        // rounding up keeps a whole result such as 96000 from becoming 96001 through a tiny
        // floating-point excess.
        const auto countIn = (std::int64_t) std::ceil (4.0 / beatsPerSample - 1e-6);
        EXPECT_EQ (fixed.countInSamples, countIn);
        EXPECT_EQ (randomised.countInSamples, countIn);
        // The count-in does not move the position: at 120 BPM 480000 - 96000 = 384000 samples are
        // left.
        EXPECT_EQ (fixed.endSamples, total - countIn);
        EXPECT_EQ (randomised.endSamples, fixed.endSamples);
        EXPECT_NEAR (randomised.endBeats, fixed.endBeats, 1e-9);

        // 24 ticks per beat, each where its beat falls, from the count-in's end.
        ASSERT_EQ (fixed.ticks.size(), (size_t) std::ceil (fixed.endBeats * 24.0 - 1e-9));
        for (size_t k = 0; k < fixed.ticks.size(); ++k)
        {
            // A tick falls on the sample its exact time rounds down to: at 97.3 BPM tick 1 is due
            // 1233.3 samples after the count-in and goes out at 1233. At 120 BPM 16 beats give
            // ticks 0 to 383; number 384 would fall just past the end.
            const auto expected = countIn + (std::int64_t) std::floor ((double) k / 24.0 / beatsPerSample + 1e-6);
            ASSERT_EQ (fixed.ticks[k], expected) << "tick " << k;
        }
        // Compared exactly, without tolerance: no tick may move by even one sample when the blocks
        // change.
        EXPECT_EQ (randomised.ticks, fixed.ticks);
        // Besides the ticks there is a single message, the start at the count-in's end.
        ASSERT_EQ (fixed.otherMidi.size(), 1u);
        EXPECT_EQ (fixed.otherMidi[0], std::make_pair (countIn, (std::uint8_t) 0xfa));
        EXPECT_EQ (randomised.otherMidi, fixed.otherMidi);

        // Four count-in clicks (the first accented), then one per beat, accented per bar.
        const auto beats = (size_t) std::ceil (fixed.endBeats - 1e-9);
        // At 120 BPM 16 beats follow the count-in, 20 clicks in all.
        ASSERT_EQ (fixed.clicks.size(), 4 + beats);
        for (size_t i = 0; i < fixed.clicks.size(); ++i)
        {
            // Clicks 0 to 3 become beats -4 to -1, so one rule for accents covers the count-in and
            // the bars after it.
            const auto beat = (int) i - 4;
            // Count-in clicks are measured from the start of the run, later ones from the
            // count-in's rounded end. A single formula from 0 would carry the rounded-up fraction
            // of a sample into every later beat.
            const auto expected = beat < 0 ? (std::int64_t) std::floor ((beat + 4) / beatsPerSample + 1e-6)
                                            : countIn + (std::int64_t) std::floor (beat / beatsPerSample + 1e-6);
            EXPECT_EQ (fixed.clicks[i].first, expected) << "click " << i;
            // In C++ the remainder of a negative number is negative or zero; adding 4 maps beat -3
            // to 1 and leaves -4 at 0, the accented one.
            EXPECT_EQ (fixed.clicks[i].second, ((beat % 4) + 4) % 4 == 0) << "click " << i;
        }
        EXPECT_EQ (randomised.clicks, fixed.clicks);

        ASSERT_EQ (randomised.audio.size(), fixed.audio.size());
        // The largest difference between the two recordings also covers clicks cut in two by a
        // block boundary: phase and decay have to carry on in the next block.
        float worst = 0.0f;
        for (size_t i = 0; i < fixed.audio.size(); ++i)
            worst = std::max (worst, std::abs (randomised.audio[i] - fixed.audio[i]));
        EXPECT_LT (worst, 1e-6f);

        // The first click is an accent: 1760 Hz at the full gain of 0.5, decaying with 12 ms.
        const auto decay = std::exp (-1.0 / (48000.0 * 0.012));
        // 12 ms are 576 samples, after which the level has fallen to about 37 percent. 2000
        // samples end well before the next click, so a single one is compared, with its sine
        // starting at phase 0.
        for (int i = 0; i < 2000; ++i)
        {
            const auto expected = std::sin (i * 2.0 * M_PI * 1760.0 / 48000.0) * 0.5 * std::pow (decay, i);
            ASSERT_NEAR (fixed.audio[(size_t) i], expected, 1e-4) << "sample " << i;
        }
        // The second count-in click is a plain one: 880 Hz at 0.6 of the gain.
        const auto second = (size_t) fixed.clicks[1].first;
        // 0.5 * 0.6 = 0.3. Counting i from the click's own start checks that phase and level begin
        // afresh with each of the two clicks compared.
        for (int i = 0; i < 2000; ++i)
        {
            const auto expected = std::sin (i * 2.0 * M_PI * 880.0 / 48000.0) * 0.3 * std::pow (decay, i);
            ASSERT_NEAR (fixed.audio[second + (size_t) i], expected, 1e-4) << "sample " << i;
        }
    }
}

} // namespace
} // namespace kestrava
