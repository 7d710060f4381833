// System sound on a private PipeWire, as desktops now run it: the players one by one, and
// the engine playing its own capture into the sink it captures.

#include "engine/PulseLoopbackSource.h"

#include "engine/AudioEngine.h"
#include "fixtures/PipeWireServer.h"
#include "fixtures/PrivateNetwork.h"
#include "mixer/Mixer.h"
#include "PulseLoopbackPlayerTests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace kestrava
{

namespace test
{
    namespace
    {
        bool underCi()
        {
            const auto* ci = std::getenv ("CI");
            return ci != nullptr && std::strcmp (ci, "true") == 0;
        }
    }

    template <>
    void startForTest (PipeWireServer& server, int sinkRate)
    {
        std::string missing;
        if (! PipeWireServer::isInstalled (missing))
        {
            if (underCi())
                FAIL() << "PipeWire is not installed here (missing: " << missing << "), and CI must run these tests";
            GTEST_SKIP() << "PipeWire is not installed here (missing: " << missing << ")";
        }
        ASSERT_TRUE (server.start (sinkRate)) << "the private PipeWire did not start:\n" << server.describeFailure();
    }

    // Its pulse server sends a player's stream less evenly than the sink's monitor: under load
    // now and then more than the capture's first allowance late (which then grows). And of
    // a player that ends it may drop what it had not sent yet, up to two fragments (20 ms).
    template <>
    constexpr int holdUpsAllowed<PipeWireServer> = 1;
    template <>
    constexpr int lastFramesAServerMayDrop<PipeWireServer> = 960;

    INSTANTIATE_TYPED_TEST_SUITE_P (PipeWire, PulseLoopbackSourcePlayers, PipeWireServer);
}

TEST (PipeWireLoopbackSource, aNewDefaultSinkEndsTheCaptureAndTheNextOneRecordsThere)
{
    test::PipeWireServer server;
    test::startForTest (server, 48000);
    if (HasFatalFailure() || IsSkipped())
        return;

    LoopbackCapture capture { std::make_unique<PulseLoopbackSource>() };
    ASSERT_TRUE (capture.start (48000.0)) << capture.getErrorText();
    std::string output;
    ASSERT_EQ (server.runTool ({ "pactl", "load-module", "module-null-sink", "sink_name=kestrava_other" }, output), 0) << output;
    ASSERT_EQ (server.runTool ({ "pactl", "set-default-sink", "kestrava_other" }, output), 0) << output;
    ASSERT_TRUE (test::waitUntil ([&] { return ! capture.isRunning(); }, 10000)) << "still on the sink that is no longer the default";
    EXPECT_EQ (capture.getErrorText(), "Captura de loopback s-a intrerupt (cod 0x00000005)");

    // The engine starts it again; now it records the players of the new default sink.
    ASSERT_TRUE (capture.start (48000.0)) << capture.getErrorText();
    const auto tone = server.getFolder().getChildFile ("tone.wav");
    ASSERT_TRUE (test::writeSoundFile (tone, 48000 * 10, [] (int i, int) { return 0.25f * (float) std::sin (2.0 * test::pi * 440.0 * i / 48000.0); }));
    test::ChildProcessRunner player;
    ASSERT_TRUE (server.play (player, tone));
    test::RingCollector heard (capture);
    EXPECT_TRUE (heard.takeUntil ([&] { return heard.left.size() > 4800
                                              && test::amplitudeAt (heard.last (heard.left, 0.1), 440.0, 48000.0) > 0.2; }))
        << "the player of the new default sink was never heard";
}

//==============================================================================
namespace
{
    using Scope = PulseLoopbackSource::Scope;

    /** Set in the child that runs the engine on the parent's PipeWire: the output it uses. */
    constexpr const char* childVariable = "KESTRAVA_PIPEWIRE_ENGINE_OUTPUT";

    /** How Kestrava's output reaches the sink: JACK through pw-jack's client library (its
        ports are linked to the sink and are no pulse player), or ALSA through the pulse
        plug-in (a player of this very process). */
    struct Output
    {
        const char* name;
        const char* deviceType;
        const char* outputDevice; // empty: the engine's own choice (JACK first)
        bool throughPwJack;
    };

    const Output outputs[] = { { "pw-jack", "JACK", "", true },
                               { "alsa-pulse", "ALSA", "PulseAudio Sound Server", false } };

    /** What the sink played, as its monitor recorded it from before the burst on. */
    struct Loop
    {
        /** The first sound of the burst, and each later sound that came back. */
        std::vector<size_t> arrivals;
        std::vector<double> peaksDb;
        /** The loudest sample in the two seconds after the first copy, in dBFS. */
        double afterCopyDb = -1000.0;
        double rate = 48000.0;
    };

    double dbfs (float v) { return 20.0 * std::log10 (std::max ((double) std::abs (v), 1.0e-15)); }

    /** Splits a recording into sounds separated by at least 20 ms below -90 dBFS. */
    Loop findArrivals (const std::vector<float>& interleaved, double rate)
    {
        Loop loop;
        loop.rate = rate;
        const auto frames = interleaved.size() / 2;
        const auto quiet = (size_t) (rate * 0.02);
        const auto threshold = (float) std::pow (10.0, -90.0 / 20.0);
        size_t lastLoud = 0;
        bool inSound = false;
        float peak = 0.0f;
        for (size_t i = 0; i < frames; ++i)
        {
            const auto v = std::max (std::abs (interleaved[i * 2]), std::abs (interleaved[i * 2 + 1]));
            if (v > threshold)
            {
                if (! inSound)
                {
                    loop.arrivals.push_back (i);
                    peak = 0.0f;
                    inSound = true;
                }
                peak = std::max (peak, v);
                lastLoud = i;
            }
            else if (inSound && i - lastLoud > quiet)
            {
                loop.peaksDb.push_back (dbfs (peak));
                inSound = false;
            }
        }
        if (inSound)
            loop.peaksDb.push_back (dbfs (peak));

        if (loop.arrivals.size() >= 2)
        {
            // From the end of the copy (its length is the burst's) for two seconds.
            const auto from = loop.arrivals[1] + (loop.arrivals.size() > 2 ? 0 : (size_t) (rate * 0.02));
            float loudest = 0.0f;
            for (auto i = from; i < std::min (frames, from + (size_t) (rate * 2.0)); ++i)
                loudest = std::max ({ loudest, std::abs (interleaved[i * 2]), std::abs (interleaved[i * 2 + 1]) });
            loop.afterCopyDb = dbfs (loudest);
        }
        return loop;
    }

    std::string describe (const Loop& loop)
    {
        std::string text = std::to_string (loop.arrivals.size()) + " sounds:";
        for (size_t i = 0; i < loop.arrivals.size() && i < 8; ++i)
            text += " " + std::to_string ((double) (loop.arrivals[i] - loop.arrivals[0]) * 1000.0 / loop.rate).substr (0, 6)
                  + " ms at " + std::to_string (loop.peaksDb[i]).substr (0, 6) + " dBFS;";
        return text + " loudest after the first copy " + std::to_string (loop.afterCopyDb).substr (0, 7) + " dBFS";
    }

    /** The engine on the parent's PipeWire with an input channel on system sound into the
        master, which plays to the default sink; another process plays a 10 ms burst of 1 kHz
        at -6 dBFS into the sink, and the sink's monitor is recorded. */
    void runTheLoop (const Output& output, Scope scope, Loop& loop)
    {
        test::TemporaryHome home;
        const auto settings = home.getSettingsFolder();
        if (*output.outputDevice != 0)
        {
            ASSERT_TRUE (settings.createDirectory());
            ASSERT_TRUE (settings.getChildFile ("AudioDevice.xml").replaceWithText (
                juce::String ("<DEVICESETUP deviceType=\"") + output.deviceType + "\" audioOutputDeviceName=\""
                + output.outputDevice + "\" audioInputDeviceName=\"\" audioDeviceRate=\"48000\"/>"));
        }

        AudioEngine engine { std::make_unique<PulseLoopbackSource> (scope) };
        Mixer mixer { [&engine] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); } };
        const auto error = engine.initialiseAudioDevice();
        ASSERT_TRUE (error.isEmpty()) << error;
        ASSERT_TRUE (test::pumpUntil ([&] { return engine.isDeviceRunning(); }));
        ASSERT_EQ (engine.getDeviceInfo().typeName, output.deviceType);
        std::cout << output.name << ": " << engine.getDeviceInfo().name << " at " << engine.getSampleRate() << " Hz, "
                  << engine.getDeviceInfo().bufferSize << " frames\n";

        const auto input = mixer.addChannel (ChannelKind::input);
        ASSERT_TRUE (mixer.setInput (input, { InputType::loopback, 0, true }));
        ASSERT_TRUE (test::pumpUntil ([&] { return engine.getLoopbackStatus().running; }, 20000))
            << engine.getLoopbackStatus().errorText;
        EXPECT_EQ (engine.getLoopbackStatus().excludesOwnProcess, scope == Scope::everyPlayerButOurs);

        const auto folder = home.getFolder();
        const auto recording = folder.getChildFile ("sink.raw"), burst = folder.getChildFile ("burst.wav");
        // Between silences: a player's first and last moments may be missed while its
        // stream is being linked or unlinked, and the burst is none of them.
        constexpr int lead = 48000 * 3 / 10;
        ASSERT_TRUE (test::writeSoundFile (burst, lead + 480 + lead, [] (int i, int)
        {
            return i >= lead && i < lead + 480 ? 0.5f * (float) std::sin (2.0 * test::pi * 1000.0 * (i - lead) / 48000.0) : 0.0f;
        }));

        test::ChildProcessRunner recorder, player;
        ASSERT_TRUE (recorder.start ({ "parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=10",
                                       std::string ("--device=") + test::PipeWireServer::sinkName + ".monitor",
                                       recording.getFullPathName().toStdString() }));
        ASSERT_TRUE (test::pumpUntil ([&] { return recording.getSize() > 48000 * 8 / 2; }, 20000)) << "the monitor records nothing";

        ASSERT_TRUE (player.start ({ "pacat", "--file-format", "--latency-msec=20", burst.getFullPathName().toStdString() }));
        ASSERT_TRUE (test::pumpUntil ([&] { return ! player.isRunning(); }, 20000)) << "the burst never ended";
        const auto played = recording.getSize();
        ASSERT_TRUE (test::pumpUntil ([&] { return recording.getSize() > played + (juce::int64) (48000 * 8 * 2.6); }, 20000));
        recorder.stop();

        juce::MemoryBlock data;
        ASSERT_TRUE (recording.loadFileAsData (data));
        std::vector<float> samples (data.getSize() / sizeof (float));
        std::memcpy (samples.data(), data.getData(), samples.size() * sizeof (float));
        loop = findArrivals (samples, 48000.0);
        std::cout << output.name << ", " << (scope == Scope::wholeMonitor ? "whole monitor" : "every player but ours") << ": "
                  << describe (loop) << "\n";
    }

    /** In the parent: starts a private PipeWire and runs this test again in a child on it,
        once for each output; in the child: runs it for the output the parent named. */
    void forEachOutputOnAPrivatePipeWire (const std::function<void (const Output&)>& check)
    {
        if (const auto* name = std::getenv (childVariable))
        {
            for (const auto& output : outputs)
                if (std::strcmp (output.name, name) == 0)
                    check (output);
            return;
        }

        test::PipeWireServer server;
        test::startForTest (server, 48000);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())
            return;

        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto filter = std::string ("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        for (const auto& output : outputs)
        {
            SCOPED_TRACE (output.name);
            // JUCE loads the JACK client library by name, so only a process started with
            // pw-jack's on its library path is a JACK client of PipeWire.
            std::vector<std::string> argv { test::currentExecutable(), filter };
            if (output.throughPwJack)
                argv.insert (argv.begin(), "pw-jack");
            auto env = server.clientEnvironment();
            env.push_back (std::string (childVariable) + "=" + output.name);

            std::string printed;
            const auto status = test::runCommand (argv, printed, 90000, env);
            std::cout << printed;
            EXPECT_EQ (status, 0);
            EXPECT_NE (printed.find ("[  PASSED  ] 1 test"), std::string::npos);
        }
    }
}

TEST (PipeWireLoopbackEngine, aBurstIntoTheSinkIsCapturedOnceAndNothingOfItComesBack)
{
    forEachOutputOnAPrivatePipeWire ([] (const Output& output)
    {
        Loop loop;
        runTheLoop (output, Scope::everyPlayerButOurs, loop);
        ASSERT_GE (loop.arrivals.size(), 2u) << "the burst and Kestrava's copy of it";
        EXPECT_NEAR (loop.peaksDb[0], -6.0, 0.5) << "the burst";
        EXPECT_NEAR (loop.peaksDb[1], -6.0, 1.0) << "Kestrava's copy, at the burst's level";
        EXPECT_EQ (loop.arrivals.size(), 2u) << "nothing came back after the copy";
        EXPECT_LT (loop.afterCopyDb, -90.0) << "no echo above -90 dBFS in the two seconds after the copy";
    });
}

TEST (PipeWireLoopbackEngine, theWholeMonitorFeedsKestravasOwnOutputBackToItself)
{
    // The capture before players were recorded one by one: it includes Kestrava's output,
    // so the burst goes round and round. This shows that the test above can fail.
    forEachOutputOnAPrivatePipeWire ([] (const Output& output)
    {
        Loop loop;
        runTheLoop (output, Scope::wholeMonitor, loop);
        ASSERT_GE (loop.arrivals.size(), 2u) << "the burst and Kestrava's copy of it";
        EXPECT_GT (loop.arrivals.size(), 4u) << "it keeps coming back";
        EXPECT_GT (loop.afterCopyDb, -20.0) << "the echo after the copy";
    });
}

} // namespace kestrava
