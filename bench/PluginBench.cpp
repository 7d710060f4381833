// Plug-in benchmarks: a PluginInsert around the pass-through test plug-in against the bare
// plug-in instance (the insert's overhead ratio, target within 10 % at 256-sample blocks); the
// insert's bypass against a plug-in's own bypass parameter, and a state read with and without
// the block that hands edits over; and an out-of-process scan of N copies of the test plug-in
// (plug-ins per second). --smoke runs a short version of each.

#include "engine/MidiEvents.h"
#include "engine/TransportBlock.h"
#include "plugins/PluginInsert.h"
#include "plugins/PluginManager.h"
#include "TestPlugins.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    // Reads the steady clock, so a change of the system's wall clock during a run cannot distort
    // an interval or make it negative.
    double secondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    /** Best of several rounds of numBlocks calls, in nanoseconds per block. */
    template <typename Fn>
    double nanosecondsPerBlock (int rounds, int numBlocks, Fn&& processOneBlock)
    {
        // Starts above anything a real round can take, so the first round replaces it. With rounds
        // at 0 this value comes back unchanged.
        double best = 1.0e30;
        for (int r = 0; r < rounds; ++r)
        {
            const auto start = Clock::now();
            for (int b = 0; b < numBlocks; ++b)
                processOneBlock();
            // The clock is read around a whole round, not around a block, so its own cost is
            // spread over numBlocks: 1000 blocks in 0.002 s give 2000 ns per block. numBlocks must
            // not be 0. The minimum is kept because interruptions can only lengthen a round.
            best = std::min (best, secondsSince (start) * 1.0e9 / numBlocks);
        }
        return best;
    }

    /** What a host gives a plug-in at least: a play head with the block's position. */
    class FixedPlayHead final : public juce::AudioPlayHead
    {
    public:
        // Gives the same stopped position at sample 0 on every call, so the cost of a block does
        // not depend on how far the run has got.
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setBpm (120.0);
            info.setTimeSignature (TimeSignature { 4, 4 });
            info.setTimeInSamples (0);
            info.setTimeInSeconds (0.0);
            info.setPpqPosition (0.0);
            info.setPpqPositionOfLastBarStart (0.0);
            info.setIsPlaying (false);
            return info;
        }
    };

    /** CPU while bypassed: the insert's own bypass (one delay pass, the plug-in not called)
        against running the plug-in through its bypass parameter (JUCE's processBlockBypassed),
        the other way to keep a bypassed plug-in taking its edits. JUCE gives every plug-in of
        its own such a parameter; both must give the input back. */
    bool benchBypass (juce::AudioPluginInstance& bare, juce::AudioBuffer<float>& bareBuffer, juce::MidiBuffer& bareMidi,
                      kestrava::PluginInsert& insert, float* const* channels, const kestrava::InsertContext& context,
                      bool smoke)
    {
        const auto blockSize = bareBuffer.getNumSamples();
        // Without the parameter there is no second way to compare with, so this counts as a
        // failure of the benchmark and not as a skipped step.
        if (bare.getBypassParameter() == nullptr)
        {
            std::printf ("bypass: the plug-in has no bypass parameter\n");
            return false;
        }

        // The insert stays bypassed from here on, which is why the caller takes its overhead
        // figures first.
        insert.setBypassed (true);
        // The ramp gives each sample its own value and the right channel the negated one, so a
        // shift, a swap of channels or silence would show. With 256 samples, sample 64 is 0.25 on
        // the left and -0.25 on the right.
        for (int i = 0; i < blockSize; ++i)
        {
            channels[0][i] = (float) i / (float) blockSize;
            channels[1][i] = -channels[0][i];
            bareBuffer.setSample (0, i, channels[0][i]);
            bareBuffer.setSample (1, i, channels[1][i]);
        }
        bareMidi.clear();
        bare.processBlockBypassed (bareBuffer, bareMidi);
        // Works in place on the arrays behind channels. The very first bypassed block is compared,
        // so a delay of a single sample is enough to fail the check.
        insert.process (channels, 2, blockSize, context);
        for (int i = 0; i < blockSize; ++i)
        {
            // Computed by the same expression as the input, which is why the comparison can ask
            // for exact equality rather than a tolerance.
            const auto expected = (float) i / (float) blockSize;
            if (channels[0][i] != expected || channels[1][i] != -expected || bareBuffer.getSample (0, i) != expected
                || bareBuffer.getSample (1, i) != -expected)
            {
                std::printf ("bypass: the two ways do not both give the input back (sample %d)\n", i);
                return false;
            }
        }

        const int rounds = smoke ? 6 : 20;
        const int numBlocks = smoke ? 1000 : 5000;
        double parameterNs = 1.0e30, insertNs = 1.0e30;
        // Each turn asks nanosecondsPerBlock for one round and keeps the minimum out here, so that
        // the two ways take turns instead of running one after the other.
        for (int r = 0; r < rounds; ++r)
        {
            parameterNs = std::min (parameterNs, nanosecondsPerBlock (1, numBlocks, [&]
            {
                bareMidi.clear();
                bare.processBlockBypassed (bareBuffer, bareMidi);
            }));
            insertNs = std::min (insertNs, nanosecondsPerBlock (1, numBlocks, [&]
            {
                insert.process (channels, 2, blockSize, context);
            }));
        }
        std::printf ("bypassed at %d samples: the insert's own bypass %.0f ns/block, through the plug-in's bypass "
                     "parameter %.0f ns/block, ratio %.3f\n",
                     blockSize, insertNs, parameterNs, insertNs / parameterNs);
        // Speed does not decide the result; only a missing parameter or a changed signal makes
        // this function fail.
        return true;
    }

    // Loads the same bundle twice, one instance to call directly and one for the insert to own, so
    // neither run touches the other's state. A missed ratio is printed but does not fail the run;
    // a failed load or bypass check does.
    bool benchInsertOverhead (bool smoke)
    {
        constexpr int blockSize = 256;
        constexpr double rate = 48000.0;
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();

        const auto bundle = kestrava::test::testPluginBundle ("KestravaTest");
        juce::PluginDescription description;
        juce::String error;
        auto bare = kestrava::test::createPluginInstance (formats, bundle, rate, 2048, description, error);
        auto wrapped = kestrava::test::createPluginInstance (formats, bundle, rate, 2048, description, error);
        if (bare == nullptr || wrapped == nullptr)
        {
            std::printf ("insert overhead: cannot load %s: %s\n", bundle.getFullPathName().toRawUTF8(), error.toRawUTF8());
            return false;
        }

        // The bare instance runs as a host would call it directly: stereo, prepared for 2048.
        FixedPlayHead playHead;
        bare->setPlayHead (&playHead);
        // The stereo layout has to be in place before prepareToPlay, which sets the plug-in up for
        // it. 2048 is the largest block announced; the 256-sample blocks used below stay within
        // it.
        bare->setPlayConfigDetails (2, 2, rate, 2048);
        bare->prepareToPlay (rate, 2048);
        juce::AudioBuffer<float> bareBuffer (2, blockSize);
        juce::MidiBuffer bareMidi;
        // Reserves the storage ahead of time, and clear() keeps it, so events the plug-in may
        // write need no allocation inside the timed loop while they fit.
        bareMidi.ensureSize (8192);

        // Takes over the second instance; wrapped is null afterwards.
        kestrava::PluginInsert insert (std::move (wrapped), description, rate, 2048);
        std::vector<float> left (blockSize, 0.1f), right (blockSize, -0.1f);
        float* channels[] = { left.data(), right.data() };
        // The context only points at transport and midi, so both must live as long as the insert
        // is processed with it. numSamples has to agree with the block size passed to process.
        kestrava::TransportBlock transport;
        transport.sampleRate = rate;
        transport.numSamples = blockSize;
        kestrava::BlockMidiBuffer midi;
        kestrava::InsertContext context;
        context.transport = &transport;
        context.midi = &midi;

        const int rounds = smoke ? 6 : 20;
        const int numBlocks = smoke ? 1000 : 5000;

        // Interleave the two so that drifting clock speeds hit both alike.
        double bareNs = 1.0e30, insertNs = 1.0e30;
        for (int r = 0; r < rounds; ++r)
        {
            bareNs = std::min (bareNs, nanosecondsPerBlock (1, numBlocks, [&]
            {
                // Cleared inside the timed call, because events left by one block would otherwise
                // be input to the next. The insert's side clears its own buffer too, so both pay
                // for it.
                bareMidi.clear();
                bare->processBlock (bareBuffer, bareMidi);
            }));
            insertNs = std::min (insertNs, nanosecondsPerBlock (1, numBlocks, [&]
            {
                midi.clear();
                insert.process (channels, 2, blockSize, context);
            }));
        }

        // 1050 ns against 1000 ns gives 1.050 and prints "met"; 1200 ns against 1000 ns gives
        // 1.200 and prints "MISSED".
        const auto ratio = insertNs / bareNs;
        std::printf ("insert overhead at %d samples: bare plug-in %.0f ns/block, PluginInsert %.0f ns/block, "
                     "ratio %.3f (target <= 1.10: %s)\n",
                     blockSize, bareNs, insertNs, ratio, ratio <= 1.10 ? "met" : "MISSED");

        const auto ok = benchBypass (*bare, bareBuffer, bareMidi, insert, channels, context, smoke);
        bare->releaseResources();
        // The plug-in holds a plain pointer to playHead, which is declared later than bare and so
        // destroyed before it; the pointer is cleared while it is still valid.
        bare->setPlayHead (nullptr);
        return ok;
    }

    /** A plug-in's state read alone (as saves read it before), against PluginInsert::readState
        with no device running (the read every save makes then, and while bypassed): the hand-over
        block is its cost. Both must give the same bytes. */
    bool benchStateRead (juce::AudioPluginFormatManager& formats, const juce::File& bundle, const char* name, bool smoke)
    {
        juce::PluginDescription description;
        juce::String error;
        auto instance = kestrava::test::createPluginInstance (formats, bundle, 48000.0, 2048, description, error);
        if (instance == nullptr)
        {
            std::printf ("state read: cannot load %s: %s\n", bundle.getFullPathName().toRawUTF8(), error.toRawUTF8());
            return false;
        }
        kestrava::PluginInsert insert (std::move (instance), description, 48000.0, 2048);

        juce::MemoryBlock plain, handedOver;
        insert.getInstance().getStateInformation (plain);
        // A failed read ends the test before the bytes are compared. Both reads go to the one
        // instance inside the insert, so a difference can only come from the way of reading or
        // from state that changes between reads.
        if (! insert.readState (handedOver, false) || handedOver != plain)
        {
            std::printf ("state read of %s: the two reads differ\n", name);
            return false;
        }

        const int rounds = smoke ? 3 : 10;
        const int reads = smoke ? 50 : 500;
        double plainNs = 1.0e30, handedOverNs = 1.0e30;
        for (int r = 0; r < rounds; ++r)
        {
            // Both ways reuse their own memory block from read to read, so neither is charged for
            // a fresh one each time.
            plainNs = std::min (plainNs, nanosecondsPerBlock (1, reads, [&] { insert.getInstance().getStateInformation (plain); }));
            handedOverNs = std::min (handedOverNs, nanosecondsPerBlock (1, reads, [&] { insert.readState (handedOver, false); }));
        }
        std::printf ("state read of %s (%d bytes): getStateInformation alone %.1f us, with the hand-over block %.1f us, "
                     "ratio %.3f\n",
                     name, (int) plain.getSize(), plainNs / 1000.0, handedOverNs / 1000.0, handedOverNs / plainNs);
        return true;
    }

    bool benchScanRate (bool smoke)
    {
        const int copies = smoke ? 4 : 32;
        // Only picks an unused name; the createDirectory calls below make the folder itself along
        // with its two subfolders.
        auto folder = juce::File::createTempFile ("kestrava-bench-scan");
        const auto plugins = folder.getChildFile ("plugins");
        const auto settings = folder.getChildFile ("settings");
        if (! plugins.createDirectory() || ! settings.createDirectory())
            return false;

        const auto source = kestrava::test::testPluginBundle ("KestravaTest");
        // Numbered names let the copies lie side by side as separate bundles, KestravaTestCopy0 to
        // KestravaTestCopy3 in a smoke run.
        for (int i = 0; i < copies; ++i)
            if (! kestrava::test::copyBundle (source, plugins, "KestravaTestCopy" + juce::String (i)))
            {
                std::printf ("scan rate: cannot copy %s\n", source.getFullPathName().toRawUTF8());
                folder.deleteRecursively();
                return false;
            }

        settings.getChildFile ("PluginFolders.txt").replaceWithText (plugins.getFullPathName() + "\n");

        bool ok = false;
        {
            kestrava::PluginManager manager (settings);
            // Keeps plug-ins installed on the machine out of the scan; the check that found equals
            // copies depends on it.
            manager.setDefaultLocationsSearched (false);
            manager.setScanWorkerExecutable (juce::File (KESTRAVA_APP_PATH));

            bool finished = false;
            // Set before startScan so that the end of even a very short scan is noticed.
            manager.onScanFinished = [&] { finished = true; };
            const auto start = Clock::now();
            manager.startScan (false);
            // Runs the message loop in 5 ms steps so that messages are delivered while waiting.
            // After 120 s the wait is given up, and finished, still false, makes the result a
            // failure.
            while (! finished && secondsSince (start) < 120.0)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            const auto elapsed = secondsSince (start);

            const auto found = manager.getScanStatus().numPlugins;
            ok = finished && found == copies;
            // The lower bound on elapsed keeps the division defined. 32 plug-ins found in 4 s
            // print as 8.0 per second.
            std::printf ("scan of %d copies of the test plug-in: %d found in %.2f s, %.1f plug-ins per second "
                         "(%d child process%s)\n",
                         copies, found, elapsed, found / std::max (elapsed, 1.0e-6),
                         manager.getNumScanChildrenLaunched(), manager.getNumScanChildrenLaunched() == 1 ? "" : "es");
        }

        folder.deleteRecursively();
        return ok;
    }
}

int main (int argc, char** argv)
{
    bool smoke = false;
    for (int i = 1; i < argc; ++i)
        smoke = smoke || std::strcmp (argv[i], "--smoke") == 0;

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto insertOk = benchInsertOverhead (smoke);
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    // The second state read is skipped if the first fails, whereas the insert and scan benchmarks
    // run whatever the others returned.
    const auto stateOk = benchStateRead (formats, kestrava::test::testPluginBundle ("KestravaTest"), "the test plug-in", smoke)
                         && benchStateRead (formats, kestrava::test::zamBundle ("ZamComp"), "ZamComp", smoke);
    const auto scanOk = benchScanRate (smoke);
    return insertOk && stateOk && scanOk ? 0 : 1;
}
