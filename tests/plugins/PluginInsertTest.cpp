/*
 * Runs PluginInsert around real plug-in instances and checks the audio, MIDI, latency and state
 * that come out. The tests build an insert through the fixture, send blocks through process, which
 * works in place, and compare samples with what the test plug-in is known to produce. A bus switch
 * is followed by prepare before the next block relies on it, and latency callbacks arrive as
 * messages, so those tests pump. The threaded tests process on a second thread while the test
 * thread prepares, edits, restarts or reads state; that thread just counts in atomics, which are
 * judged after it is joined.
 */
#include "plugins/PluginInsert.h"

#include "engine/MidiEvents.h"
#include "fixtures/AllocationGuard.h"
#include "fixtures/TestFolders.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrava
{

namespace
{
    /** Two channels of one block, with the pointer array the render plan would pass. */
    struct StereoBlock
    {
        explicit StereoBlock (int numSamples, float left = 0.0f, float right = 0.0f)
            : l ((size_t) numSamples, left), r ((size_t) numSamples, right)
        {
        }

        // The pointers are filled in on each call, so they are right even after a block has been
        // moved inside a growing vector. They are valid for as long as the block lives and its
        // vectors keep their size.
        float* const* channels() { pointers[0] = l.data(); pointers[1] = r.data(); return pointers; }
        int size() const { return (int) l.size(); }

        std::vector<float> l, r;
        float* pointers[2] {};
    };

    class PluginInsertTest : public ::testing::Test
    {
    protected:
        // The formats must be registered before an instance can be created from a bundle.
        PluginInsertTest() { formats.addDefaultFormats(); }

        // Rate and block limit go to both the instance and the insert, so the two agree. On
        // failure the error is recorded and null returned, which is why callers assert on the
        // pointer before using it.
        std::unique_ptr<PluginInsert> makeInsert (const juce::File& bundle, double rate = 48000.0, int maxBlock = 2048)
        {
            juce::PluginDescription description;
            juce::String error;
            auto instance = test::createPluginInstance (formats, bundle, rate, maxBlock, description, error);
            if (instance == nullptr)
            {
                ADD_FAILURE() << error;
                return nullptr;
            }
            return std::make_unique<PluginInsert> (std::move (instance), description, rate, maxBlock);
        }

        // Uses the fixture's transport, so a test sets that up before the call. A null midi or
        // sidechain means the block has none. The block is overwritten with the output.
        void process (PluginInsert& insert, StereoBlock& block, BlockMidiBuffer* midi = nullptr,
                      float* const* sidechain = nullptr)
        {
            InsertContext context;
            context.transport = &transport;
            context.midi = midi;
            context.sidechain = sidechain;
            insert.process (block.channels(), 2, block.size(), context);
        }

        /** Runs an impulse at sample 0 through blocks of blockSize; the index of the first
            non-zero output sample on the left, or -1. */
        int impulseArrival (PluginInsert& insert, int blockSize, int numBlocks)
        {
            for (int b = 0; b < numBlocks; ++b)
            {
                StereoBlock block (blockSize);
                if (b == 0)
                    block.l[0] = block.r[0] = 1.0f;
                process (insert, block);
                // The threshold of 0.5 passes over small residue and finds the impulse itself. In
                // blocks of 256, an arrival at 480 is sample 224 of block 1, and one at 512 is
                // sample 0 of block 2.
                for (int i = 0; i < blockSize; ++i)
                    if (std::abs (block.l[(size_t) i]) > 0.5f)
                        return b * blockSize + i;
            }
            return -1;
        }

        juce::AudioPluginFormatManager formats;
        TransportBlock transport;
    };

    /** The plug-in's own part of a state that JUCE's VST3 host wrapped, as text. */
    juce::String componentStateOf (const juce::MemoryBlock& hostState)
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        const auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
        juce::MemoryBlock bytes;
        // Data that is not the expected XML, lacks the component element or does not decode gives
        // an empty string, so a comparison fails instead of reading through null.
        if (component == nullptr || ! bytes.fromBase64Encoding (component->getAllSubText().trim()))
            return {};
        return bytes.toString();
    }

    // The bytes are copied into the event's own array, so the list has to fit in it.
    BlockMidiEvent midiEvent (int offset, std::initializer_list<std::uint8_t> bytes)
    {
        BlockMidiEvent e;
        e.sampleOffset = offset;
        e.size = (std::uint8_t) bytes.size();
        std::copy (bytes.begin(), bytes.end(), e.bytes.begin());
        return e;
    }
}

TEST_F (PluginInsertTest, aMonoMainPluginGetsTheStereoSumAndFeedsBothSides)
{
    auto insert = makeInsert (test::zamBundle ("ZamComp"));
    ASSERT_NE (insert, nullptr);
    ASSERT_EQ (insert->getInstance().getMainBusNumInputChannels(), 1) << "the stereo request is refused";
    ASSERT_EQ (insert->getInstance().getMainBusNumOutputChannels(), 1);

    // Opposite sides cancel in the mono sum; equal sides come out the same on both.
    float cancelledPeak = 0.0f, equalPeak = 0.0f;
    for (int b = 0; b < 20; ++b)
    {
        // 0.25 and -0.25 add up to 0 whatever gain the mono sum has, so a plug-in fed from one
        // side alone would show up as a peak.
        StereoBlock opposite (256, 0.25f, -0.25f);
        process (*insert, opposite);
        for (int i = 0; i < 256; ++i)
            cancelledPeak = std::max ({ cancelledPeak, std::abs (opposite.l[(size_t) i]), std::abs (opposite.r[(size_t) i]) });
    }
    for (int b = 0; b < 20; ++b)
    {
        StereoBlock equal (256, 0.25f, 0.25f);
        process (*insert, equal);
        for (int i = 0; i < 256; ++i)
        {
            ASSERT_EQ (equal.l[(size_t) i], equal.r[(size_t) i]);
            equalPeak = std::max (equalPeak, std::abs (equal.l[(size_t) i]));
        }
    }
    EXPECT_LT (cancelledPeak, 1.0e-6f);
    // The level depends on the compressor's settings, so this is just a floor. Without it, an
    // insert that gave silence would pass the equality check above.
    EXPECT_GT (equalPeak, 0.01f);
}

TEST_F (PluginInsertTest, theSidechainFeedReachesTheSidechainBusOnlyWhenSwitchedOn)
{
    auto insert = makeInsert (test::testPluginBundle ("KestravaTestSidechain"));
    ASSERT_NE (insert, nullptr);
    StereoBlock sidechain (256, 0.5f, -0.5f);

    StereoBlock off (256, 0.25f, 0.25f);
    // The feed is handed over although the bus is off; the plug-in adds its sidechain to the main
    // input, so 0.25 shows that nothing arrived.
    process (*insert, off, nullptr, sidechain.channels());
    EXPECT_FLOAT_EQ (off.l[100], 0.25f) << "bus off: the feed is not used";

    // The switch comes first and prepare follows, after which the instance's own bus, input bus 1,
    // is seen enabled.
    insert->setSidechainBusEnabled (true);
    insert->prepare (48000.0);
    ASSERT_TRUE (insert->getInstance().getBus (true, 1)->isEnabled());

    StereoBlock on (256, 0.25f, 0.25f);
    process (*insert, on, nullptr, sidechain.channels());
    // 0.25 + 0.5 on the left and 0.25 - 0.5 on the right. The opposite signs would reveal swapped
    // or summed sides.
    EXPECT_FLOAT_EQ (on.l[100], 0.75f);
    EXPECT_FLOAT_EQ (on.r[100], -0.25f);

    // A zam compressor's sidechain bus takes the feed the same way.
    auto zam = makeInsert (test::zamBundle ("ZamCompX2"));
    ASSERT_NE (zam, nullptr);
    zam->setSidechainBusEnabled (true);
    zam->prepare (48000.0);
    ASSERT_GT (zam->getInstance().getBusCount (true), 1);
    EXPECT_TRUE (zam->getInstance().getBus (true, 1)->isEnabled());
}

TEST_F (PluginInsertTest, auxiliaryOutputsCarryWhatThePluginWroteUpToSixteenPairs)
{
    auto insert = makeInsert (test::testPluginBundle ("KestravaTestMultiOut"));
    ASSERT_NE (insert, nullptr);
    EXPECT_EQ (insert->auxOutput (0), nullptr) << "before any block";

    // As with the sidechain, the switch is followed by prepare before the outputs are used.
    insert->setAuxOutputsEnabled (true);
    insert->prepare (48000.0);
    EXPECT_EQ (insert->getNumAuxOutputsInUse(), 16) << "19 auxiliary buses, 16 used";

    StereoBlock block (128, 0.6f, -0.3f);
    process (*insert, block);
    EXPECT_FLOAT_EQ (block.l[5], 0.6f) << "main output unchanged";

    // The plug-in divides the main signal by index + 2 on each auxiliary pair: 0.6 gives 0.3 on
    // pair 0, 0.2 on pair 1 and about 0.035 on pair 15. Distinct values show that no pair carries
    // another's signal.
    struct Case { int index; float divisor; };
    for (const auto c : { Case { 0, 2.0f }, Case { 1, 3.0f }, Case { 15, 17.0f } })
    {
        SCOPED_TRACE (c.index);
        auto* const* aux = insert->auxOutput (c.index);
        ASSERT_NE (aux, nullptr);
        EXPECT_FLOAT_EQ (aux[0][64], 0.6f / c.divisor);
        EXPECT_FLOAT_EQ (aux[1][64], -0.3f / c.divisor);
    }
    // An index outside 0 to 15 gives null, even though the plug-in has more buses than that.
    EXPECT_EQ (insert->auxOutput (16), nullptr);
    EXPECT_EQ (insert->auxOutput (-1), nullptr);

    // The buffers still hold the previous block's output; null keeps a caller from mixing that in
    // again.
    insert->setBypassed (true);
    process (*insert, block);
    EXPECT_EQ (insert->auxOutput (0), nullptr) << "no auxiliary output while bypassed";
}

TEST_F (PluginInsertTest, bypassKeepsTheSignalDelayedByThePluginsLatency)
{
    struct Case { const char* name; juce::File bundle; int latency; };
    const Case cases[] = {
        { "test plug-in, 512 from its state", test::testPluginBundle ("KestravaTestLatency"), 512 },
        { "ZaMaximX2", test::zamBundle ("ZaMaximX2"), 480 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto insert = makeInsert (c.bundle);
        ASSERT_NE (insert, nullptr);
        // The latency may reach the insert through a message after creation, so the test pumps
        // until it has. Measuring earlier could catch the bypass delay at another length.
        ASSERT_TRUE (test::pumpUntil ([&] { return insert->latencySamples() == c.latency; }, 5000))
            << "latency " << insert->latencySamples();

        insert->setBypassed (true);
        // Eight blocks of 256 cover 2048 samples, well past either latency, so -1 would mean that
        // the impulse was lost.
        EXPECT_EQ (impulseArrival (*insert, 256, 8), c.latency);
    }

    // Not bypassed, the test plug-in itself delays by what it reports.
    auto running = makeInsert (test::testPluginBundle ("KestravaTestLatency"));
    ASSERT_NE (running, nullptr);
    // There is no wait for the reported latency here: the delay measured is the plug-in's own
    // processing, not the insert's bypass line.
    EXPECT_EQ (impulseArrival (*running, 256, 8), 512);
}

TEST_F (PluginInsertTest, aStateReadHoldsTheEditorsEditsUnlessTheAudioThreadTakesThemAtItsNextBlock)
{
    // JUCE's host queues an editor's edit for the processor until a process call; the state
    // comes from the processor. A zam plug-in drops edits given with an empty block.
    enum class Edit { genericEditor, componentHandler };
    struct Plugin { const char* name; juce::File bundle; const char* parameter; Edit edit; };
    const Plugin plugins[] = {
        { "ZamComp, through the generic editor", test::zamBundle ("ZamComp"), "Threshold", Edit::genericEditor },
        { "test plug-in, through its editor's component handler", test::testPluginBundle ("KestravaTestProcessedState"),
          "Level", Edit::componentHandler },
    };
    // No second thread runs here; audioThreadRuns is just what readState is told. The edit is
    // expected at once when the insert is bypassed or no audio thread runs, and has to wait only
    // when it is playing.
    struct Case { const char* name; bool bypassed; bool audioThreadRuns; bool inStateAtOnce; };
    const Case cases[] = {
        { "bypassed while a device runs", true, true, true },
        { "bypassed with no device", true, false, true },
        { "no device", false, false, true },
        // A block from here would put a sample into what it plays: the next one takes them.
        { "playing", false, true, false },
    };

    for (const auto& p : plugins)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (p.name) + ", " + c.name);
            auto insert = makeInsert (p.bundle);
            ASSERT_NE (insert, nullptr);
            StereoBlock block (256);
            process (*insert, block);
            insert->setBypassed (c.bypassed);

            auto& instance = insert->getInstance();
            const auto before = test::findParameter (instance, p.parameter)->getValue();
            // The value before the edit must be clearly away from 0.25, or a state without the
            // edit could not be told from one with it.
            ASSERT_GT (std::abs (before - 0.25f), 0.1f);
            ASSERT_TRUE (p.edit == Edit::genericEditor ? test::editAsTheGenericEditorDoes (instance, p.parameter, 0.25f)
                                                       : test::editThroughComponentHandler (p.bundle, instance, p.parameter, 0.25f));
            ASSERT_NEAR (test::findParameter (instance, p.parameter)->getValue(), 0.25f, 1.0e-6f) << "what the editor shows";

            juce::MemoryBlock state;
            ASSERT_TRUE (insert->readState (state, c.audioThreadRuns));
            // The state is judged by restoring it and reading the parameter back, because the
            // parameter of this instance shows 0.25 already, whether or not the processor has it.
            EXPECT_NEAR (test::parameterAfterRestoring (formats, p.bundle, state, p.parameter),
                         c.inStateAtOnce ? 0.25f : before, 1.0e-4f)
                << "read at once";
            if (c.inStateAtOnce)
                continue;

            // This block stands for the audio thread's next one. It carries the queued edit to the
            // processor, so the second read has to hold 0.25.
            process (*insert, block);
            ASSERT_TRUE (insert->readState (state, c.audioThreadRuns));
            EXPECT_NEAR (test::parameterAfterRestoring (formats, p.bundle, state, p.parameter), 0.25f, 1.0e-4f)
                << "after the audio thread's next block";
        }
    }
}

TEST_F (PluginInsertTest, bypassSwitchedOnAgainPlaysNothingLeftFromTheLastBypass)
{
    // A loud first bypass period, then bypass on again over silence with one impulse: only
    // the impulse may come out, at the latency the plug-in reports then.
    struct Case { const char* name; int blocksProcessedBetween; const char* latencyThen; int expectedLatency; };
    const Case cases[] = {
        { "the plug-in ran in between", 3, nullptr, 512 },
        { "off and on again between two blocks", 0, nullptr, 512 },
        { "latency raised in the new period", 2, "latency=01000", 1000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto insert = makeInsert (test::testPluginBundle ("KestravaTestLatency"));
        ASSERT_NE (insert, nullptr);
        ASSERT_TRUE (test::pumpUntil ([&] { return insert->latencySamples() == 512; }, 5000));

        insert->setBypassed (true);
        // 2048 loud samples are more than the 512 that the bypass delay holds, so it is full of
        // 0.5 and -0.5 when bypass goes off.
        for (int b = 0; b < 8; ++b)
        {
            StereoBlock loud (256, 0.5f, -0.5f);
            process (*insert, loud);
        }

        // With no blocks in between, process never sees bypass off, so clearing the delay cannot
        // depend on a block having run in that state.
        insert->setBypassed (false);
        for (int b = 0; b < c.blocksProcessedBetween; ++b)
        {
            StereoBlock quiet (256);
            process (*insert, quiet);
        }

        insert->setBypassed (true);
        // Raised after bypass is back on, so the longer delay must not uncover old samples that
        // the shorter one would have skipped.
        if (c.latencyThen != nullptr)
        {
            ASSERT_TRUE (test::replaceInPluginState (insert->getInstance(), "latency=00512", c.latencyThen));
            ASSERT_TRUE (test::pumpUntil ([&] { return insert->latencySamples() == c.expectedLatency; }, 5000));
        }

        const int impulseAt = 100;
        for (int b = 0; b < 8; ++b)
        {
            StereoBlock block (256);
            if (b == 0)
                block.l[impulseAt] = block.r[impulseAt] = 1.0f;
            process (*insert, block);
            for (int i = 0; i < 256; ++i)
            {
                const auto at = b * 256 + i;
                // The impulse is due at 100 + 512 = 612, which is sample 100 of block 2, or at 100
                // + 1000 = 1100, which is sample 76 of block 4. Each other sample must be exactly
                // 0, so any rest of the loud period fails.
                const auto expected = at == impulseAt + c.expectedLatency ? 1.0f : 0.0f;
                ASSERT_EQ (block.l[(size_t) i], expected) << "sample " << at;
                ASSERT_EQ (block.r[(size_t) i], expected) << "sample " << at;
            }
        }
    }
}

TEST_F (PluginInsertTest, aLatencyChangeIsReportedOnceOnTheMessageThread)
{
    auto insert = makeInsert (test::testPluginBundle ("KestravaTestLatency"));
    ASSERT_NE (insert, nullptr);
    ASSERT_TRUE (test::pumpUntil ([&] { return insert->latencySamples() == 512; }, 5000));

    int calls = 0;
    // The condition is never true, so this simply runs messages for 300 ms. The callback is
    // attached afterwards so that the initial report is not counted.
    test::pumpUntil ([] { return false; }, 300); // the report of the initial latency
    insert->onLatencyChanged = [&] { ++calls; };

    ASSERT_TRUE (test::replaceInPluginState (insert->getInstance(), "latency=00512", "latency=01000"));
    ASSERT_TRUE (test::pumpUntil ([&] { return calls > 0; }, 5000));
    EXPECT_EQ (insert->latencySamples(), 1000);

    // The same value again posts nothing; a call still pending at destruction does nothing.
    ASSERT_TRUE (test::replaceInPluginState (insert->getInstance(), "latency=01000", "latency=01000"));
    test::pumpUntil ([] { return false; }, 300);
    EXPECT_EQ (calls, 1);

    // Reports straight from the host's side of the plug-in: a negative latency counts as 0,
    // and a call still pending when the insert goes does nothing.
    insert->getInstance().setLatencySamples (-10);
    // The insert's value changes at once, inside the setter; the owner's callback follows as a
    // message. That is why this line needs no pumping and the next one does.
    EXPECT_EQ (insert->latencySamples(), 0);
    ASSERT_TRUE (test::pumpUntil ([&] { return calls == 2; }, 5000));

    insert->getInstance().setLatencySamples (300);
    EXPECT_EQ (insert->latencySamples(), 300);
    // Destroys the insert between the report of 300 and its message. The count must stay at 2 once
    // messages have run.
    insert.reset();
    test::pumpUntil ([] { return false; }, 300);
    EXPECT_EQ (calls, 2);
}

TEST_F (PluginInsertTest, midiPassesThroughInOrderAndLongMessagesAreDropped)
{
    auto insert = makeInsert (test::testPluginBundle ("KestravaTestMidi"));
    ASSERT_NE (insert, nullptr);

    BlockMidiBuffer midi;
    midi.add (midiEvent (10, { 0x90, 60, 100 }));
    midi.add (midiEvent (20, { 0xa0, 61, 64 }));
    midi.add (midiEvent (30, { 0x80, 60, 0 }));

    StereoBlock block (256);
    process (*insert, block, &midi);

    // The plug-in sends a system-exclusive message at 0, the input, and an echo 12 up of
    // every note; the insert keeps the short ones in order.
    const std::vector<std::vector<int>> expected = {
        { 10, 0x90, 60 }, { 10, 0x90, 72 }, { 20, 0xa0, 61 }, { 30, 0x80, 60 }, { 30, 0x80, 72 },
    };
    // The output replaces the input in the same buffer. The count is asserted first, because the
    // loop indexes expected by it.
    ASSERT_EQ (midi.count, (int) expected.size());
    for (int i = 0; i < midi.count; ++i)
    {
        SCOPED_TRACE (i);
        const auto& e = midi.events[(size_t) i];
        EXPECT_EQ (e.sampleOffset, expected[(size_t) i][0]);
        EXPECT_EQ (e.size, 3);
        EXPECT_EQ (e.bytes[0], expected[(size_t) i][1]);
        EXPECT_EQ (e.bytes[1], expected[(size_t) i][2]);
    }

    // A plug-in without MIDI leaves the channel's MIDI as it was.
    auto zam = makeInsert (test::zamBundle ("ZamComp"));
    ASSERT_NE (zam, nullptr);
    BlockMidiBuffer untouched;
    untouched.add (midiEvent (3, { 0x90, 64, 1 }));
    StereoBlock zamBlock (64);
    // The zam plug-in's output is not looked at; what counts is that the buffer is not cleared or
    // replaced.
    process (*zam, zamBlock, &untouched);
    ASSERT_EQ (untouched.count, 1);
    EXPECT_EQ (untouched.events[0].bytes[1], 64);
}

TEST_F (PluginInsertTest, anInstrumentPlaysTheChannelsMidiAndConsumesIt)
{
    juce::PluginDescription description;
    ASSERT_TRUE (test::describePlugin (formats, test::testPluginBundle ("KestravaTestInstrument"), description));
    EXPECT_TRUE (description.isInstrument);

    auto insert = makeInsert (test::testPluginBundle ("KestravaTestInstrument"));
    ASSERT_NE (insert, nullptr);
    EXPECT_EQ (insert->getInstance().getTotalNumInputChannels(), 0);

    BlockMidiBuffer midi;
    midi.add (midiEvent (0, { 0x90, 60, 100 }));
    midi.add (midiEvent (5, { 0x90, 64, 100 }));
    StereoBlock chord (256, 0.7f, 0.7f);
    process (*insert, chord, &midi);
    // Each held note adds 0.1, so two give 0.2. The 0.7 that the block came in with is
    // overwritten, not added to.
    EXPECT_NEAR (chord.l[100], 0.2f, 1.0e-6f) << "two held notes; the channel's own signal is not an input";
    EXPECT_NEAR (chord.r[100], 0.2f, 1.0e-6f);
    EXPECT_EQ (midi.count, 0) << "the instrument consumed the MIDI";

    // The buffer came back empty, so this note-off is its only event. Releasing 60 leaves 64
    // sounding from the earlier block, hence 0.1.
    midi.add (midiEvent (3, { 0x80, 60, 0 }));
    StereoBlock release (256);
    process (*insert, release, &midi);
    EXPECT_NEAR (release.l[100], 0.1f, 1.0e-6f);
}

TEST_F (PluginInsertTest, thePlayHeadReportsTheSubBlocksTransport)
{
    auto insert = makeInsert (test::testPluginBundle ("KestravaTestPlayHead"));
    ASSERT_NE (insert, nullptr);

    // The instance's play head, asked here from outside a process call, must answer with no
    // position instead of an old one.
    auto& playHead = *insert->getInstance().getPlayHead();
    EXPECT_FALSE (playHead.getPosition().hasValue()) << "outside processing there is no position";

    // barStart is the expected start of the current bar in quarter notes. In 4/4 a bar is 4 long,
    // so beat 9.5 lies in the bar from 8. In 6/8 it is 6 * 4 / 8 = 3 long, so 4.25 lies in the bar
    // from 3.
    struct Case { const char* name; double tempo; int num, den; std::int64_t start; double beat; bool rolling, armed; int countIn; double barStart; };
    const Case cases[] = {
        { "4/4 rolling, recording", 120.0, 4, 4, 96000, 9.5, true, true, 0, 8.0 },
        { "6/8 stopped", 90.0, 6, 8, 4800, 4.25, false, true, 0, 3.0 },
        { "counting in", 140.0, 3, 4, 512, 1.0, true, false, 512, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Reset first, so that no field is carried over from the previous case.
        transport = {};
        transport.sampleRate = 48000.0;
        transport.numSamples = 256;
        transport.tempo = c.tempo;
        transport.numerator = c.num;
        transport.denominator = c.den;
        transport.startSample = c.start;
        transport.startBeat = c.beat;
        transport.rolling = c.rolling;
        transport.recordArmed = c.armed;
        transport.countInSamples = c.countIn;

        StereoBlock block (256);
        process (*insert, block);
        // A count-in of 512 covers the whole 256-sample block, so the plug-in is told that it is
        // not playing although the transport rolls.
        const auto playing = c.rolling && c.countIn < 256;
        // The plug-in writes what its play head says into the first nine samples on the left, one
        // value each.
        EXPECT_FLOAT_EQ (block.l[0], (float) c.tempo);
        EXPECT_FLOAT_EQ (block.l[1], (float) c.beat);
        EXPECT_FLOAT_EQ (block.l[2], (float) c.start);
        EXPECT_NEAR (block.l[3], (float) c.start / 48000.0f, 1.0e-4f);
        EXPECT_FLOAT_EQ (block.l[4], (float) c.num);
        EXPECT_FLOAT_EQ (block.l[5], (float) c.den);
        EXPECT_FLOAT_EQ (block.l[6], playing ? 1.0f : 0.0f);
        // Recording needs playing as well as arming: the 6/8 case is armed but stopped, so it
        // reports 0.
        EXPECT_FLOAT_EQ (block.l[7], playing && c.armed ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ (block.l[8], (float) c.barStart);
    }
}

TEST_F (PluginInsertTest, blocksItCannotProcessComeOutSilent)
{
    auto insert = makeInsert (test::testPluginBundle ("KestravaTest"), 48000.0, 256);
    ASSERT_NE (insert, nullptr);

    // 512 samples exceed the 256 the insert was made for. The block is silenced from the first
    // sample to the last, with no part of it processed or passed through.
    StereoBlock tooLong (512, 0.5f, 0.5f);
    process (*insert, tooLong);
    EXPECT_EQ (tooLong.l[0], 0.0f);
    EXPECT_EQ (tooLong.r[511], 0.0f);

    insert->getInstance().suspendProcessing (true);
    // While the plug-in is suspended the insert gives silence, not the dry 0.5.
    StereoBlock suspended (128, 0.5f, 0.5f);
    process (*insert, suspended);
    EXPECT_EQ (suspended.l[10], 0.0f);
    insert->getInstance().suspendProcessing (false);

    // Neither refusal leaves anything behind: once resumed, a block of valid length passes through
    // again.
    StereoBlock normal (128, 0.5f, 0.5f);
    process (*insert, normal);
    EXPECT_EQ (normal.l[10], 0.5f);
}

TEST_F (PluginInsertTest, preparingWhileAnotherThreadProcessesGivesOnlySilenceOrSound)
{
    auto insert = makeInsert (test::testPluginBundle ("KestravaTestSidechain"));
    ASSERT_NE (insert, nullptr);

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 }, silent { 0 }, wrong { 0 };
    std::thread audio ([&]
    {
        // The thread has its own blocks, transport and context; what it shares with the test
        // thread is the insert and the atomics.
        StereoBlock side (256, 0.5f, 0.5f);
        TransportBlock audioTransport;
        InsertContext context;
        context.transport = &audioTransport;
        context.sidechain = side.channels();
        while (running.load())
        {
            StereoBlock block (256, 0.25f, 0.25f);
            insert->process (block.channels(), 2, 256, context);
            // Sidechain off: 0.25; on: 0.75; while preparing: silence.
            for (int i = 0; i < 256; i += 37)
            {
                const auto v = block.l[(size_t) i];
                if (v == 0.0f)
                    ++silent;
                else if (v != 0.25f && v != 0.75f)
                    ++wrong;
            }
            ++blocks;
        }
    });

    for (int i = 0; i < 40; ++i)
    {
        // The two remainders repeat every six rounds, so the bus gets prepared both on and off at
        // both sample rates.
        insert->setSidechainBusEnabled (i % 2 == 0);
        insert->prepare (i % 3 == 0 ? 44100.0 : 48000.0);
        const auto before = blocks.load();
        // A block may be in progress when the count is read, so one more would not be enough: the
        // second is sure to have started after prepare returned.
        while (blocks.load() < before + 2)
            std::this_thread::yield();
    }

    running = false;
    audio.join();
    EXPECT_EQ (wrong.load(), 0);
    // Each of the 40 rounds waited for two blocks, so the count shows that audio kept running
    // alongside the preparations.
    EXPECT_GT (blocks.load(), 80);
}

TEST_F (PluginInsertTest, stateReadsWhileAnotherThreadProcessesGetEveryBypassedEditAndLeaveItsSoundAlone)
{
    // Bypass goes on and off while blocks run; the block that hands edits over meets the
    // audio thread's only under the plug-in's callback lock.
    const auto bundle = test::testPluginBundle ("KestravaTestProcessedState");
    auto insert = makeInsert (bundle);
    ASSERT_NE (insert, nullptr);

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 }, wrong { 0 };
    std::thread audio ([&]
    {
        TransportBlock audioTransport;
        InsertContext context;
        context.transport = &audioTransport;
        while (running.load())
        {
            // Latency 0: processed or bypassed, the block comes out as it went in.
            StereoBlock block (256, 0.25f, -0.25f);
            insert->process (block.channels(), 2, 256, context);
            // Checks each sample on both sides. A block run by the state read that touched the
            // playing signal would show here, as would a gap when bypass switches.
            for (int i = 0; i < 256; ++i)
                if (block.l[(size_t) i] != 0.25f || block.r[(size_t) i] != -0.25f)
                    ++wrong;
            ++blocks;
        }
    });

    for (int i = 0; i < 40; ++i)
    {
        // Runs from 0.1 to 0.88 in steps of 0.02, a new value each round, so a state left over
        // from the round before cannot match.
        const auto value = 0.1f + 0.02f * (float) i;
        insert->setBypassed (true);
        ASSERT_TRUE (test::editThroughComponentHandler (bundle, insert->getInstance(), "Level", value));
        juce::MemoryBlock state;
        ASSERT_TRUE (insert->readState (state, true));
        // The plug-in writes its level with three decimals, so 0.1 reads as level=0.100. The text
        // comes from the processor's part of the state and so shows what it received.
        EXPECT_EQ (componentStateOf (state), "level=" + juce::String (value, 3)) << "bypassed, read at once";

        insert->setBypassed (false);
        // Not bypassed now, and told that audio runs, so the read leaves handing over edits to the
        // audio thread. It still has to succeed while blocks are being processed.
        ASSERT_TRUE (insert->readState (state, true));
        const auto before = blocks.load();
        while (blocks.load() < before + 2)
            std::this_thread::yield();
    }

    running = false;
    audio.join();
    EXPECT_EQ (wrong.load(), 0);
    EXPECT_GT (blocks.load(), 80);
}

TEST_F (PluginInsertTest, aPluginRestartedForNewBusesWhileAnotherThreadProcessesGivesOnlySilenceOrItsOutput)
{
    // The plug-in reports new buses and a new latency: JUCE's host deactivates and prepares
    // it again by itself, while this insert's process may be running.
    auto insert = makeInsert (test::testPluginBundle ("KestravaTestIoChange"));
    ASSERT_NE (insert, nullptr);
    insert->setSidechainBusEnabled (true);
    insert->prepare (48000.0);
    ASSERT_TRUE (insert->hasSidechainBus());
    ASSERT_TRUE (test::pumpUntil ([&] { return insert->latencySamples() == 512; }, 5000));
    // Lets the first latency reports run out before the callback is attached, so that the count
    // starts from the restarts below.
    test::pumpUntil ([] { return false; }, 300);
    int latencyReports = 0;
    insert->onLatencyChanged = [&] { ++latencyReports; };

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 }, processed { 0 }, unprocessed { 0 }, wrong { 0 };
    std::thread audio ([&]
    {
        StereoBlock side (256, 0.5f, 0.5f);
        TransportBlock audioTransport;
        InsertContext context;
        context.transport = &audioTransport;
        context.sidechain = side.channels();
        while (running.load())
        {
            // With the sidechain at 0.5, a processed sample is (0.25 + 0.5) / 2 = 0.375. That
            // differs from the dry 0.25, so a block that slipped past the plug-in can be told
            // apart.
            StereoBlock block (256, 0.25f, 0.25f);
            insert->process (block.channels(), 2, 256, context);
            // (input + sidechain) / 2 once through the plug-in's delay; silence before it
            // and while the plug-in is prepared; the input itself only if nobody processed it.
            for (const auto v : block.l)
            {
                if (v == 0.375f)
                    ++processed;
                else if (v == 0.25f)
                    ++unprocessed;
                else if (v != 0.0f)
                    ++wrong;
            }
            ++blocks;
        }
    });

    const int restarts = 100;
    for (int i = 0; i < restarts; ++i)
    {
        // Three blocks between restarts let the audio thread get going again, so that each restart
        // meets running audio.
        const auto before = blocks.load();
        while (blocks.load() < before + 3)
            std::this_thread::yield();
        // Even rounds go from 512 to 1000 and odd ones back. The text to replace must be the one
        // now in the state, and an even number of restarts ends at 512.
        const auto* from = i % 2 == 0 ? "io=00512" : "io=01000";
        const auto* to = i % 2 == 0 ? "io=01000" : "io=00512";
        ASSERT_TRUE (test::replaceInPluginState (insert->getInstance(), from, to));
    }

    // Eight blocks are 2048 samples, far more than the 512 of delay, so processed sound has to
    // come out after the last restart.
    const auto before = blocks.load();
    while (blocks.load() < before + 8)
        std::this_thread::yield();
    running = false;
    audio.join();

    EXPECT_EQ (unprocessed.load(), 0);
    EXPECT_EQ (wrong.load(), 0);
    EXPECT_GT (processed.load(), 0);

    // JUCE keeps the layout it had: the insert's sidechain bus is still on, and every new
    // latency reached the insert and its owner.
    EXPECT_TRUE (insert->getInstance().getBus (true, 1)->isEnabled());
    EXPECT_TRUE (insert->hasSidechainBus());
    EXPECT_EQ (insert->latencySamples(), 512);
    // Each restart changes the latency, so each owes one report: 100 in all, none merged or lost.
    // They run as messages on this thread, so a plain int is enough.
    ASSERT_TRUE (test::pumpUntil ([&] { return latencyReports == restarts; }, 5000)) << latencyReports;
}

TEST_F (PluginInsertTest, processWithMidiTakesNothingBeyondWhatThePluginItselfDoes)
{
    // The plug-ins' own JUCE VST3 wrapper allocates a little in every block (its channel
    // mapping, inside the plug-in's library), so the insert is held to the bare instance fed
    // the same blocks and MIDI: it may add only the plug-in's callback lock, which is JUCE's.
    for (const auto* variant : { "KestravaTest", "KestravaTestMidi", "KestravaTestInstrument" })
    {
        SCOPED_TRACE (variant);
        auto insert = makeInsert (test::testPluginBundle (variant));
        ASSERT_NE (insert, nullptr);

        juce::PluginDescription description;
        juce::String error;
        auto bare = test::createPluginInstance (formats, test::testPluginBundle (variant), 48000.0, 2048, description, error);
        ASSERT_NE (bare, nullptr) << error;
        // The bare instance is prepared by hand with the rate and block limit that makeInsert uses
        // by default, so both do the same work.
        bare->prepareToPlay (48000.0, 2048);
        // At least two channels wide, and as long as the largest block, so every size below fits
        // in a view of it.
        juce::AudioBuffer<float> bareStorage (std::max (2, bare->getTotalNumOutputChannels()), 2048);
        juce::MidiBuffer bareMidi;
        bareMidi.ensureSize (8192);

        const int sizes[] = { 256, 64, 2048, 1, 512 };
        std::vector<StereoBlock> blocks;
        for (int size : sizes)
            blocks.emplace_back (size, 0.1f, -0.1f);
        BlockMidiBuffer midi;
        // Gives both paths the same three events. It runs before a guard exists, so its own work
        // is not counted. In the block of one sample all three fall on offset 0.
        const auto fillMidi = [&midi, &bareMidi] (int numSamples)
        {
            const BlockMidiEvent events[] = { midiEvent (0, { 0x90, 60, 100 }), midiEvent (numSamples / 2, { 0xb0, 7, 90 }),
                                              midiEvent (numSamples - 1, { 0x80, 60, 0 }) };
            midi.clear();
            bareMidi.clear();
            for (const auto& e : events)
            {
                midi.add (e);
                bareMidi.addEvent (e.bytes.data(), e.size, e.sampleOffset);
            }
        };

        // One full-length block through each path first, so that whatever is set up on a first
        // call stays out of the counts.
        StereoBlock warmUp (2048);
        process (*insert, warmUp);
        bare->processBlock (bareStorage, bareMidi);

        test::AllocationCounts byPlugin, byInsert, byBypass;
        std::size_t callbackLocks = 0, bypassCallbackLocks = 0;
        int midiOut = 0;
        for (int size : sizes)
        {
            fillMidi (size);
            // Counting covers the guard's scope, so the guard is made after the MIDI is filled and
            // read before the scope ends.
            const test::AllocationGuard guard;
            // A view of the storage, so that sizing it allocates nothing.
            juce::AudioBuffer<float> bareBlock (bareStorage.getArrayOfWritePointers(), bareStorage.getNumChannels(), size);
            bare->processBlock (bareBlock, bareMidi);
            byPlugin += guard.counts();
        }
        for (auto& block : blocks)
        {
            fillMidi (block.size());
            test::AllocationGuard guard;
            // The plug-in's callback lock is tallied apart from the other counts, so byInsert can
            // be compared with byPlugin directly and the lock is checked by itself.
            guard.allowLock (insert->getInstance().getCallbackLock());
            process (*insert, block, &midi);
            byInsert += guard.counts();
            callbackLocks += guard.allowedLocks();
            midiOut += midi.count;
        }
        // The same blocks go through again, now holding the output of the first pass.
        insert->setBypassed (true);
        for (auto& block : blocks)
        {
            fillMidi (block.size());
            test::AllocationGuard guard;
            guard.allowLock (insert->getInstance().getCallbackLock());
            process (*insert, block, &midi);
            byBypass += guard.counts();
            bypassCallbackLocks += guard.allowedLocks();
        }

        EXPECT_EQ (byInsert, byPlugin);
        EXPECT_EQ (callbackLocks, std::size (sizes)) << "one callback lock per block, and the guard sees it";
        // Bypassed, the insert may not even use what the plug-in itself is allowed, so the counts
        // are compared with empty ones.
        EXPECT_EQ (byBypass, test::AllocationCounts {});
        EXPECT_EQ (bypassCallbackLocks, 0u) << "bypassed, the plug-in is not reached at all";
        if (juce::String (variant) == "KestravaTestMidi")
        {
            // Per block the note-on and note-off come back with an echo each and the controller by
            // itself: 2 + 2 + 1 = 5. Over five blocks that makes 25.
            EXPECT_EQ (midiOut, (int) std::size (sizes) * 5) << "the MIDI went through and came back with its echo";
        }
        if (juce::String (variant) == "KestravaTest")
        {
            // blocks[2] is the 2048-sample one. This plug-in passes sound unchanged and without
            // delay, so after both passes its last sample is still the -0.1 it started with.
            EXPECT_FLOAT_EQ (blocks[2].r[2047], -0.1f) << "the signal went through, processed and bypassed";
        }
    }
}

} // namespace kestrava
