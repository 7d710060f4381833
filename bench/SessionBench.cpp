// Session benchmark: save and open of sessions of 16, 64 and 256 channels with two test
// plug-ins each, in milliseconds for building the document, writing it, validating it with the
// two restore passes, and the plug-in chain; then the recovery document of the opened session,
// written after an edit and checked without one. Each restore is first checked to have rebuilt
// the whole session, and the recovery document to hold what a save would write. --smoke runs the
// 16-channel session only.

#include "session/SessionRig.h"
#include "TestPlugins.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
    using namespace kestrava;
    using Clock = std::chrono::steady_clock;

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    /** The recovery document of the opened session: a write after an edit (the document read on
        the message thread, then compared, written and synced on the writer thread), the message
        thread's part of it, and a check that finds nothing changed; each the median of seven. */
    bool benchmarkRecovery (test::SessionRig& rig, int numChannels)
    {
        constexpr int rounds = 7;
        const auto recoveryFile = Session::getRecoveryFile();
        std::vector<double> writes, checks, documents;
        for (int round = 0; round < rounds; ++round)
        {
            rig.mixer.setGainDb (rig.mixer.channels.front().id, (float) -round - 1.0f);

            // What each check costs the message thread: the document, plug-in states and all.
            auto start = Clock::now();
            rig.session->createDocument();
            documents.push_back (millisecondsSince (start));

            start = Clock::now();
            rig.session->writeRecoveryNow();
            writes.push_back (millisecondsSince (start));

            start = Clock::now();
            rig.session->writeRecoveryNow();
            checks.push_back (millisecondsSince (start));
        }

        juce::var written;
        if (! readJsonFile (recoveryFile, written) || formatJson (written) != formatJson (rig.session->createDocument()))
        {
            std::printf ("session bench: the recovery document of %d channels is not what a save would write\n", numChannels);
            return false;
        }

        for (auto* times : { &writes, &checks, &documents })
            std::sort (times->begin(), times->end());
        std::printf ("recovery write %d channels: %.1f ms, %lld bytes (%.1f ms of it on the message thread); "
                     "a check without changes %.1f ms\n",
                     numChannels, writes[rounds / 2], (long long) recoveryFile.getSize(), documents[rounds / 2], checks[rounds / 2]);
        return true;
    }

    bool benchmark (int numChannels)
    {
        test::SessionRig rig;
        juce::PluginDescription plain, latency;
        if (! rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain)
            || ! rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency))
        {
            std::printf ("session bench: the test plug-ins are missing\n");
            return false;
        }

        int loaded = 0;
        for (int i = 0; i < numChannels; ++i)
        {
            const auto channel = rig.mixer.addChannel (ChannelKind::input);
            rig.mixer.setInput (channel, { InputType::hardware, 0, true });
            for (const auto* description : { &plain, &latency })
                rig.host.insertPlugin (channel, *description, -1, [&loaded] (SlotId slot, const juce::String&) { loaded += slot.isValid() ? 1 : 0; });
        }
        if (! test::pumpUntil ([&] { return loaded == 2 * numChannels; }, 600000))
        {
            std::printf ("session bench: only %d of %d plug-ins loaded\n", loaded, 2 * numChannels);
            return false;
        }

        const auto file = rig.home.getFolder().getChildFile ("sets/Bench.kestrava");
        rig.session->currentFile = file;

        auto start = Clock::now();
        const auto document = rig.session->createDocument();
        const auto buildMs = millisecondsSince (start);

        start = Clock::now();
        const auto written = writeJsonFile (file, document);
        const auto writeMs = millisecondsSince (start);

        rig.session->clear();
        rig.session->keepRecoveryDocument (3600 * 1000); // written below, not on its timer

        bool done = false, ok = false;
        juce::StringArray messages;
        start = Clock::now();
        rig.session->loadFromFile (file, [&] (bool success, const juce::StringArray& m) { done = true; ok = success; messages = m; });
        const auto passesMs = millisecondsSince (start);
        test::pumpUntil ([&] { return done; }, 600000);
        const auto chainMs = millisecondsSince (start) - passesMs;

        size_t inserts = 0;
        for (const auto& channel : rig.mixer.channels)
            inserts += channel.inserts.size();
        if (! written || ! done || ! ok || ! messages.isEmpty() || rig.mixer.channels.size() != (size_t) numChannels + 1
            || inserts != (size_t) (2 * numChannels))
        {
            std::printf ("session bench: the %d-channel session did not come back whole (%d channels, %d plug-ins, %s)\n",
                         numChannels, (int) rig.mixer.channels.size() - 1, (int) inserts,
                         messages.joinIntoString (" | ").toRawUTF8());
            return false;
        }

        std::printf ("session %d channels, %d plug-ins, %.1f MB: document %.1f ms, write %.1f ms, "
                     "validate and passes 1-2 %.1f ms, plug-in chain %.1f ms\n",
                     numChannels, 2 * numChannels, (double) file.getSize() / 1.0e6, buildMs, writeMs, passesMs, chainMs);
        return benchmarkRecovery (rig, numChannels);
    }
}

int main (int argc, char** argv)
{
    const bool smoke = argc > 1 && std::strcmp (argv[1], "--smoke") == 0;
    const juce::ScopedJuceInitialiser_GUI juce;

    for (const int channels : { 16, 64, 256 })
    {
        if (! benchmark (channels))
            return 1;
        if (smoke)
            break;
    }
    return 0;
}
