/*
 * Passes hand-built TransportBlocks to MetronomeState::processBlock and checks the resulting click
 * list and the sound added to the outputs. The tests of click positions pass no outputs, so they
 * look at sample offsets and accents alone. The voice test runs consecutive blocks on one
 * metronome, because a click keeps sounding past the block that started it.
 */
#include "engine/MetronomeState.h"

#include "engine/TransportState.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrava
{
namespace
{

// Beats are quarter notes whatever the denominator. At the default tempo and rate one sample is
// 120 / 60 / 48000 = 1/24000 beat, and the end beat follows from the length.
TransportBlock rollingBlock (double fromBeat, int numSamples, int numerator = 4, int denominator = 4,
                             double bpm = 120.0, double rate = 48000.0)
{
    TransportBlock block;
    block.sampleRate = rate;
    block.numSamples = numSamples;
    block.tempo = bpm;
    block.numerator = numerator;
    block.denominator = denominator;
    block.rolling = true;
    block.beatsPerSample = bpm / 60.0 / rate;
    block.startBeat = fromBeat;
    block.endBeat = fromBeat + numSamples * block.beatsPerSample;
    return block;
}

// Only the first clickCount entries belong to the block last processed, so the rest of the array
// is left out.
std::vector<std::pair<int, bool>> clicksOf (const MetronomeState& metronome)
{
    std::vector<std::pair<int, bool>> result;
    for (int i = 0; i < metronome.clickCount; ++i)
        result.emplace_back (metronome.clicks[(size_t) i].sampleOffset, metronome.clicks[(size_t) i].accent);
    return result;
}

TEST (MetronomeState, clicksFallOnBeatUnitsWithAnAccentPerBar)
{
    struct Case
    {
        const char* name;
        int numerator, denominator;
        double fromBeat;
        int numSamples;
        std::vector<std::pair<int, bool>> clicks;
    };

    // 120 BPM at 48 kHz: 24000 samples per quarter note.
    const Case cases[] {
        { "4/4 over beats 0 to 9", 4, 4, 0.0, 216000,
          { { 0, true }, { 24000, false }, { 48000, false }, { 72000, false }, { 96000, true },
            { 120000, false }, { 144000, false }, { 168000, false }, { 192000, true } } },
        { "6/8: every eighth, accent every sixth", 6, 8, 0.0, 84000,
          { { 0, true }, { 12000, false }, { 24000, false }, { 36000, false }, { 48000, false },
            { 60000, false }, { 72000, true } } },
        { "a block starting between beats", 4, 4, 3.5, 24000, { { 12000, true } } },
        { "no click at the block's end", 4, 4, 0.5, 12000, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MetronomeState metronome;
        metronome.enabled = true;
        metronome.processBlock (rollingBlock (c.fromBeat, c.numSamples, c.numerator, c.denominator), nullptr, 0);
        EXPECT_EQ (clicksOf (metronome), c.clicks);
    }
}

TEST (MetronomeState, countInClicksSoundEvenWhenDisabled)
{
    // Count-in from beat -4 over 48000 samples, then 48000 samples of music from beat 0.
    auto block = rollingBlock (0.0, 96000);
    // The helper reckoned 4 beats for 96000 samples. Half of the block is count-in, so the music
    // covers only beats 0 to 2.
    block.endBeat = 2.0;
    block.countInSamples = 48000;
    block.countInStartBeat = -4.0;
    // Beats -4 and -3 click; -2 is the exclusive end. Beat -4 is accented as the start of a bar.
    block.countInEndBeat = -2.0;

    MetronomeState metronome;
    metronome.processBlock (block, nullptr, 0);
    EXPECT_EQ (clicksOf (metronome), (std::vector<std::pair<int, bool>> { { 0, true }, { 24000, false } }));

    metronome.enabled = true;
    // The same block again: the list is built anew, and the music's clicks are offset by the 48000
    // count-in samples.
    metronome.processBlock (block, nullptr, 0);
    EXPECT_EQ (clicksOf (metronome), (std::vector<std::pair<int, bool>> { { 0, true }, { 24000, false },
                                                                           { 48000, true }, { 72000, false } }));

    block.rolling = false;
    metronome.processBlock (block, nullptr, 0);
    EXPECT_TRUE (clicksOf (metronome).empty()) << "a stopped transport does not click";
}

TEST (MetronomeState, atMostSixtyFourClicksPerBlock)
{
    MetronomeState metronome;
    metronome.enabled = true;
    // 999 BPM at 1 kHz in 4/16: 4096 samples span about 68 beats, 272 units.
    metronome.processBlock (rollingBlock (0.0, 4096, 4, 16, 999.0, 1000.0), nullptr, 0);
    // 272 units are due, but the list stops at its fixed size and the remaining clicks are left
    // out.
    EXPECT_EQ (metronome.clickCount, MetronomeState::maxClicks);
}

TEST (MetronomeState, voiceRingsIntoNonNullOutputsAndDecays)
{
    MetronomeState metronome;
    metronome.enabled = true;
    metronome.gain = 1.0f;
    // The left channel starts at 0.25 so that overwriting the output, rather than adding to it,
    // would be noticed.
    std::vector<float> left (9600, 0.25f), right (9600, 0.0f);
    // The gap in the middle checks that a null channel is skipped and the one after it is still
    // filled.
    float* outputs[] { left.data(), nullptr, right.data() };

    auto block = rollingBlock (0.0, 2400);
    metronome.processBlock (block, outputs, 3);
    for (size_t i = 0; i < 2400; ++i)
        ASSERT_NEAR (left[i] - 0.25f, right[i], 1e-6f) << "the click is added, the same in every output";
    EXPECT_GT (*std::max_element (right.begin(), right.begin() + 100), 0.9f);

    // It rings on into the next block, then falls silent.
    block = rollingBlock (0.1, 7200);
    float* later[] { left.data() + 2400, nullptr, right.data() + 2400 };
    metronome.processBlock (block, later, 3);
    EXPECT_NE (right[2400], 0.0f);
    EXPECT_FALSE (metronome.sounding);
    EXPECT_EQ (right.back(), 0.0f);

    // Beat 0 starts a new click, and 16 samples are too few for it to fade out, so it is silence
    // that ends it.
    metronome.processBlock (rollingBlock (0.0, 16), outputs, 3);
    EXPECT_TRUE (metronome.sounding);
    metronome.silence();
    EXPECT_FALSE (metronome.sounding);
}

} // namespace
} // namespace kestrava
