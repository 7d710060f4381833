// Sessions on a private JACK server (dummy driver): the sound of a restored session, and the
// start-up marker that waits for the restored plug-ins' first second of audio.

#include "session/Session.h"

#include "SessionRig.h"
#include "TestPlugins.h"
#include "fixtures/JackServer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <vector>

namespace kestrava
{

using test::SessionRig;

namespace
{
    // At the server's 48000 frames per second a period lasts half a second: 62.5 ms of burst, then
    // 21000 silent frames. It is no multiple of the 256-frame block (24000 / 256 = 93.75), so a
    // period can start in the middle of a block and the process callback has to work frame by
    // frame.
    constexpr int period = 24000;     // frames: a burst, then silence long enough for tails to die
    constexpr int burstLength = 3000;

    /** The same burst of noise at the start of every period of the server's frame clock, so that
        two recordings can be compared period by period. */
    float sourceSample (jack_nframes_t frame, int channel)
    {
        const auto inPeriod = (int) (frame % period);
        if (inPeriod >= burstLength)
            return 0.0f;
        // Frame and channel give distinct seeds (frame 0 gives 1 and 2, frame 1 gives 3 and 4), so
        // left and right carry different noise. The seed is hashed in wrapping 32-bit arithmetic
        // with no state kept between calls, so the same place in a period yields the same sample
        // each time.
        auto x = (std::uint32_t) (inPeriod * 2 + channel + 1) * 2654435761u;
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        // Rises from 0 at the first frame to 1 at frame 1500 and falls back to nearly 0 at frame
        // 2999, so the burst has no hard edges. The noise lies in -1 to just under 1, which keeps
        // the output within 0.4.
        const auto envelope = 0.5f - 0.5f * std::cos (6.2831853f * (float) inPeriod / (float) burstLength);
        return 0.4f * envelope * ((float) (x & 0xffff) / 32768.0f - 1.0f);
    }

    /** One JACK client of the test: plays the bursts, or records whole periods by frame time. */
    class TestClient final
    {
    public:
        TestClient (const char* name, bool isSource)
        {
            jack_status_t status {};
            // With JackNoStartServer the open fails instead of launching a server, so one must
            // already be running. On failure the constructor leaves early with a null client and
            // no ports.
            client = jack_client_open (name, JackNoStartServer, &status);
            if (client == nullptr)
                return;
            for (int i = 0; i < 2; ++i)
                ports.push_back (jack_port_register (client, (std::string (isSource ? "out" : "in") + std::to_string (i + 1)).c_str(),
                                                     JACK_DEFAULT_AUDIO_TYPE, isSource ? JackPortIsOutput : JackPortIsInput, 0));
            source = isSource;
            // Sized before activation because the process callback writes into it by index and
            // must not allocate on the audio thread.
            recorded.assign (2, std::vector<float> ((size_t) period, 0.0f));
            // JACK accepts a process callback only while the client is inactive, so this has to
            // come before jack_activate. The callback may run from activation on, which is why
            // ports, source and recorded are set up first.
            jack_set_process_callback (client, process, this);
            jack_activate (client);
        }

        ~TestClient()
        {
            if (client != nullptr)
            {
                // Takes the client out of the process graph before it is closed, so that the
                // callback no longer uses this object while its members are destroyed.
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        /** True once connected (also when it already was). */
        bool connect (const std::string& output, const std::string& input)
        {
            // EEXIST counts as success so that a caller can retry a pair of connections as a
            // whole, even if one of them was made on an earlier attempt.
            const auto result = jack_connect (client, output.c_str(), input.c_str());
            return result == 0 || result == EEXIST;
        }
        std::string portName (int i) const { return jack_port_name (ports[(size_t) i]); }

        /** Records the whole period that starts after the next whole period. */
        void recordAPeriod()
        {
            // Cleared before the new start is published: the callback that reads from with acquire
            // then also sees done as false, and cannot skip the new recording because of the
            // previous one.
            done.store (false, std::memory_order_relaxed);
            const auto now = (std::int64_t) jack_frame_time (client);
            // Rounds down to a period boundary and adds two periods: at frame 50000 the recording
            // starts at (2 + 2) * 24000 = 96000. The start is therefore more than one and at most
            // two periods ahead, so the callback sees it before it is due. Whole multiples of the
            // period keep the burst at index 0 of each recording.
            from.store ((now / period + 2) * period, std::memory_order_release);
        }

        // The acquire pairs with the release store in process: once this is true, the samples
        // written before it are visible to the calling thread.
        bool hasRecorded() const { return done.load (std::memory_order_acquire); }

        // One vector per channel, indexed by frame within the period. The audio thread writes here
        // while a recording runs, so read it only after hasRecorded returns true; the next
        // recording overwrites it.
        std::vector<std::vector<float>> recorded;

    private:
        static int process (jack_nframes_t frames, void* arg)
        {
            auto& self = *static_cast<TestClient*> (arg);
            // Frame time of the start of this cycle, on the server's clock that source and sink
            // share. Deriving the signal from it, rather than from a running counter, keeps the
            // bursts in place even if a cycle is missed.
            const auto start = jack_last_frame_time (self.client);
            for (size_t c = 0; c < self.ports.size(); ++c)
            {
                auto* samples = static_cast<float*> (jack_port_get_buffer (self.ports[c], frames));
                if (self.source)
                {
                    for (jack_nframes_t i = 0; i < frames; ++i)
                        samples[i] = sourceSample (start + i, (int) c);
                    continue;
                }

                const auto first = self.from.load (std::memory_order_acquire);
                if (first < 0 || self.done.load (std::memory_order_relaxed))
                    continue;
                for (jack_nframes_t i = 0; i < frames; ++i)
                {
                    // Signed, because a block may begin before the recording does. With first at
                    // 96000 and a block starting at 95900, the first 100 samples give negative
                    // positions and are dropped, and sample 100 lands at index 0. The upper bound
                    // trims the last block in the same way.
                    const auto at = (std::int64_t) (start + i) - first;
                    if (at >= 0 && at < period)
                        self.recorded[c][(size_t) at] = samples[i];
                }
            }
            // Outside the port loop, so done is set only after both channels have stored their
            // part of the final block.
            if (! self.source)
            {
                const auto first = self.from.load (std::memory_order_acquire);
                if (first >= 0 && (std::int64_t) (start + frames) >= first + period)
                    self.done.store (true, std::memory_order_release);
            }
            return 0;
        }

        jack_client_t* client = nullptr;
        std::vector<jack_port_t*> ports;
        bool source = false;
        // First frame of the recording on the server's clock; -1 means none has been requested
        // yet. It is 64 bits wide so that negative values and differences work, unlike JACK's
        // unsigned frame count.
        std::atomic<std::int64_t> from { -1 };
        std::atomic<bool> done { false };
    };

    SlotId insertNow (SessionRig& rig, ChannelId channel, const juce::PluginDescription& description)
    {
        SlotId slot;
        juce::String error;
        // The result comes through a callback, so the message loop is pumped until it arrives. An
        // error also ends the wait and satisfies the expectation below, so a caller that depends
        // on the plug-in must check the slot it gets back.
        rig.host.insertPlugin (channel, description, -1, [&] (SlotId s, const juce::String& e) { slot = s; error = e; });
        EXPECT_TRUE (test::pumpUntil ([&] { return slot.isValid() || error.isNotEmpty(); }, 30000)) << description.name;
        return slot;
    }

    /** Connects source to the engine's inputs and the engine's outputs to sink. The engine's
        ports may come a moment after its device reports running. */
    testing::AssertionResult connectThroughTheEngine (TestClient& source, TestClient& sink)
    {
        for (int i = 0; i < 2; ++i)
        {
            const auto in = "Kestrava:in_" + std::to_string (i + 1), out = "Kestrava:out_" + std::to_string (i + 1);
            // Both connections are retried together until they succeed: if the input side connects
            // first, the next attempt passes it as already connected and goes on to the output.
            if (! test::waitUntil ([&] { return source.connect (source.portName (i), in) && sink.connect (out, sink.portName (i)); }))
                return testing::AssertionFailure() << in << ", " << out;
        }
        return testing::AssertionSuccess();
    }

    float peakOf (const std::vector<std::vector<float>>& recorded)
    {
        // Largest absolute sample over both channels, or 0 when nothing was recorded. The tests
        // use it to prove that a recording holds sound before they compare against it.
        float peak = 0.0f;
        for (const auto& side : recorded)
            for (auto x : side)
                peak = std::max (peak, std::abs (x));
        return peak;
    }

    std::vector<std::vector<float>> recordAPeriod (SessionRig& rig, TestClient& sink)
    {
        // A few blocks for the newest plan to be taken, then a whole period.
        const auto callbacks = rig.engine.getCallbackCount();
        // Waits for at least nine further callbacks, about 48 ms at 256 frames and 48000 Hz. The
        // message loop keeps running meanwhile, so pending work on this thread can finish too.
        EXPECT_TRUE (test::pumpUntil ([&] { return rig.engine.getCallbackCount() > callbacks + 8; }));
        sink.recordAPeriod();
        EXPECT_TRUE (test::pumpUntil ([&] { return sink.hasRecorded(); }, 30000));
        // Returned by value, so an earlier recording stays intact when the same sink records
        // again.
        return sink.recorded;
    }
}

TEST (SessionJack, aRestoredSessionSoundsLikeTheOneThatWasSaved)
{
    // Declared first so that it is destroyed last, after the rig and the test clients that are
    // connected to it.
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << "jackd did not start";
    SessionRig rig (true);
    ASSERT_TRUE (rig.deviceError.isEmpty()) << rig.deviceError;
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.engine.isDeviceRunning(); }));
    ASSERT_EQ (rig.engine.getDeviceInfo().typeName, "JACK");

    juce::PluginDescription eq, comp, sidechain, multiOut, latency;
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamEQ2"), eq));
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestSidechain"), sidechain));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestMultiOut"), multiOut));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));

    // Left input through an equaliser with a boosted band and a plug-in with latency from its
    // state; right input as the sidechain of a bus plug-in and through auxiliary outputs.
    auto& mixer = rig.mixer;
    const auto left = mixer.addChannel (ChannelKind::input, "Stanga");
    const auto right = mixer.addChannel (ChannelKind::input, "Dreapta");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Bus");
    const auto aux = mixer.addChannel (ChannelKind::bus, "Aux");
    mixer.setInput (left, { InputType::hardware, 0, false });
    mixer.setInput (right, { InputType::hardware, 1, false });
    mixer.setOutput (left, { OutputType::channel, 0, bus });
    mixer.setGainDb (right, -3.0f);
    const auto send = mixer.addSend (right, bus);
    mixer.setSendGainDb (right, send, -6.0f);
    mixer.setGainDb (aux, -9.0f);

    const auto e = insertNow (rig, left, eq);
    // Moves the equaliser's gains to a set value, so that a restore which lost the parameter state
    // would change the recorded sound.
    for (auto* parameter : rig.host.findInsert (e)->getInstance().getParameters())
        if (parameter->getName (32).containsIgnoreCase ("gain"))
            parameter->setValueNotifyingHost (0.8f);
    const auto l = insertNow (rig, left, latency);
    // Changes the latency through the plug-in's state, from 512 to 300 samples. The mixer's
    // planLatency has to follow, and the test waits for 300 before each of the recordings it
    // compares.
    ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (l)->getInstance(), "latency=00512", "latency=00300"));
    const auto c = insertNow (rig, left, comp);
    rig.host.setBypassed (c, true);
    const auto s = insertNow (rig, bus, sidechain);
    ASSERT_TRUE (rig.host.setSidechain (s, right));
    const auto m = insertNow (rig, right, multiOut);
    ASSERT_TRUE (rig.host.setAuxRoute (m, 1, aux));

    TestClient source ("kestrava-session-source", true), sink ("kestrava-session-sink", false);
    ASSERT_TRUE (connectThroughTheEngine (source, sink));

    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.planLatency == 300; }));
    const auto before = recordAPeriod (rig, sink);
    // Without this check, two silent recordings would compare as equal and the test would pass
    // without proving anything.
    ASSERT_GT (peakOf (before), 0.05f) << "the session must be heard";

    const auto file = rig.home.getFolder().getChildFile ("sets/Sound.kestrava");
    rig.session->currentFile = file;
    ASSERT_TRUE (writeJsonFile (file, rig.session->createDocument()));
    rig.session->clear();
    // Recorded between clearing and loading, to show that what is heard later comes from the
    // loaded file and not from something left over.
    const auto silence = recordAPeriod (rig, sink);
    EXPECT_EQ (*std::max_element (silence[0].begin(), silence[0].end()), 0.0f) << "cleared: nothing reaches the outputs";

    // The JACK connections are not made again after this, so the later recording also depends on
    // the engine's ports staying connected through clear and load.
    const auto result = rig.load (file);
    ASSERT_TRUE (result.ok);
    EXPECT_EQ (result.messages.joinIntoString ("|"), "");
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.planLatency == 300; }));

    const auto after = recordAPeriod (rig, sink);
    // Both recordings start on a period boundary, so equal indices mean equal places in the burst.
    // A latency that came back wrong by even one sample would shift the noise and show up as a
    // large difference.
    for (size_t side = 0; side < 2; ++side)
    {
        SCOPED_TRACE (side == 0 ? "left" : "right");
        float largest = 0.0f;
        size_t at = 0;
        for (size_t i = 0; i < before[side].size(); ++i)
        {
            const auto difference = std::abs (after[side][i] - before[side][i]);
            if (difference > largest)
            {
                largest = difference;
                at = i;
            }
        }
        // 1.0e-5 is about -100 dB relative to full scale: room for rounding, but not for a changed
        // gain, route or bypass.
        EXPECT_LT (largest, 1.0e-5f) << "at frame " << at << " of the period: " << before[side][at] << " before, "
                                     << after[side][at] << " after";
    }
}

TEST (SessionJack, anEditInABypassedPluginWhileTheDeviceRunsComesBackAfterSaveClearAndOpen)
{
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << "jackd did not start";
    SessionRig rig (true);
    ASSERT_TRUE (rig.deviceError.isEmpty()) << rig.deviceError;
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.engine.isDeviceRunning(); }));

    // Bypassed, the audio thread never calls the plug-in that would take its editor's edits.
    enum class Edit { genericEditor, componentHandler };
    // The first three fields are given in the table below; description and slot are filled in by
    // the loop that inserts the plug-ins.
    struct Plugin { juce::File bundle; const char* parameter; Edit edit; juce::PluginDescription description; SlotId slot; };
    Plugin plugins[] = {
        { test::zamBundle ("ZamComp"), "Threshold", Edit::genericEditor, {}, {} },
        { test::testPluginBundle ("KestravaTestProcessedState"), "Level", Edit::componentHandler, {}, {} },
    };
    const auto voice = rig.mixer.addChannel (ChannelKind::input, "Voce");
    for (auto& p : plugins)
    {
        ASSERT_TRUE (rig.addToCatalogue (p.bundle, p.description));
        p.slot = insertNow (rig, voice, p.description);
        ASSERT_TRUE (p.slot.isValid());
        rig.host.setBypassed (p.slot, true);
    }

    // Waits until the device has made more than eight further callbacks. Used before the edits, so
    // that the audio thread has run with the bypass set, and after them, so that it has also run
    // since the edits and before the state is saved.
    const auto played = [&rig]
    {
        const auto callbacks = rig.engine.getCallbackCount();
        return test::pumpUntil ([&] { return rig.engine.getCallbackCount() > callbacks + 8; });
    };
    ASSERT_TRUE (played());
    for (auto& p : plugins)
    {
        SCOPED_TRACE (p.description.name);
        auto& instance = rig.host.findInsert (p.slot)->getInstance();
        ASSERT_TRUE (p.edit == Edit::genericEditor ? test::editAsTheGenericEditorDoes (instance, p.parameter, 0.25f)
                                                   : test::editThroughComponentHandler (p.bundle, instance, p.parameter, 0.25f));
    }
    ASSERT_TRUE (played());

    const auto file = rig.home.getFolder().getChildFile ("sets/Ocolit.kestrava");
    rig.session->currentFile = file;
    ASSERT_TRUE (writeJsonFile (file, rig.session->createDocument()));
    rig.session->clear();
    ASSERT_TRUE (rig.load (file).ok);

    // The plug-ins are looked up afresh by channel name and position, not through the slots from
    // before the clear. This relies on the inserts coming back in the order in which they were
    // added.
    const auto* restored = rig.channelNamed ("Voce");
    ASSERT_NE (restored, nullptr);
    // Fatal on purpose: the loop below indexes the restored inserts by position in the table.
    ASSERT_EQ (restored->inserts.size(), std::size (plugins));
    for (size_t i = 0; i < std::size (plugins); ++i)
    {
        SCOPED_TRACE (plugins[i].description.name);
        const auto slot = restored->inserts[i].id;
        EXPECT_NEAR (test::findParameter (rig.host.findInsert (slot)->getInstance(), plugins[i].parameter)->getValue(), 0.25f, 1.0e-4f);
        EXPECT_TRUE (rig.host.isBypassed (slot));
    }
    EXPECT_TRUE (rig.engine.isDeviceRunning());
}

TEST (SessionJack, readingStatesWhileThePluginsPlayLeavesTheirSoundAlone)
{
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << "jackd did not start";
    SessionRig rig (true);
    ASSERT_TRUE (rig.deviceError.isEmpty()) << rig.deviceError;
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.engine.isDeviceRunning(); }));

    // A plug-in with memory: a block from the message thread would slip a sample into its delay.
    juce::PluginDescription latency, comp;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));
    auto& mixer = rig.mixer;
    const auto voice = mixer.addChannel (ChannelKind::input, "Voce");
    mixer.setInput (voice, { InputType::hardware, 0, true });
    const auto delayed = insertNow (rig, voice, latency);
    ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (delayed)->getInstance(), "latency=00512", "latency=00300"));
    insertNow (rig, voice, comp);

    TestClient source ("kestrava-reads-source", true), sink ("kestrava-reads-sink", false);
    ASSERT_TRUE (connectThroughTheEngine (source, sink));
    ASSERT_TRUE (test::pumpUntil ([&] { return mixer.planLatency == 300; }));

    const auto before = recordAPeriod (rig, sink);
    ASSERT_GT (peakOf (before), 0.05f) << "the plug-ins must be heard";

    // Starts the recording directly instead of through the helper, which would block until it is
    // finished. Here the states have to be read while the recording runs.
    sink.recordAPeriod();
    int reads = 0;
    const auto until = juce::Time::getMillisecondCounter() + 30000;
    // The recording ends two to three periods after the request, so 1 to 1.5 seconds at 48000 Hz;
    // the time limit only stops the loop if audio no longer arrives.
    while (! sink.hasRecorded() && juce::Time::getMillisecondCounter() < until)
    {
        ASSERT_TRUE (rig.session->createDocument().isObject());
        ++reads;
        // Gives the message loop a millisecond between reads, so that messages posted by the
        // engine or the plug-ins are still handled.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    ASSERT_TRUE (sink.hasRecorded());
    // Guards against a pass in which hardly any state was read while the audio was playing.
    EXPECT_GT (reads, 20);

    for (size_t side = 0; side < 2; ++side)
    {
        SCOPED_TRACE (side == 0 ? "left" : "right");
        float largest = 0.0f;
        for (size_t i = 0; i < before[side].size(); ++i)
            largest = std::max (largest, std::abs (sink.recorded[side][i] - before[side][i]));
        EXPECT_LT (largest, 1.0e-5f) << "over " << reads << " reads";
    }
}

TEST (SessionJack, theStartUpMarkerStaysUntilTheRestoredSessionHasPlayedForASecond)
{
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << "jackd did not start";
    SessionRig rig (true);
    ASSERT_TRUE (rig.deviceError.isEmpty()) << rig.deviceError;
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.engine.isDeviceRunning(); }));
    ASSERT_EQ (rig.engine.getDeviceInfo().typeName, "JACK");

    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    const auto channel = rig.mixer.addChannel (ChannelKind::input, "Voce");
    insertNow (rig, channel, plain);
    const auto file = rig.home.getFolder().getChildFile ("sets/Start.kestrava");
    rig.session->currentFile = file;
    ASSERT_TRUE (writeJsonFile (file, rig.session->createDocument()));
    // Same content under another name: in the second round, only the act of opening another file
    // matters.
    const auto other = rig.home.getFolder().getChildFile ("sets/Other.kestrava");
    ASSERT_TRUE (writeJsonFile (other, rig.session->createDocument()));
    const auto marker = Session::getStartupMarkerFile();

    // The first round lets the restored session play until the marker goes; the second opens
    // another file while the marker is still there.
    for (const bool supersede : { false, true })
    {
        SCOPED_TRACE (supersede ? "another file opened while the marker waits" : "left to play");
        Session::rememberLastSession (file);
        SessionRig::Result result;
        int callbacksAtDone = 0;
        rig.session->openLastSession ([&] (bool ok, const juce::StringArray& messages)
        {
            result = { true, ok, messages };
            // Taken inside the completion callback, so that the second of audio is counted from
            // the moment the restore finished and not from when the test noticed it.
            callbacksAtDone = rig.engine.getCallbackCount();
        });
        // Waits for the call itself rather than for success, so a failed restore is reported by
        // the next line instead of running into the time limit.
        ASSERT_TRUE (test::pumpUntil ([&] { return result.called; }, 30000));
        ASSERT_TRUE (result.ok);
        EXPECT_TRUE (marker.existsAsFile()) << "the restored plug-ins have not played yet";
        EXPECT_TRUE (rig.session->isStartupMarkerPending());

        if (supersede)
        {
            ASSERT_TRUE (rig.load (other).ok);
            // Checked without pumping for a second of audio: loading another file has to remove
            // the marker by the time the load is done.
            EXPECT_FALSE (marker.exists());
            continue;
        }

        ASSERT_TRUE (test::pumpUntil ([&] { return ! marker.exists(); }, 30000));
        const auto device = rig.engine.getDeviceInfo();
        // 48000 / 256 = 187.5, cut to 187 callbacks, so the bound lies just under one second.
        const auto perSecond = (int) (device.sampleRate / device.bufferSize);
        EXPECT_GE (rig.engine.getCallbackCount() - callbacksAtDone, perSecond) << "about a second of audio";
        EXPECT_FALSE (rig.session->isStartupMarkerPending());
    }
}

} // namespace kestrava
