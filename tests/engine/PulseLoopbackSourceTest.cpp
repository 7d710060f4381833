/*
 * Runs the loopback capture against a private PulseAudio daemon, first on its own and then inside
 * the whole engine with a private JACK server. The first group drives a capture directly: a paced
 * thread reads it as an audio device would, and what it collected is checked for frequency, level
 * and gaps. Failed starts, a killed server and a frozen one are checked by error text and elapsed
 * time. The second group sends a tone from the PulseAudio sink through the engine's loopback input
 * and master to the JACK outputs, where a small client records it. In both groups the server has
 * to run before the capture can start, and a tone is measured only once it has been heard.
 */
#include "engine/PulseLoopbackSource.h"

#include "engine/AudioEngine.h"
#include "fixtures/JackServer.h"
#include "fixtures/PulseServer.h"
#include "fixtures/TestFolders.h"
#include "mixer/Mixer.h"
#include "PulseLoopbackPlayerTests.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace kestrava
{

namespace test
{
    // This specialisation stands before the suite is instantiated below, whose SetUp calls it. The
    // function returns void because ASSERT_TRUE leaves through a plain return.
    template <>
    void startForTest (PulseServer& server, int sinkRate)
    {
        ASSERT_TRUE (server.start (sinkRate)) << "the private PulseAudio daemon did not start";
    }

    // No specialisation of holdUpsAllowed or lastFramesAServerMayDrop is given here, so the
    // templates' zero applies: a joining player may not be held up once, and its last frame must
    // arrive.
    INSTANTIATE_TYPED_TEST_SUITE_P (PulseAudio, PulseLoopbackSourcePlayers, PulseServer);
}

namespace
{
    using test::amplitudeAt;
    using test::decibels;

    /** One side carries a steady sine of frequency at amplitude, within 0.5 dB, and nothing of
        the other side's frequency; its RMS says there are no gaps or clicks beside it. */
    void expectTone (const std::vector<float>& side, double frequency, double otherFrequency, double amplitude, double rate)
    {
        // An empty side would make the divisions by its size and by the window sum below
        // meaningless. A failed assertion returns from this helper only; the calling test goes on.
        ASSERT_FALSE (side.empty());
        EXPECT_NEAR (decibels (amplitudeAt (side, frequency, rate) / amplitude), 0.0, 0.5) << frequency << " Hz";
        // -40 dB is a hundredth of the amplitude: with 0.25, the other tone must stay below
        // 0.0025. Swapped or mixed sides fail here.
        EXPECT_LT (decibels (amplitudeAt (side, otherFrequency, rate) / amplitude), -40.0) << "the other side's tone";

        double sum = 0.0;
        for (const auto s : side)
            sum += (double) s * s;
        // A sine's RMS is its amplitude divided by the square root of 2, so 0.25 gives about 0.177
        // and the factor below brings it back to 0.25. Silence in about 11% of the frames already
        // lowers the result by 0.5 dB, and added noise raises it.
        const auto rms = std::sqrt (sum / (double) side.size());
        EXPECT_NEAR (decibels (rms * std::sqrt (2.0) / amplitude), 0.0, 0.5) << "only the sine, without gaps";
    }

    juce::String errorWithCode (const char* text, int code)
    {
        // Code 11 becomes "(cod 0x0000000B)": eight digits, upper case, while the x of the prefix
        // stays small. The tests compare whole strings, so the format has to match to the
        // character.
        return juce::String (text) + " (cod 0x" + juce::String::toHexString (code).paddedLeft ('0', 8).toUpperCase() + ")";
    }

    // Shared by the cases without a server and without a sink; only the code behind it tells them
    // apart.
    const char* const noDefaultOutput = "Nu exista un dispozitiv de iesire implicit pentru loopback";

    double millisecondsSince (double start) { return juce::Time::getMillisecondCounterHiRes() - start; }
}

//==============================================================================
namespace
{
    struct PulseLoopbackSourceTest : ::testing::Test
    {
        // Declared before the capture, so it is destroyed after it: the capture is torn down while
        // its server object still exists.
        test::PulseServer pulse;
        LoopbackCapture capture { std::make_unique<PulseLoopbackSource>() };

        /** Reads the capture on a thread of its own the way the audio thread does, a block
            per block period of a device clock, and keeps the given seconds of what it read,
            from a little after the first sound on. */
        static bool readCaptured (LoopbackCapture& capture, double seconds, std::vector<float>& left, std::vector<float>& right)
        {
            constexpr int block = 256;
            const auto rate = capture.getRate();
            const auto wanted = (size_t) (rate * seconds);
            // At 48 kHz this drops 4800 frames after the first sound, so that the tone's onset
            // doesn't weigh on the level and RMS checks.
            auto toSkip = (size_t) (rate * 0.1);
            left.assign (0, 0.0f);
            right.assign (0, 0.0f);
            left.reserve (wanted);
            right.reserve (wanted);

            std::thread device ([&]
            {
                using Clock = std::chrono::steady_clock;
                // 256 frames at 48 kHz make a period of about 5.33 ms; at 96 kHz it is half that.
                const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (block / rate));
                std::vector<float> l (block), r (block);
                bool heard = false;
                auto next = Clock::now();
                const auto giveUp = next + std::chrono::seconds (20);

                while (left.size() < wanted && next < giveUp)
                {
                    // The deadline advances from the previous deadline, not from the time of
                    // waking. A late wake-up is therefore caught up by the following blocks, and
                    // the average reading rate stays that of the device.
                    next += period;
                    std::this_thread::sleep_until (next);
                    capture.readBlock (l.data(), r.data(), block);
                    for (int i = 0; i < block && left.size() < wanted; ++i)
                    {
                        // Once set, this stays set, since a sine passes through values below the
                        // threshold twice in every period. Only the left side is looked at, so a
                        // sound on the right alone would run into the 20 second limit.
                        heard = heard || std::abs (l[(size_t) i]) > 0.01f;
                        if (! heard)
                            continue;
                        if (toSkip > 0)
                        {
                            --toSkip;
                            continue;
                        }
                        left.push_back (l[(size_t) i]);
                        right.push_back (r[(size_t) i]);
                    }
                }
            });
            // The thread writes to the caller's vectors by reference and without a lock; they may
            // be read only after this join.
            device.join();
            return left.size() == wanted;
        }
    };
}

TEST_F (PulseLoopbackSourceTest, capturesAtTheEnginesRateWhateverTheSinksRate)
{
    using Scope = PulseLoopbackSource::Scope;
    struct Case
    {
        const char* name;
        Scope scope;
        int sinkRate;
        double engineRate;
    };

    // Both scopes run with a sink slower than the engine, at ratios of 44.1 to 48 and 1 to 2, so a
    // capture that ignored the rate difference would shift the tones' frequencies.
    for (const auto& c : { Case { "players, 44.1 kHz sink, 48 kHz engine", Scope::everyPlayerButOurs, 44100, 48000.0 },
                           Case { "players, 48 kHz sink, 96 kHz engine", Scope::everyPlayerButOurs, 48000, 96000.0 },
                           Case { "monitor, 44.1 kHz sink, 48 kHz engine", Scope::wholeMonitor, 44100, 48000.0 },
                           Case { "monitor, 48 kHz sink, 96 kHz engine", Scope::wholeMonitor, 48000, 96000.0 } })
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (pulse.start (c.sinkRate)) << "the private PulseAudio daemon did not start";

        LoopbackCapture scoped { std::make_unique<PulseLoopbackSource> (c.scope) };
        ASSERT_TRUE (scoped.start (c.engineRate)) << scoped.getErrorText();
        EXPECT_TRUE (scoped.isRunning());
        EXPECT_EQ (scoped.excludesOwnProcess(), c.scope == Scope::everyPlayerButOurs);
        EXPECT_TRUE (scoped.getErrorText().isEmpty());
        // The tone starts only after the capture runs, so with everyPlayerButOurs the source has
        // to pick up a player that joins later.
        ASSERT_TRUE (pulse.startTone (440.0, 1000.0, 0.25));

        std::vector<float> left, right;
        ASSERT_TRUE (readCaptured (scoped, 0.5, left, right)) << "no sound arrived";
        expectTone (left, 440.0, 1000.0, 0.25, c.engineRate);
        expectTone (right, 1000.0, 440.0, 0.25, c.engineRate);

        scoped.stop();
        EXPECT_FALSE (scoped.isRunning());
        // The same server object is started anew at another rate in the next pass, so the capture,
        // the tone and the server are all ended here first.
        pulse.stopTone();
        pulse.stop();
    }
    EXPECT_FALSE (pulse.spawnWasAttempted());
}

TEST_F (PulseLoopbackSourceTest, aFailedStartSaysWhyWithinItsDeadlineAndSpawnsNoServer)
{
    struct Case
    {
        const char* name;
        int sinkRate; // -1 no server at all, 0 a server without sinks
        bool freeze;
        juce::String expected;
    };

    for (const auto& c : { Case { "no server", -1, false, errorWithCode (noDefaultOutput, 6) },
                           Case { "no sink", 0, false, errorWithCode (noDefaultOutput, 5) },
                           Case { "a server that never answers", 44100, true, "Pornirea capturii de loopback a durat prea mult." } })
    {
        SCOPED_TRACE (c.name);
        // With -1 nothing is started, whereas 0 does start a server, one that has no sink.
        if (c.sinkRate >= 0)
        {
            ASSERT_TRUE (pulse.start (c.sinkRate));
        }
        if (c.freeze)
            pulse.freeze();

        const auto started = juce::Time::getMillisecondCounterHiRes();
        EXPECT_FALSE (capture.start (48000.0));
        // The start may use its whole timeout; the 2 seconds on top leave room for a slow machine.
        EXPECT_LT (millisecondsSince (started), PulseLoopbackSource::startTimeoutMs + 2000.0);
        EXPECT_EQ (capture.getErrorText(), c.expected);
        EXPECT_FALSE (capture.isRunning());

        if (c.sinkRate < 0)
        {
            EXPECT_FALSE (pulse.getSocket().exists()) << "nobody started a server";
        }

        // The fixture's one capture serves all three cases, so each later pass also shows that it
        // can be started again after a failure and a stop.
        capture.stop();
        pulse.stop();
    }
    EXPECT_FALSE (pulse.spawnWasAttempted());
}

TEST_F (PulseLoopbackSourceTest, aServerThatDiesWhileCapturingEndsTheCaptureWithItsCode)
{
    ASSERT_TRUE (pulse.start());
    ASSERT_TRUE (capture.start (48000.0)) << capture.getErrorText();

    pulse.kill();
    // The capture has to end by itself here: stop() comes only after the error text has been
    // checked.
    ASSERT_TRUE (test::waitUntil ([&] { return ! capture.isRunning(); }));
    EXPECT_EQ (capture.getErrorText(), errorWithCode ("Captura de loopback s-a intrerupt", 11));

    capture.stop();
    EXPECT_FALSE (capture.isRunning());
}

TEST_F (PulseLoopbackSourceTest, stopDoesNotWaitForAServerThatStoppedAnswering)
{
    ASSERT_TRUE (pulse.start());
    ASSERT_TRUE (capture.start (48000.0)) << capture.getErrorText();
    pulse.freeze();

    // Only stop() is timed. Waiting for a reply from the frozen server would go past the 2
    // seconds.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    capture.stop();
    EXPECT_LT (millisecondsSince (started), 2000.0);
    EXPECT_FALSE (capture.isRunning());
}

//==============================================================================
namespace
{
    /** A JACK client of the test that records two input ports from the next cycle on. */
    class JackRecorder final
    {
    public:
        // The buffers get their full size here, so the process callback, which runs on JACK's
        // real-time thread, only copies and never allocates.
        explicit JackRecorder (int framesToRecord)
            : recorded (2, std::vector<float> ((size_t) framesToRecord, 0.0f))
        {
            jack_status_t status {};
            // JackNoStartServer keeps libjack from launching a server of its own. Without one the
            // client stays null, and connectFrom then returns false.
            client = jack_client_open ("kestrava-test-recorder", JackNoStartServer, &status);
            if (client == nullptr)
                return;
            for (int i = 0; i < 2; ++i)
                ports[i] = jack_port_register (client, ("in" + std::to_string (i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsInput, 0);
            // JACK takes the callback only while the client is inactive, and connects ports only
            // once it is active, hence this order.
            jack_set_process_callback (client, process, this);
            jack_activate (client);
        }

        ~JackRecorder()
        {
            if (client != nullptr)
            {
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        bool connectFrom (const char* left, const char* right)
        {
            // jack_connect also returns an error for a connection that already exists, so a second
            // call with the same ports gives false.
            return client != nullptr && jack_connect (client, left, jack_port_name (ports[0])) == 0
                && jack_connect (client, right, jack_port_name (ports[1])) == 0;
        }

        /** Records anew from the next cycle on. */
        void startRecording()
        {
            // The count is reset before the flag is released, so a callback that sees the flag
            // also sees zero. Call this only before the first recording or after isDone(), as a
            // running callback would overwrite the reset.
            recordedFrames.store (0, std::memory_order_relaxed);
            recording.store (true, std::memory_order_release);
        }

        bool isDone() const { return recordedFrames.load (std::memory_order_acquire) >= (int) recorded[0].size(); }

        std::vector<std::vector<float>> recorded;

    private:
        static int process (jack_nframes_t frames, void* arg)
        {
            auto& self = *static_cast<JackRecorder*> (arg);
            if (! self.recording.load (std::memory_order_acquire))
                return 0;

            const auto done = self.recordedFrames.load (std::memory_order_relaxed);
            // The last cycle is cut to what still fits: for 48000 frames in blocks of 256, 187
            // cycles bring 47872 and the next adds only 128.
            const auto n = std::min ((int) frames, (int) self.recorded[0].size() - done);
            for (int side = 0; side < 2; ++side)
            {
                const auto* samples = static_cast<const float*> (jack_port_get_buffer (self.ports[side], frames));
                std::copy (samples, samples + n, self.recorded[(size_t) side].begin() + done);
            }
            // The flag falls before the count is published, so whoever sees isDone() can start
            // again without this store switching the new recording off.
            if (done + n >= (int) self.recorded[0].size())
                self.recording.store (false, std::memory_order_relaxed);
            // release: the samples are written before the count says so
            self.recordedFrames.store (done + n, std::memory_order_release);
            return 0;
        }

        jack_client_t* client = nullptr;
        jack_port_t* ports[2] {};
        std::atomic<bool> recording { false };
        std::atomic<int> recordedFrames { 0 };
    };

    /** The engine on the private JACK server with one input channel that takes system sound
        into the master, and a JACK client recording the master at Kestrava's outputs. */
    struct PulseLoopbackJackTest : ::testing::Test
    {
        static void SetUpTestSuite()
        {
            jack = std::make_unique<test::JackServer>();
            // A server that failed to start is dropped, and the null pointer is how SetUp knows to
            // fail each test.
            if (! jack->start (48000, 256))
                jack.reset();
        }

        static void TearDownTestSuite() { jack.reset(); }

        void SetUp() override
        {
            if (jack == nullptr)
                FAIL() << "the private JACK server did not start";
        }

        // The recorder can connect only after the device is open, because the engine's output
        // ports must exist by then. The assertions leave this function only, not the test.
        void startEngine()
        {
            const auto error = engine.initialiseAudioDevice();
            ASSERT_TRUE (error.isEmpty()) << error;
            ASSERT_EQ (engine.getDeviceInfo().typeName, "JACK");
            ASSERT_TRUE (test::pumpUntil ([&] { return engine.isDeviceRunning(); }));

            const auto input = mixer.addChannel (ChannelKind::input);
            ASSERT_TRUE (mixer.setInput (input, { InputType::loopback, 0, true }));
            ASSERT_TRUE (recorder.connectFrom ("Kestrava:out_1", "Kestrava:out_2"));
        }

        /** Waits for the tone at the master, then records a second of Kestrava's outputs. */
        void expectToneAtTheOutputs (double leftHz, double rightHz)
        {
            // The threshold lies just under the tone's amplitude of 0.25, and both sides must pass
            // it, so that the recording doesn't begin in the silence before the tone.
            const auto& meter = mixer.findChannel (mixer.masterId)->rt->meter;
            ASSERT_TRUE (test::pumpUntil ([&] { return meter[0].load() > 0.2f && meter[1].load() > 0.2f; }, 20000))
                << "no system sound at the master";

            recorder.startRecording();
            ASSERT_TRUE (test::pumpUntil ([&] { return recorder.isDone(); }, 20000));
            expectTone (recorder.recorded[0], leftHz, rightHz, 0.25, 48000.0);
            expectTone (recorder.recorded[1], rightHz, leftHz, 0.25, 48000.0);
        }

        static std::unique_ptr<test::JackServer> jack;
        test::TemporaryHome home;
        test::PulseServer pulse;
        AudioEngine engine;
        // The callback publishes into the engine, so the engine is declared first and outlives the
        // mixer.
        Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); } };
        // 48000 frames are one second at the JACK server's rate. The client opens as the fixture
        // is built, when SetUpTestSuite has already started that server.
        JackRecorder recorder { 48000 };
    };

    std::unique_ptr<test::JackServer> PulseLoopbackJackTest::jack;
}

TEST_F (PulseLoopbackJackTest, systemSoundReachesTheJackOutputsWithEachSidesFrequencyAndLevel)
{
    // The sink runs at 44.1 kHz and JACK at 48 kHz, so the sound crosses a rate change on its way.
    ASSERT_TRUE (pulse.start (44100));
    startEngine();

    ASSERT_TRUE (test::pumpUntil ([&] { return engine.getLoopbackStatus().running; }));
    const auto status = engine.getLoopbackStatus();
    EXPECT_TRUE (status.available);
    EXPECT_TRUE (status.excludesOwnProcess);
    EXPECT_TRUE (status.errorText.isEmpty()) << status.errorText;
    ASSERT_TRUE (pulse.startTone (440.0, 1000.0, 0.25));

    expectToneAtTheOutputs (440.0, 1000.0);
    EXPECT_FALSE (pulse.spawnWasAttempted());
}

TEST_F (PulseLoopbackJackTest, aKilledServerShowsInTheStatusAndTheEnginesRetryBringsCaptureBack)
{
    ASSERT_TRUE (pulse.start (44100));
    startEngine();
    ASSERT_TRUE (test::pumpUntil ([&] { return engine.getLoopbackStatus().running; }));
    ASSERT_TRUE (pulse.startTone (440.0, 1000.0, 0.25));
    expectToneAtTheOutputs (440.0, 1000.0);

    pulse.stopTone();
    pulse.kill();
    ASSERT_TRUE (test::pumpUntil ([&] { return engine.getLoopbackStatus().errorText.isNotEmpty(); }, 20000));
    EXPECT_FALSE (engine.getLoopbackStatus().running);
    EXPECT_EQ (engine.getLoopbackStatus().errorText, errorWithCode (noDefaultOutput, 6))
        << "the restart after the crash finds no server";

    // A new server, a new tone: the engine's retry (every 5 s) picks it up by itself.
    ASSERT_TRUE (pulse.start (48000));
    // With a retry every 5 seconds, 20 seconds leave room for several attempts.
    ASSERT_TRUE (test::pumpUntil ([&] { return engine.getLoopbackStatus().running; }, 20000));
    EXPECT_TRUE (engine.getLoopbackStatus().errorText.isEmpty());
    // Other frequencies than before the crash, so that sound left over from the first tone can't
    // pass for the new one.
    ASSERT_TRUE (pulse.startTone (660.0, 1500.0, 0.25));
    expectToneAtTheOutputs (660.0, 1500.0);
    EXPECT_FALSE (pulse.spawnWasAttempted());
}

} // namespace kestrava
