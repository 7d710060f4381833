/*
 * Renders mixer plans on an offline device and compares the result with values worked out by hand.
 * Some tests fill in PlanChannel entries themselves, others let a Mixer build the plan from its
 * channels. Entries refer to each other by index in the plan, not by channel id. Gains, mutes,
 * meters and limiter state live in shared runtime objects outside the plan, so a test can keep a
 * pointer to them, change a plan between blocks and hand the same state to the next plan.
 */
#include "mixer/MixerPlan.h"

#include "MixerTestSupport.h"
#include "fixtures/AllocationGuard.h"
#include "engine/RenderPlanMailbox.h"
#include "mixer/PlanEntries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace kestrava
{

using test::AuxInsert;
using test::CapturingMixer;
using test::FakeRecordSink;
using test::GainInsert;
using test::LatencyInsert;
using test::MidiInsert;
using test::OfflineDevice;
using test::ProbeInsert;
using test::midiEvent;

namespace
{
    constexpr double rate = 48000.0;

    // Gives the entry a runtime state of its own but no output: until the caller sets
    // outputHardware or outputChannel, the channel is heard through its sends at most.
    PlanChannel inputEntry (int id, int first, bool stereo = true)
    {
        PlanChannel e;
        e.id = ChannelId (id);
        e.kind = ChannelKind::input;
        e.rt = std::make_shared<ChannelRtState>();
        e.input = { InputType::hardware, first, stereo };
        return e;
    }

    // Serves for the master too, which is an entry without an input whose kind switches on the
    // limiter.
    PlanChannel busEntry (int id, ChannelKind kind = ChannelKind::bus)
    {
        PlanChannel e;
        e.id = ChannelId (id);
        e.kind = kind;
        e.rt = std::make_shared<ChannelRtState>();
        return e;
    }

    // maxBlock is the longest piece the plan renders at once; longer device blocks are cut into
    // pieces of that length. The entries are moved in, so a test that wants a channel's runtime
    // state copies the pointer first.
    std::unique_ptr<MixerPlan> makePlan (std::vector<PlanChannel> entries, int maxBlock = 2048)
    {
        return std::make_unique<MixerPlan> (std::move (entries), maxBlock);
    }

    void fill (std::vector<float>& samples, float value)
    {
        std::fill (samples.begin(), samples.end(), value);
    }
}

//==============================================================================
TEST (MixerPlan, latencyCompensationAlignsEveryPathAtEveryBlockSize)
{
    // 3000 and 5000 are longer than the plan's 2048, so they run in pieces; the alignment must not
    // depend on where a block or a piece ends.
    for (const auto blockSize : { 64, 256, 2048, 3000, 5000 })
    {
        SCOPED_TRACE (blockSize);
        CapturingMixer m;
        auto& mixer = m.mixer;
        const auto a = mixer.addChannel (ChannelKind::input);
        const auto b = mixer.addChannel (ChannelKind::input);
        const auto c = mixer.addChannel (ChannelKind::input);
        const auto x = mixer.addChannel (ChannelKind::bus);
        const auto y = mixer.addChannel (ChannelKind::bus);
        // The three channels read the same mono input, so one impulse travels down each path and
        // any misalignment would split the sum into several smaller peaks.
        for (const auto id : { a, b, c })
            ASSERT_TRUE (mixer.setInput (id, { InputType::hardware, 0, false }));

        // a: 100 samples of latency, to the master and into x's sidechain.
        mixer.addInsert (a, std::make_shared<LatencyInsert> (100));
        // b: 37 samples, its aux output into x, its main output through y (300 more).
        auto auxInsert = std::make_shared<AuxInsert> (37);
        const auto auxSlot = mixer.addInsert (b, auxInsert);
        ASSERT_TRUE (mixer.setInsertAuxRoute (b, auxSlot, 0, x));
        ASSERT_TRUE (mixer.setOutput (b, { OutputType::channel, 0, y }));
        mixer.addInsert (y, std::make_shared<LatencyInsert> (300));
        // c: a send into x, no main output.
        ASSERT_NE (mixer.addSend (c, x), 0);
        ASSERT_TRUE (mixer.setOutput (c, { OutputType::none, 0, {} }));
        // x listens to a in its sidechain.
        auto probe = std::make_shared<ProbeInsert>();
        const auto probeSlot = mixer.addInsert (x, probe);
        ASSERT_TRUE (mixer.setInsertSidechain (x, probeSlot, a));

        // The longest path is b through y, 37 + 300 = 337 samples. The others are delayed to meet
        // it: a's direct path, at 100, waits another 237.
        ASSERT_EQ (mixer.planLatency, 337);
        // The five channels added above and the master.
        ASSERT_EQ (m.plan().getNumChannels(), 6);

        const int total = 12000, impulseAt = 1500;
        OfflineDevice device (1, 2, total, rate);
        device.inputStorage[0][impulseAt] = 0.1f;
        device.renderAll (m.plan(), total, blockSize);

        // Four paths (a, b through y, b's aux through x, c's send through x), one sample.
        for (int side = 0; side < 2; ++side)
        {
            const auto& out = device.outputStorage[(size_t) side];
            for (int i = 0; i < total; ++i)
            {
                // The impulse at 1500 comes out at 1500 + 337 = 1837, where the four paths of 0.1
                // add up to 0.4.
                const auto expected = i == impulseAt + mixer.planLatency ? 0.4f : 0.0f;
                ASSERT_NEAR (out[(size_t) i], expected, 1e-6f) << "side " << side << " sample " << i;
            }
        }

        // The sidechain lines up with the main input at the listening insert.
        for (int i = 0; i < total; ++i)
        {
            // x's inputs wait for the slowest of them, a at 100 samples: b's aux output, at 37, is
            // held back 63 and c's send the full 100. Together they give 0.2 on the main input,
            // while a's 0.1 arrives in the sidechain at the same sample.
            ASSERT_NEAR (probe->main[(size_t) i], i == impulseAt + 100 ? 0.2f : 0.0f, 1e-6f) << i;
            ASSERT_NEAR (probe->sidechain[(size_t) i], i == impulseAt + 100 ? 0.1f : 0.0f, 1e-6f) << i;
        }
        // Looks at no more than the first 64 calls; blocks of 64 samples make far more than that
        // over 12000 samples.
        for (int call = 0; call < std::min (probe->calls, 64); ++call)
        {
            // A block of 3000 reaches the insert as 2048 and 952 samples, and the sidechain has to
            // be there in each piece.
            EXPECT_LE (probe->callLengths[(size_t) call], 2048);
            EXPECT_TRUE (probe->sawSidechain[(size_t) call]);
        }
    }
}

TEST (MixerPlan, inputsAndOutputsMapAtTheEdgesOfTheDevice)
{
    // first is the input channel the mixer channel starts at, pair the output channel its left
    // side goes to. nullInput and nullOutput name the device channel whose pointer is taken away,
    // with -1 for none.
    struct Case
    {
        const char* name;
        int numInputs, numOutputs;
        int first;
        bool stereo;
        int pair;
        int nullInput, nullOutput;
        std::vector<float> expected; // one value per output channel
    };
    // Input channel k carries the constant 0.1 * (k + 1).
    const Case cases[] = {
        { "mono input on both sides", 2, 2, 0, false, 0, -1, -1, { 0.1f, 0.1f } },
        { "stereo input", 2, 2, 0, true, 0, -1, -1, { 0.1f, 0.2f } },
        { "stereo from the last input plays mono", 3, 2, 2, true, 0, -1, -1, { 0.3f, 0.3f } },
        { "input beyond the device", 3, 2, 3, true, 0, -1, -1, { 0.0f, 0.0f } },
        { "negative input", 3, 2, -1, true, 0, -1, -1, { 0.0f, 0.0f } },
        { "null left input", 2, 2, 0, true, 0, 0, -1, { 0.0f, 0.0f } },
        { "null right input falls back to the left", 2, 2, 0, true, 0, 1, -1, { 0.1f, 0.1f } },
        { "second pair", 2, 4, 0, true, 2, -1, -1, { 0.0f, 0.0f, 0.1f, 0.2f } },
        { "last output folds to mono", 2, 3, 0, true, 2, -1, -1, { 0.0f, 0.0f, 0.15f } },
        { "pair beyond the device", 2, 2, 0, true, 2, -1, -1, { 0.0f, 0.0f } },
        { "null right output folds into the left", 2, 2, 0, true, 0, -1, 1, { 0.15f, 0.0f } },
        { "null left output folds into the right", 2, 2, 0, true, 0, -1, 0, { 0.0f, 0.15f } },
    };

    // A missing right input is replaced by the left, but a missing left input silences both sides.
    // When just one output of a pair exists, it gets the mean of both sides: (0.1 + 0.2) / 2 =
    // 0.15.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<PlanChannel> entries;
        entries.push_back (inputEntry (1, c.first, c.stereo));
        entries.back().outputHardware = c.pair;
        auto plan = makePlan (std::move (entries));

        OfflineDevice device (c.numInputs, c.numOutputs, 64, rate);
        for (int k = 0; k < c.numInputs; ++k)
            fill (device.inputStorage[(size_t) k], 0.1f * (float) (k + 1));

        // The device's pointers as renderBlock sets them, then the null ones, then one block.
        for (size_t k = 0; k < device.inputs.size(); ++k)
            device.inputs[k] = k == (size_t) c.nullInput ? nullptr : device.inputStorage[k].data();
        // The storage behind a null output is still compared below and has to stay at 0, because
        // the plan has no pointer through which to write it.
        for (size_t k = 0; k < device.outputs.size(); ++k)
            device.outputs[k] = k == (size_t) c.nullOutput ? nullptr : device.outputStorage[k].data();
        // The block length stands in both the context and the transport, and the two have to
        // agree. The plan is called directly here, because renderBlock would set the pointers
        // again and undo the null ones.
        device.context.numSamples = device.transport.numSamples = 64;
        plan->render (device.context);

        for (int o = 0; o < c.numOutputs; ++o)
            for (int i = 0; i < 64; ++i)
                ASSERT_NEAR (device.outputStorage[(size_t) o][(size_t) i], c.expected[(size_t) o], 1e-6f)
                    << "output " << o << " sample " << i;
    }
}

TEST (MixerPlan, masterLimiterHoldsTheCeilingAndReleasesWithItsTimeConstant)
{
    // Builds the same two entries for the plan with the limiter and the one without; the master's
    // state comes from the caller, who reads the gain back after rendering.
    auto makeEntries = [] (const std::shared_ptr<ChannelRtState>& masterRt)
    {
        std::vector<PlanChannel> entries;
        entries.push_back (inputEntry (2, 0, false));
        // 1 is the index of the master entry pushed next. The master's id is also 1, but the plan
        // does not route by id.
        entries.back().outputChannel = 1;
        entries.push_back (busEntry (1, ChannelKind::master));
        entries.back().rt = masterRt;
        entries.back().outputHardware = 0;
        return entries;
    };

    auto masterRt = std::make_shared<ChannelRtState>();
    auto plan = makePlan (makeEntries (masterRt));
    // 4800 samples are 0.1 s at 48000 Hz, exactly one time constant of the limiter's release.
    const int loud = 1000, quiet = 4800;
    OfflineDevice device (1, 2, loud + quiet, rate);
    for (int i = 0; i < loud + quiet; ++i)
        device.inputStorage[0][(size_t) i] = i < loud ? (i % 2 == 0 ? 2.0f : -2.0f) : 0.5f;
    device.renderAll (*plan, loud + quiet, 256);

    const auto threshold = ChannelRtState::limiterThreshold;
    for (int i = 0; i < loud + quiet; ++i)
        ASSERT_LE (std::abs (device.outputStorage[0][(size_t) i]), threshold + 1e-6f) << i;
    // The last loud sample sits at the threshold and not below it: the gain is just T / 2, which
    // turns 2.0 into T.
    EXPECT_NEAR (std::abs (device.outputStorage[0][(size_t) loud - 1]), threshold, 1e-5f);

    // After the peak the gain returns towards 1: about 1 - (1 - T / 2) / e after 0.1 s.
    const auto expectedGain = 1.0 - (1.0 - threshold / 2.0) * std::exp (-1.0);
    // The gain starts its return from T / 2, and after one time constant the distance left to 1
    // has shrunk to 1 / e of what it was. The quiet part has to stay under the threshold
    // throughout, or the limiter would pull the gain down again.
    EXPECT_NEAR (masterRt->limiterGain.load(), expectedGain, 1e-3);
    EXPECT_NEAR (device.outputStorage[0][(size_t) loud + quiet - 1], 0.5 * expectedGain, 1e-3);
    EXPECT_FALSE (masterRt->clip.load()); // what leaves the limiter never reaches 1.0

    // Without the limiter the same signal clips, and the gain is 1.
    auto unlimitedRt = std::make_shared<ChannelRtState>();
    unlimitedRt->limiterEnabled = false;
    // A gain left over from earlier limiting: with the limiter off, the plan has to ignore it and
    // set it back to 1, or the display would go on showing a reduction that is not applied.
    unlimitedRt->limiterGain = 0.3f;
    auto unlimited = makePlan (makeEntries (unlimitedRt));
    device.renderAll (*unlimited, loud + quiet, 256);
    EXPECT_FLOAT_EQ (device.outputStorage[0][0], 2.0f);
    EXPECT_TRUE (unlimitedRt->clip.load());
    EXPECT_EQ (unlimitedRt->limiterGain.load(), 1.0f);
}

TEST (MixerPlan, muteRampsOverOneSubBlockAndMetersFallToZero)
{
    std::vector<PlanChannel> entries;
    entries.push_back (inputEntry (1, 0, false));
    entries.back().outputHardware = 0;
    // Copied before the entries move into the plan; the plan shares this state, so the test can
    // mute the channel and read its meters through it.
    auto rt = entries.back().rt;
    auto plan = makePlan (std::move (entries));

    const int block = 256;
    OfflineDevice device (1, 2, block, rate);
    fill (device.inputStorage[0], 0.5f);
    // This first block runs at unity gain, so the mute below ramps down from exactly 1.
    device.renderBlock (*plan, 0, block);
    EXPECT_FLOAT_EQ (rt->meter[0].load(), 0.5f);
    EXPECT_FLOAT_EQ (rt->meter[1].load(), 0.5f);
    EXPECT_FALSE (rt->clip.load());

    rt->mute = true;
    device.renderBlock (*plan, 0, block);
    const auto& out = device.outputStorage[0];
    // The step is taken before the sample is scaled: sample 0 already has a gain of 255 / 256 and
    // the last one exactly 0, so the next block starts in silence without a jump.
    for (int k = 0; k < block; ++k)
        ASSERT_NEAR (out[(size_t) k], 0.5f * (1.0f - (float) (k + 1) / block), 1e-6f) << k;
    EXPECT_EQ (out[block - 1], 0.0f);
    EXPECT_EQ (rt->rampGain.load(), 0.0f);

    // Silence from now on: 26 dB per second down, then exactly 0.
    const auto fallPerBlock = std::pow (10.0, -1.3 * block / rate);
    // The meter now shows the peak of the ramp block, 0.5 x 255 / 256 = 0.498. That is above the
    // 0.492 to which the earlier 0.5 would have fallen, so the fall is measured from the new peak.
    auto expected = (double) rt->meter[0].load();
    for (int blocks = 1; blocks <= 20; ++blocks)
    {
        device.renderBlock (*plan, 0, block);
        // A fall of 26 dB per second is a factor of 10 to the -1.3 per second, or about 0.984 for
        // each block of 256 samples.
        expected *= fallPerBlock;
        ASSERT_NEAR (rt->meter[0].load(), expected, expected * 1e-4) << blocks;
    }
    const auto seconds = 20.0 * block / rate;
    // The same fall checked in decibels, independently of the loop: 20 blocks are about 0.107 s,
    // so the meter should be 2.77 dB down.
    EXPECT_NEAR (20.0 * std::log10 (rt->meter[0].load() / (0.5 * (1.0 - 1.0 / block))), -26.0 * seconds, 0.01);

    // Multiplying alone would still leave about 4e-8 after 1000 blocks. The loop ends at 0 because
    // the meter drops to exactly 0 once it is low enough; the limit keeps the test from hanging if
    // it does not.
    for (int blocks = 0; blocks < 1000 && rt->meter[0].load() > 0.0f; ++blocks)
        device.renderBlock (*plan, 0, block);
    EXPECT_EQ (rt->meter[0].load(), 0.0f);
    EXPECT_EQ (rt->meter[1].load(), 0.0f);
    EXPECT_EQ (rt->peak[0].load(), 0.0f);
}

TEST (MixerPlan, metersAndClipReadThePostFaderSignal)
{
    // The expected meter is the input peak of 0.9 times the gain, and clip follows the same scaled
    // value: 0.9 stays clear of full scale, 1.8 does not.
    struct Case { const char* name; float gain; float meter; bool clip; };
    const Case cases[] = {
        { "unity", 1.0f, 0.9f, false },
        { "halved", 0.5f, 0.45f, false },
        { "doubled clips", 2.0f, 1.8f, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<PlanChannel> entries;
        entries.push_back (inputEntry (1, 0, true));
        entries.back().outputHardware = 0;
        auto rt = entries.back().rt;
        rt->gain = c.gain;
        rt->rampGain = c.gain; // already settled
        auto plan = makePlan (std::move (entries));

        // An odd length, the loudest samples in the tail and a NaN that must not stick.
        const int n = 37;
        OfflineDevice device (2, 2, n, rate);
        for (int i = 0; i < n; ++i)
        {
            device.inputStorage[0][(size_t) i] = 0.01f * (float) i;
            device.inputStorage[1][(size_t) i] = -0.01f * (float) i;
        }
        // The peaks lie at samples 35 and 36, past the last full group of 4, 8, 16 or 32. A peak
        // search that skipped the tail would find no more than 0.31. The left peak is negative, so
        // the meter has to use absolute values.
        device.inputStorage[0][35] = -0.9f;
        device.inputStorage[1][36] = 0.9f;
        // A NaN that gets into a running maximum can stay there, so the meter has to come out at
        // the value of the ordinary samples.
        device.inputStorage[1][3] = std::numeric_limits<float>::quiet_NaN();
        device.renderBlock (*plan, 0, n);

        EXPECT_FLOAT_EQ (rt->meter[0].load(), c.meter);
        EXPECT_FLOAT_EQ (rt->meter[1].load(), c.meter);
        EXPECT_EQ (rt->clip.load(), c.clip);
        EXPECT_FLOAT_EQ (device.outputStorage[0][35], -0.9f * c.gain);
    }
}

TEST (MixerPlan, longBlocksRunInSubBlocksEachWithItsOwnTransport)
{
    struct Case { const char* name; int countIn; };
    // With a count-in of 3000, the first piece is all count-in, the second has 952 samples of it
    // followed by 1096 of movement, and the third has none.
    for (const auto c : { Case { "rolling", 0 }, Case { "count-in ending in the second piece", 3000 } })
    {
        SCOPED_TRACE (c.name);
        std::vector<PlanChannel> entries;
        entries.push_back (inputEntry (1, 0, false));
        entries.back().outputHardware = 0;
        auto probe = std::make_shared<ProbeInsert>();
        entries.back().inserts.push_back ({ probe, false, {} });
        auto rt = entries.back().rt;
        FakeRecordSink sink;
        rt->recordSink.store (&sink, std::memory_order_release);
        rt->gain = 0.5f; // the ramp from 1 covers the first piece only
        auto plan = makePlan (std::move (entries));

        const int total = 5000;
        // 24000 samples per beat at 48000 Hz, which is 120 beats per minute.
        const auto bps = 1.0 / 24000.0;
        OfflineDevice device (1, 2, total, rate);
        fill (device.inputStorage[0], 1.0f);
        auto& t = device.transport;
        t.rolling = true;
        t.started = true;
        t.discontinuity = true;
        t.beatsPerSample = bps;
        t.startSample = 1000;
        t.countInSamples = c.countIn;
        // The count-in has a beat range of its own, from -4 to -4 + 3000 / 24000 = -3.875, while
        // the song position waits at beat 2.
        t.countInStartBeat = c.countIn > 0 ? -4.0 : 0.0;
        t.countInEndBeat = c.countIn > 0 ? -4.0 + c.countIn * bps : 0.0;
        t.startBeat = 2.0;
        // The song moves only after the count-in: 2000 of the 5000 samples in the second case, all
        // of them in the first.
        t.endBeat = 2.0 + (total - c.countIn) * bps;
        t.recordStart = 100;
        t.recordEnd = 4500;
        device.renderBlock (*plan, 0, total);

        ASSERT_EQ (probe->calls, 3);
        // 5000 is cut into two full pieces of 2048 and a rest of 904.
        const int lengths[] = { 2048, 2048, 904 };
        int offset = 0;
        for (int piece = 0; piece < 3; ++piece)
        {
            SCOPED_TRACE (piece);
            const auto& p = probe->transports[(size_t) piece];
            const auto n = lengths[piece];
            EXPECT_EQ (probe->callLengths[(size_t) piece], n);
            EXPECT_EQ (p.numSamples, n);

            // Splits the samples before this piece into count-in and movement. In the third piece
            // of the second case, offset is 4096: 3000 were count-in and 1096 moved, so its
            // startSample is 1000 + 1096 = 2096.
            const auto countInBefore = std::min (offset, c.countIn);
            const auto countInHere = std::clamp (c.countIn - offset, 0, n);
            const auto movingBefore = offset - countInBefore;
            EXPECT_EQ (p.countInSamples, countInHere);
            EXPECT_EQ (p.startSample, 1000 + movingBefore);
            EXPECT_DOUBLE_EQ (p.startBeat, 2.0 + movingBefore * bps);
            EXPECT_NEAR (p.endBeat, 2.0 + (movingBefore + n - countInHere) * bps, 1e-12);
            if (countInHere > 0)
            {
                EXPECT_NEAR (p.countInStartBeat, -4.0 + countInBefore * bps, 1e-12);
                EXPECT_NEAR (p.countInEndBeat, -4.0 + (countInBefore + countInHere) * bps, 1e-12);
            }
            // started and discontinuity mark one moment, the start of the device block. Repeated
            // in a later piece, they would tell an insert that playback had started or jumped
            // again.
            EXPECT_EQ (p.started, piece == 0);
            EXPECT_EQ (p.discontinuity, piece == 0);
            // Each piece gets the window relative to its own start and cut to its own length, so a
            // window that lies wholly outside a piece becomes empty.
            EXPECT_EQ (p.recordStart, std::clamp (100 - offset, 0, n));
            EXPECT_EQ (p.recordEnd, std::clamp (4500 - offset, 0, n));
            offset += n;
        }
        // The last piece ends where the whole block ends, so rounding in the splits must not add
        // up to a gap before the next block.
        EXPECT_DOUBLE_EQ (probe->transports[2].endBeat, t.endBeat);

        // The gain ramp ends with the first piece.
        const auto& out = device.outputStorage[0];
        // The gain goes from 1 to 0.5 in 2048 equal steps, the first of them taken before the
        // first sample.
        EXPECT_NEAR (out[0], 1.0f - 0.5f / 2048.0f, 1e-6f);
        EXPECT_FLOAT_EQ (out[2047], 0.5f);
        for (int i = 2048; i < total; ++i)
            ASSERT_EQ (out[(size_t) i], 0.5f) << i;

        // The record window spans the pieces: 4400 frames from sample 100, post-fader.
        ASSERT_EQ (sink.writes, 3);
        // The first write lacks the 100 samples before the window, 2048 - 100 = 1948, and the last
        // one stops at 4500 - 4096 = 404.
        EXPECT_EQ (sink.writeLengths[0], 1948);
        EXPECT_EQ (sink.writeLengths[1], 2048);
        EXPECT_EQ (sink.writeLengths[2], 404);
        ASSERT_EQ (sink.frames, 4400);
        // Compared for equality with the device output, since the sink gets the samples after the
        // gain; a recording taken before the fader would be 1.0 here.
        for (int j = 0; j < sink.frames; ++j)
            ASSERT_EQ (sink.left[(size_t) j], out[(size_t) (100 + j)]) << j;
    }
}

TEST (MixerPlan, recordsOnlyInsideTheWindowAndOnlyWithATransport)
{
    std::vector<PlanChannel> entries;
    entries.push_back (inputEntry (1, 0, true));
    entries.back().outputHardware = 0;
    auto probe = std::make_shared<ProbeInsert>();
    entries.back().inserts.push_back ({ probe, false, {} });
    auto rt = entries.back().rt;
    FakeRecordSink sink;
    rt->recordSink.store (&sink, std::memory_order_release);
    auto plan = makePlan (std::move (entries));

    OfflineDevice device (2, 2, 512, rate);
    for (int i = 0; i < 512; ++i)
    {
        // Multiples of 1 / 512 are exact in a float, so equality is a fair test. Each value names
        // its own position, and the opposite signs show whether the sides were swapped.
        device.inputStorage[0][(size_t) i] = (float) i / 512.0f;
        device.inputStorage[1][(size_t) i] = -(float) i / 512.0f;
    }
    device.transport.recordStart = 100;
    device.transport.recordEnd = 300;
    device.renderBlock (*plan, 0, 512);

    ASSERT_EQ (sink.writes, 1);
    // The end of the window is exclusive: samples 100 to 299 make 200 frames.
    ASSERT_EQ (sink.frames, 200);
    for (int j = 0; j < 200; ++j)
    {
        ASSERT_EQ (sink.left[(size_t) j], device.inputStorage[0][(size_t) (100 + j)]);
        ASSERT_EQ (sink.right[(size_t) j], device.inputStorage[1][(size_t) (100 + j)]);
    }

    // Nothing outside a window; without a transport no inserts and no recording, but sound.
    device.transport.recordStart = device.transport.recordEnd = 0;
    // Equal ends make an empty window, for which the sink is not called at all, not even with zero
    // frames.
    device.renderBlock (*plan, 0, 512);
    EXPECT_EQ (sink.writes, 1);
    device.transport.recordStart = 0;
    device.transport.recordEnd = 512;
    device.context.transport = nullptr;
    const auto calls = probe->calls;
    // The window in the transport is wide open, but the context no longer points to it, so the
    // plan has nowhere to read it from.
    device.renderBlock (*plan, 0, 512);
    EXPECT_EQ (sink.writes, 1);
    EXPECT_EQ (probe->calls, calls);
    // The sound has to go on, because a device may play without any transport.
    EXPECT_EQ (device.outputStorage[0][511], device.inputStorage[0][511]);

    rt->recordSink.store (nullptr, std::memory_order_release);
    device.context.transport = &device.transport;
    // The transport and its open window are back, so the missing sink alone is what stops the
    // recording here.
    device.renderBlock (*plan, 0, 512);
    EXPECT_EQ (sink.writes, 1);
}

TEST (MixerPlan, gathersMidiInOrderWithChannelFilterAndSourceMessages)
{
    // 0: source, all device MIDI, its insert replaces it with its own output.
    // 1: consumer on MIDI channel 3, also from the source; to the MIDI outputs.
    std::vector<PlanChannel> entries;
    entries.push_back (busEntry (1));
    // needsMidi has the plan gather MIDI for this channel; midiEnabled lets the device's messages
    // into it.
    entries.back().needsMidi = true;
    entries.back().midiEnabled = true;
    auto source = std::make_shared<MidiInsert>();
    source->replace = true;
    source->output.add (midiEvent (2, 0x92, 60, 100));     // note on, channel 3
    // A system message has no channel number, so the consumer's filter cannot refuse it. Coming
    // from another channel's insert it is passed on, while the same byte from the device is left
    // out.
    source->output.add (midiEvent (5, 0xf8, 0, 0, 1));     // clock: a system message
    source->output.add (midiEvent (7, 0x93, 61, 100));     // channel 4: filtered
    entries.back().inserts.push_back ({ source, false, {} });

    entries.push_back (busEntry (2));
    entries.back().needsMidi = true;
    entries.back().midiEnabled = true;
    // Channels count from 1 here but from 0 in the status byte, so channel 3 matches 0x92 and
    // 0xb2.
    entries.back().midiChannel = 3;
    // The index of the entry above. The source has to come earlier in the plan, so that its
    // inserts have already run when this channel gathers its MIDI.
    entries.back().midiSource = 0;
    entries.back().midiToDevices = true;
    auto consumer = std::make_shared<MidiInsert>();
    entries.back().inserts.push_back ({ consumer, false, {} });
    auto plan = makePlan (std::move (entries));

    OfflineDevice device (0, 2, 512, rate);
    device.midiIn.add (midiEvent (3, 0x90, 40, 1));        // channel 1: filtered
    device.midiIn.add (midiEvent (4, 0xf8, 0, 0, 1));      // device clock: never taken
    device.midiIn.add (midiEvent (5, 0x92, 41, 1));        // channel 3
    device.midiIn.add (midiEvent (5, 0xb2, 7, 90));        // channel 3, same offset, after it
    device.midiIn.add (midiEvent (600, 0x92, 42, 1));      // outside the block
    device.renderBlock (*plan, 0, 512);

    const auto& got = consumer->received;
    // The two streams are merged by offset: the source's note at 2, then three messages at 5. At
    // the same offset the device's messages come first in their own order and the source's clock
    // after them.
    ASSERT_EQ (got.count, 4);
    EXPECT_EQ (got.events[0].sampleOffset, 2);
    EXPECT_EQ (got.events[0].bytes[1], 60);
    EXPECT_EQ (got.events[1].bytes[0], 0x92);
    EXPECT_EQ (got.events[1].bytes[1], 41);
    EXPECT_EQ (got.events[2].bytes[0], 0xb2);
    EXPECT_EQ (got.events[3].bytes[0], 0xf8);
    EXPECT_EQ (got.events[3].sampleOffset, 5);
    // These are the messages the insert was given before it replaced them: the note on channel 1
    // and the two messages on channel 3, without the clock and without the event at 600.
    EXPECT_EQ (source->received.count, 3); // every channel voice message of the block

    // The outputs get what the channel holds after its inserts; the consumer's insert changes
    // nothing, so both lists are the same.
    ASSERT_EQ (device.midiOut.count, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (device.midiOut.events[(size_t) i].bytes, got.events[(size_t) i].bytes);
}

TEST (MixerPlan, midiOffsetsFollowTheSubBlocksAndBuffersStopAt1024)
{
    std::vector<PlanChannel> entries;
    entries.push_back (busEntry (1));
    entries.back().needsMidi = true;
    entries.back().midiEnabled = true;
    entries.back().midiToDevices = true;
    auto first = std::make_shared<MidiInsert>();
    entries.back().inserts.push_back ({ first, false, {} });
    entries.push_back (busEntry (2));
    // midiEnabled is left unset, so this channel hears the first one but not the device; with
    // both, each event would reach it twice.
    entries.back().needsMidi = true;
    entries.back().midiSource = 0;
    entries.back().midiToDevices = true;
    auto second = std::make_shared<MidiInsert>();
    entries.back().inserts.push_back ({ second, false, {} });
    auto plan = makePlan (std::move (entries));

    OfflineDevice device (0, 2, 5000, rate);
    // The offsets lie on both sides of the cut at 2048 and at the end of the block. 5000 is one
    // past the last sample and is dropped, which leaves four events.
    for (const auto offset : { 10, 2047, 2048, 4999, 5000 })
        device.midiIn.add (midiEvent (offset, 0x90, 60, 1));
    device.renderBlock (*plan, 0, 5000);
    // Each event reaches the outputs twice (both channels), at its own device offset.
    ASSERT_EQ (device.midiOut.count, 8);
    const int expected[] = { 10, 10, 2047, 2047, 2048, 2048, 4999, 4999 };
    // Inside the second piece the event at 2048 has offset 0, and the start of the piece is added
    // again on the way out. The output is ordered by offset, not grouped by channel.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (device.midiOut.events[(size_t) i].sampleOffset, expected[i]);
    EXPECT_EQ (first->received.count, 2); // the first piece holds offsets 10 and 2047

    // A full block: every buffer keeps the first 1024 and drops the rest.
    device.midiIn.clear();
    // The offsets start again from 0 after every 512 events, so they are not added in order; the
    // check at the end of the test wants them sorted all the same.
    for (int i = 0; i < BlockMidiBuffer::maxEvents; ++i)
        device.midiIn.add (midiEvent (i % 512, 0x90, (std::uint8_t) (i % 128), 1));
    auto fresh = makePlan ([&]
    {
        std::vector<PlanChannel> e;
        e.push_back (busEntry (1));
        e.back().needsMidi = e.back().midiEnabled = e.back().midiToDevices = true;
        e.push_back (busEntry (2));
        e.back().needsMidi = e.back().midiEnabled = e.back().midiToDevices = true;
        e.back().midiSource = 0;
        auto probe = std::make_shared<MidiInsert>();
        // Points second at the insert of the new plan, so that the checks below read its list and
        // not the old one.
        second = probe;
        e.back().inserts.push_back ({ probe, false, {} });
        return e;
    }());
    device.midiOut.clear();
    device.renderBlock (*fresh, 0, 512);
    // The second channel is offered twice as much as fits, a full buffer from the device and
    // another from the first channel. The surplus is dropped, and no buffer grows on the audio
    // thread.
    EXPECT_EQ (second->received.count, BlockMidiBuffer::maxEvents);
    EXPECT_EQ (device.midiOut.count, BlockMidiBuffer::maxEvents);
    for (int i = 1; i < second->received.count; ++i)
        ASSERT_LE (second->received.events[(size_t) i - 1].sampleOffset, second->received.events[(size_t) i].sampleOffset);
}

TEST (MixerPlan, aSendSwitchedOffRampsToSilenceThenAddsNothing)
{
    std::vector<PlanChannel> entries;
    entries.push_back (inputEntry (1, 0, false));
    auto sendRt = std::make_shared<SendRtState>();
    // 1 is the index of the bus pushed next. The input has no output of its own, so the device
    // plays what comes through the send and nothing else.
    entries.back().sends.push_back ({ 1, sendRt, 0 });
    entries.push_back (busEntry (2));
    entries.back().outputHardware = 0;
    auto plan = makePlan (std::move (entries));

    const int block = 256;
    OfflineDevice device (1, 2, block, rate);
    fill (device.inputStorage[0], 1.0f);
    device.renderBlock (*plan, 0, block);
    // A new send starts at its set gain and does not fade in from 0.
    EXPECT_EQ (device.outputStorage[0][0], 1.0f);

    sendRt->enabled = false;
    device.renderBlock (*plan, 0, block);
    // Switching off works like a gain of 0: it is reached in equal steps over one block, 255 / 256
    // at the first sample and 0 at the last, so there is no click.
    for (int k = 0; k < block; ++k)
        ASSERT_NEAR (device.outputStorage[0][(size_t) k], 1.0f - (float) (k + 1) / block, 1e-6f) << k;
    device.renderBlock (*plan, 0, block);
    for (int k = 0; k < block; ++k)
        ASSERT_EQ (device.outputStorage[0][(size_t) k], 0.0f) << k;

    sendRt->enabled = true;
    sendRt->gain = 0.25f;
    device.renderBlock (*plan, 0, block);
    // The block before this one ramps from 0 to 0.25, so the settled gain can first be read here.
    device.renderBlock (*plan, 0, block);
    EXPECT_EQ (device.outputStorage[0][0], 0.25f);
}

TEST (MixerPlan, aNewPlanCarriesOnRampsLimiterGainAndMeters)
{
    auto inputRt = std::make_shared<ChannelRtState>();
    auto masterRt = std::make_shared<ChannelRtState>();
    // Captures both states by reference, so the two plans get different entries but the same ramp
    // gain, limiter gain and meters.
    auto makeEntries = [&]
    {
        std::vector<PlanChannel> entries;
        entries.push_back (inputEntry (2, 0, false));
        entries.back().rt = inputRt;
        entries.back().outputChannel = 1;
        entries.push_back (busEntry (1, ChannelKind::master));
        entries.back().rt = masterRt;
        entries.back().outputHardware = 0;
        return entries;
    };

    const int block = 256;
    OfflineDevice device (1, 2, block, rate);
    auto first = makePlan (makeEntries());
    fill (device.inputStorage[0], 4.0f);
    inputRt->gain = 0.5f;
    // The gain is still on its way down from 1 in this block; the second one runs at a steady 0.5
    // and leaves the limiter gain settled.
    device.renderBlock (*first, 0, block); // ramps to 0.5 and limits 2.0
    device.renderBlock (*first, 0, block);
    const auto limiterGain = masterRt->limiterGain.load();
    const auto meter = masterRt->meter[0].load();
    // An input of 2.0 under a ceiling below 1 needs a gain below 0.5, which makes sure that there
    // is a reduction to carry over.
    ASSERT_LT (limiterGain, 0.5f);
    ASSERT_EQ (inputRt->rampGain.load(), 0.5f);

    // Built while the first plan still exists, as when the plan of a running mixer is replaced;
    // building it must not reset the shared state.
    auto second = makePlan (makeEntries());
    fill (device.inputStorage[0], 0.5f);
    device.renderBlock (*second, 0, block);
    // No new ramp from 1 (0.5 x 0.5 from the first sample), the limiter goes on releasing
    // from where it was, and the meter falls from where it stood.
    const auto release = 1.0f - std::exp (-1.0f / (0.1f * (float) rate));
    // One sample of release closes 1 / 4800 of the distance to 1, about 0.0002. A limiter starting
    // afresh would let 0.25 through unchanged.
    EXPECT_NEAR (device.outputStorage[0][0], 0.25f * (limiterGain + (1.0f - limiterGain) * release), 1e-6f);
    // The meter takes the larger of its fallen old value and the new peak. The old level wins
    // here, because the new signal is far quieter.
    EXPECT_NEAR (masterRt->meter[0].load(), std::max (meter * (float) std::pow (10.0, -1.3 * block / rate), device.outputStorage[0][0]),
                 1e-6f);
    EXPECT_GT (masterRt->meter[0].load(), 0.25f * limiterGain);
}

TEST (MixerPlan, systemSoundIsCountedOncePerPieceAndChannel)
{
    std::vector<PlanChannel> entries;
    entries.push_back (inputEntry (1, 0));
    entries.back().input.type = InputType::loopback;
    entries.back().outputHardware = 0;
    auto plan = makePlan (std::move (entries));

    // The device has no inputs, so all sound in this test comes from the loopback pointers in the
    // context.
    OfflineDevice device (0, 2, 5000, rate);
    std::vector<float> left (5000, 0.25f), right (5000, -0.25f);
    device.context.loopbackLeft = left.data();
    device.context.loopbackRight = right.data();
    device.context.loopbackUseCount = &device.loopbackUses;
    device.renderBlock (*plan, 0, 5000);
    // One channel reads the loopback in each of the three pieces of 2048, 2048 and 904 samples.
    EXPECT_EQ (device.loopbackUses.load(), 3);
    EXPECT_EQ (device.outputStorage[0][4999], 0.25f);
    EXPECT_EQ (device.outputStorage[1][0], -0.25f);

    device.context.loopbackRight = nullptr; // a missing side silences both, still counted
    device.renderBlock (*plan, 0, 512);
    // 512 samples fit in one piece, so the count goes from 3 to 4.
    EXPECT_EQ (device.loopbackUses.load(), 4);
    EXPECT_EQ (device.outputStorage[0][0], 0.0f);
}

TEST (MixerPlan, dropsHandMadeReferencesThatPointNowhere)
{
    std::vector<PlanChannel> entries;
    entries.push_back (busEntry (1));
    entries.push_back (inputEntry (2, 0, false));
    auto& e = entries.back();
    e.rt = nullptr;                                    // the plan makes its own state
    e.outputChannel = 0;                               // backwards
    e.sends.push_back ({ 7, std::make_shared<SendRtState>(), 10 }); // beyond the plan
    e.sends.push_back ({ 2, nullptr, 0 });             // itself, without a state
    e.sidechainFeeds.push_back ({ 0, 0, 0 });          // backwards
    e.midiSource = 5;
    // An insert without a processor, with a route to an entry that does not exist: the plan must
    // neither call the one nor write to the other.
    e.inserts.push_back ({ nullptr, true, { { 0, 9, 3 } } });
    e.inputDelay = -40;
    auto plan = makePlan (std::move (entries), 4);
    // A maxBlock of 4 is raised to 16, so the 100 samples below still run in seven pieces.
    EXPECT_EQ (plan->getMaxBlock(), 16);
    EXPECT_EQ (plan->getChannelId (1), ChannelId (2));
    // Asking for a channel past the end gives an empty id and reads nothing outside the plan.
    EXPECT_EQ (plan->getChannelId (2), ChannelId());

    OfflineDevice device (1, 2, 100, rate);
    fill (device.inputStorage[0], 1.0f);
    device.renderBlock (*plan, 0, 100);
    // The input carries 1.0 all the time, so silence shows that the bad routes were dropped and
    // not bent towards some other channel or output.
    for (const auto& out : device.outputStorage)
        for (const auto sample : out)
            ASSERT_EQ (sample, 0.0f);
}

TEST (MixerPlan, rendersAComplexPlanWithoutAllocatingFreeingOrLocking)
{
    CapturingMixer m;
    auto& mixer = m.mixer;
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto b = mixer.addChannel (ChannelKind::input);
    const auto sys = mixer.addChannel (ChannelKind::input);
    const auto keys = mixer.addChannel (ChannelKind::input);
    const auto fx = mixer.addChannel (ChannelKind::bus);
    const auto group = mixer.addChannel (ChannelKind::group);
    ASSERT_TRUE (mixer.setInput (a, { InputType::hardware, 0, true }));
    ASSERT_TRUE (mixer.setInput (b, { InputType::hardware, 1, false }));
    ASSERT_TRUE (mixer.setInput (sys, { InputType::loopback, 0, true }));

    mixer.addInsert (a, std::make_shared<LatencyInsert> (480));
    mixer.addInsert (a, std::make_shared<GainInsert> (0.8f));
    auto aux = std::make_shared<AuxInsert> (32);
    const auto auxSlot = mixer.addInsert (b, aux);
    ASSERT_TRUE (mixer.setInsertAuxRoute (b, auxSlot, 0, fx));
    ASSERT_NE (mixer.addSend (a, fx), 0);
    ASSERT_NE (mixer.addSend (sys, fx), 0);
    auto probe = std::make_shared<ProbeInsert> (16);
    const auto probeSlot = mixer.addInsert (fx, probe);
    ASSERT_TRUE (mixer.setInsertSidechain (fx, probeSlot, b));
    ASSERT_TRUE (mixer.setOutput (fx, { OutputType::channel, 0, group }));
    // Goes straight to the third and fourth outputs, past the master, so the plan writes to two
    // output pairs.
    ASSERT_TRUE (mixer.setOutput (sys, { OutputType::hardware, 2, {} }));

    ChannelMidi midi;
    midi.enabled = true;
    ASSERT_TRUE (mixer.setMidi (keys, midi));
    auto synth = std::make_shared<MidiInsert>();
    synth->replace = true;
    // Status 0x90 is channel 1, which lets the note through the group's filter below and out to
    // the devices.
    synth->output.add (midiEvent (1, 0x90, 64, 90));
    mixer.addInsert (keys, synth);
    ChannelMidi follow;
    follow.enabled = true;
    follow.channel = 1;
    follow.source = keys;
    ASSERT_TRUE (mixer.setMidi (group, follow));
    ASSERT_TRUE (mixer.setMidiToDevices (group, true));
    mixer.addInsert (mixer.masterId, std::make_shared<LatencyInsert> (64));

    // Has room for 1048576 frames. The loop below records 235500, half of each block 50 times
    // over, so the sink need not grow while allocations are counted.
    FakeRecordSink sink (1 << 20);
    mixer.findChannel (group)->rt->recordSink.store (&sink, std::memory_order_release);
    mixer.findChannel (a)->rt->gain = 0.7f;

    ASSERT_GT (mixer.planLatency, 0);
    auto& plan = m.plan();
    // Six added channels and the master.
    ASSERT_EQ (plan.getNumChannels(), 7);

    const int longest = 5000;
    OfflineDevice device (2, 4, longest, rate);
    std::vector<float> left (longest, 0.1f), right (longest, 0.1f);
    device.context.loopbackLeft = left.data();
    device.context.loopbackRight = right.data();
    device.context.loopbackUseCount = &device.loopbackUses;
    device.transport.rolling = true;
    device.transport.beatsPerSample = 1.0 / 24000.0;
    for (int i = 0; i < longest; ++i)
        device.inputStorage[0][(size_t) i] = device.inputStorage[1][(size_t) i] = std::sin ((float) i * 0.01f) * 1.5f;

    test::AllocationCounts counts;
    // 5000 and 2049 are cut into pieces, the latter with a last piece of a single sample; 2048
    // fits exactly, and 1 is the shortest block there is.
    for (const auto block : { 64, 256, 5000, 1, 2048, 2049 })
    {
        device.transport.recordStart = block / 4;
        device.transport.recordEnd = block - block / 4;
        device.midiIn.clear();
        for (int i = 0; i < 300; ++i)
            device.midiIn.add (midiEvent (i % block, (std::uint8_t) (0x90 | (i % 3)), 60, 1));

        // Starts after the MIDI input is filled and ends with this block size, so the preparations
        // do not count, but all 50 renders do.
        const test::AllocationGuard guard;
        for (int round = 0; round < 50; ++round)
        {
            device.midiOut.clear();
            device.renderBlock (plan, 0, block);
            // Flips the mute each round, so b's gain ramps up or down in the next block and the
            // ramp code is measured as well as the steady one.
            mixer.findChannel (b)->rt->mute.store (round % 2 == 0, std::memory_order_relaxed);
        }
        counts += guard.counts();
    }

    EXPECT_EQ (counts, test::AllocationCounts {});
    // The paths really ran: recording, MIDI out, system sound, sidechain and meters.
    EXPECT_GT (sink.frames, 0);
    // The output is cleared before each render, so this count comes from the very last one.
    EXPECT_GT (device.midiOut.count, 0);
    EXPECT_GT (device.loopbackUses.load(), 0);
    EXPECT_GT (probe->calls, 0);
    EXPECT_GT (mixer.findChannel (mixer.masterId)->rt->meter[0].load(), 0.0f);
    EXPECT_GT (synth->calls, 0);
}

TEST (MixerPlan, settingsAndPlansChangeWhileAnotherThreadRenders)
{
    // The message thread edits, rebuilds and reads meters while the "audio" thread renders
    // whatever the mailbox hands it: under ThreadSanitizer this shows the shared states race-free.
    RenderPlanMailbox mailbox;
    FakeRecordSink sinks[2];
    // Declared after the mailbox and the sinks, so it is destroyed first: its callback refers to
    // the mailbox, and its channels may still point to a sink.
    Mixer mixer ([&mailbox] (std::unique_ptr<RenderPlan> plan) { mailbox.publish (std::move (plan)); });
    const auto a = mixer.addChannel (ChannelKind::input);
    const auto bus = mixer.addChannel (ChannelKind::bus);
    ASSERT_TRUE (mixer.setInput (a, { InputType::hardware, 0, true }));
    const auto send = mixer.addSend (a, bus);
    mixer.addInsert (a, std::make_shared<LatencyInsert> (64));

    std::atomic<bool> stop { false };
    std::atomic<int> rendered { 0 };
    // Needs no atomic: the audio thread writes it once before it ends, and the test reads it after
    // join, which orders the two.
    test::AllocationCounts audioCounts;
    std::thread audio ([&]
    {
        // Built on the audio thread but ahead of the guard, because its buffers are allocated here
        // and would be counted otherwise.
        OfflineDevice device (2, 2, 256, rate);
        fill (device.inputStorage[0], 0.5f);
        fill (device.inputStorage[1], -0.5f);
        // The window covers the whole block, so each render records whenever the bus has a sink.
        device.transport.recordEnd = 256;
        // Taking each new plan and retiring the old one happens in here too.
        const test::AllocationGuard guard;
        // Acquire pairs with the release store after the loop of edits.
        while (! stop.load (std::memory_order_acquire))
        {
            if (auto* plan = mailbox.takePending())
            {
                device.renderBlock (*plan, 0, 256);
                rendered.fetch_add (1, std::memory_order_relaxed);
            }
        }
        audioCounts = guard.counts();
    });

    float meterSum = 0.0f;
    for (int round = 0; round < 200; ++round)
    {
        // Runs through -6 to +5 dB, so the gain ramp has a new target in nearly every round.
        mixer.setGainDb (a, (float) (round % 12) - 6.0f);
        mixer.setSendGainDb (a, send, -(float) (round % 7));
        // Written straight into the shared state, as atomics, while the audio thread may be
        // reading them in the middle of a block.
        mixer.findChannel (a)->rt->mute.store (round % 5 == 0, std::memory_order_relaxed);
        mixer.findChannel (a)->sends.front().rt->enabled.store (round % 3 != 0, std::memory_order_relaxed);
        mixer.findChannel (mixer.masterId)->rt->limiterEnabled.store (round % 4 != 0, std::memory_order_relaxed);
        mixer.setSolo (bus, round % 6 == 0);
        // release: the sink is ready before the audio thread may call it
        mixer.findChannel (bus)->rt->recordSink.store (round % 2 == 0 ? &sinks[0] : nullptr, std::memory_order_release);
        // Every tenth round moves the bus to another output, by turns the pair starting at 0 and
        // the one starting at 1, so plans are replaced while the thread renders.
        if (round % 10 == 0)
            mixer.setOutput (bus, { OutputType::hardware, round % 20 == 0 ? 0 : 1, {} });
        meterSum += mixer.findChannel (mixer.masterId)->rt->meter[0].load (std::memory_order_relaxed);
        // Waits for a block to finish after the edits. Without this the loop could be over before
        // the audio thread had seen more than a few of the settings.
        const auto before = rendered.load (std::memory_order_relaxed);
        while (rendered.load (std::memory_order_relaxed) == before)
            std::this_thread::yield();
    }

    // No plan may use a sink past this point once the thread has stopped.
    stop.store (true, std::memory_order_release);
    audio.join();
    mailbox.collectRetired();
    // Each of the 200 rounds waited for at least one more block.
    EXPECT_GE (rendered.load(), 200);
    EXPECT_GT (meterSum, 0.0f);
    // Read after join, because the sink's counter is written by the audio thread while it records.
    EXPECT_GT (sinks[0].frames, 0);
    // At most a few plans wait in the ring at any time, since publish empties it before handing
    // over the next.
    EXPECT_EQ (mailbox.getRetireOverflows(), 0);
    EXPECT_EQ (audioCounts, test::AllocationCounts {});
}

} // namespace kestrava
