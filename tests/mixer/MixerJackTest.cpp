/*
 * Plays a sine through a real JACK server into the engine and records what comes back, to show
 * that a mixer plan works on a live device. One TestClient feeds the engine's first input, and
 * another records its first two outputs on the JACK thread while the test thread waits on an
 * atomic frame count. The server has to run before the engine opens its device, and the engine's
 * ports have to exist before the clients connect to them. Level, RMS and the master's meter are
 * then compared with the value worked out from the channel's gain.
 */
#include "mixer/Mixer.h"

#include "engine/AudioEngine.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace kestrava
{

namespace
{
    /** A JACK client of the test: one output port playing a sine, or input ports recording. */
    class TestClient final
    {
    public:
        // The recording buffers get their full size before the client is activated, so the process
        // callback never allocates. If the server can't be reached, the constructor returns early
        // with a null client and no ports; check isOpen() before touching outputs or inputs.
        TestClient (const char* name, int numOutputs, int numInputs, int framesToRecord)
            : recorded ((size_t) numInputs, std::vector<float> ((size_t) framesToRecord, 0.0f))
        {
            jack_status_t status {};
            client = jack_client_open (name, JackNoStartServer, &status);
            if (client == nullptr)
                return;

            for (int i = 0; i < numOutputs; ++i)
                outputs.push_back (jack_port_register (client, ("out" + std::to_string (i + 1)).c_str(),
                                                       JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
            for (int i = 0; i < numInputs; ++i)
                inputs.push_back (jack_port_register (client, ("in" + std::to_string (i + 1)).c_str(),
                                                      JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            // The callback divides by the sample rate and walks the port lists, so all of them are
            // filled in before jack_activate lets it run.
            sampleRate = (double) jack_get_sample_rate (client);
            jack_set_process_callback (client, process, this);
            jack_activate (client);
        }

        // Deactivating first stops the callback, which works on this object's members through a
        // raw pointer.
        ~TestClient()
        {
            if (client != nullptr)
            {
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        bool isOpen() const noexcept { return client != nullptr; }

        bool connect (const std::string& source, const std::string& destination)
        {
            return jack_connect (client, source.c_str(), destination.c_str()) == 0;
        }

        std::string portName (jack_port_t* port) const { return jack_port_name (port); }

        /** Starts recording from the next cycle on. */
        void startRecording() { recording.store (true, std::memory_order_release); }

        int framesRecorded() const { return recordedFrames.load (std::memory_order_acquire); }

        std::vector<jack_port_t*> outputs, inputs;
        std::vector<std::vector<float>> recorded;
        float amplitude = 0.25f;
        double frequency = 1000.0;

    private:
        // Runs on the JACK thread. All output ports start a cycle from the same stored phase, and
        // only the last one writes the advanced phase back, so several outputs would carry the
        // same sine without a jump between cycles.
        static int process (jack_nframes_t frames, void* arg)
        {
            auto& self = *static_cast<TestClient*> (arg);
            for (auto* port : self.outputs)
            {
                auto* samples = static_cast<float*> (jack_port_get_buffer (port, frames));
                auto phase = self.phase;
                for (jack_nframes_t i = 0; i < frames; ++i)
                {
                    samples[i] = self.amplitude * (float) std::sin (phase);
                    phase += 2.0 * M_PI * self.frequency / self.sampleRate;
                }
                if (port == self.outputs.back())
                    self.phase = std::fmod (phase, 2.0 * M_PI);
            }

            if (self.recording.load (std::memory_order_acquire) && ! self.inputs.empty())
            {
                // Relaxed is enough here because this callback is the only writer of the count;
                // the release store below is what framesRecorded() pairs with.
                const auto done = self.recordedFrames.load (std::memory_order_relaxed);
                const auto capacity = (int) self.recorded.front().size();
                // The last cycle is cut to the space left: with 12000 frames and cycles of 256,
                // the 47th copies 224. After that n is 0 and the recording stays as it is.
                const auto n = std::min ((int) frames, capacity - done);
                for (size_t c = 0; c < self.inputs.size(); ++c)
                {
                    const auto* samples = static_cast<const float*> (jack_port_get_buffer (self.inputs[c], frames));
                    std::copy (samples, samples + n, self.recorded[c].begin() + done);
                }
                // release: the samples are written before the count says so
                self.recordedFrames.store (done + n, std::memory_order_release);
            }
            return 0;
        }

        jack_client_t* client = nullptr;
        double sampleRate = 48000.0;
        double phase = 0.0;
        std::atomic<bool> recording { false };
        std::atomic<int> recordedFrames { 0 };
    };

    // Largest absolute value from index from to the end, or 0 if no samples lie there.
    float peakOf (const std::vector<float>& samples, size_t from)
    {
        float peak = 0.0f;
        for (auto i = from; i < samples.size(); ++i)
            peak = std::max (peak, std::abs (samples[i]));
        return peak;
    }
}

TEST (MixerJack, aSignalFromTheJackInputReachesTheOutputThroughChannelBusAndMaster)
{
    test::TemporaryHome home;
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << "jackd did not start";

    // The mixer's publish callback keeps a reference to this engine, so the engine is declared
    // before the mixer and outlives it.
    AudioEngine engine;
    const auto error = engine.initialiseAudioDevice();
    ASSERT_TRUE (error.isEmpty()) << error;
    ASSERT_EQ (engine.getDeviceInfo().typeName, "JACK");
    ASSERT_TRUE (test::pumpUntil ([&] { return engine.isDeviceRunning(); }));

    std::string ports;
    ASSERT_EQ (server.runClient ({ "jack_lsp" }, ports), 0);
    for (const auto* port : { "Kestrava:in_1", "Kestrava:out_1", "Kestrava:out_2" })
        ASSERT_NE (ports.find (port), std::string::npos) << ports;

    // Input channel (-6 dB) -> bus -> master -> device outputs 1 and 2.
    Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); });
    const auto input = mixer.addChannel (ChannelKind::input);
    const auto bus = mixer.addChannel (ChannelKind::bus);
    ASSERT_TRUE (mixer.setInput (input, { InputType::hardware, 0, false }));
    ASSERT_TRUE (mixer.setOutput (input, { OutputType::channel, 0, bus }));
    mixer.setGainDb (input, -6.0f);

    // At 48 kHz this is 0.25 s, or 250 whole periods of 48 samples, so the RMS doesn't depend on
    // where in the sine the recording starts.
    const int frames = 12000;
    TestClient source ("kestrava-test-source", 1, 0, 0);
    TestClient sink ("kestrava-test-sink", 0, 2, frames);
    ASSERT_TRUE (source.isOpen() && sink.isOpen());
    ASSERT_TRUE (source.connect (source.portName (source.outputs[0]), "Kestrava:in_1"));
    ASSERT_TRUE (sink.connect ("Kestrava:out_1", sink.portName (sink.inputs[0])));
    ASSERT_TRUE (sink.connect ("Kestrava:out_2", sink.portName (sink.inputs[1])));

    // Let the plan and the connections settle, then record.
    const auto callbacks = engine.getCallbackCount();
    ASSERT_TRUE (test::pumpUntil ([&] { return engine.getCallbackCount() > callbacks + 8; }));
    sink.startRecording();
    ASSERT_TRUE (test::pumpUntil ([&] { return sink.framesRecorded() >= frames; }, 20000));

    // -6 dB is a factor of about 0.501, so 0.25 becomes about 0.125. A quarter period is 12
    // samples, which puts a sample on the crest of the sine and lets the sampled peak be compared
    // within 1 %.
    const auto expected = source.amplitude * std::pow (10.0f, -6.0f / 20.0f);
    for (int side = 0; side < 2; ++side)
    {
        SCOPED_TRACE (side);
        const auto& recorded = sink.recorded[(size_t) side];
        EXPECT_NEAR (peakOf (recorded, 0), expected, expected * 0.01f);

        // A sine, not clicks: its RMS is the peak over the square root of two.
        double sum = 0.0;
        for (const auto s : recorded)
            sum += (double) s * s;
        EXPECT_NEAR (std::sqrt (sum / recorded.size()), expected / std::sqrt (2.0), expected * 0.02);
    }

    const auto* master = mixer.findChannel (mixer.masterId);
    // The meter is read while the engine still runs and may have fallen a little since the last
    // crest, hence the wider tolerance of 5 %.
    EXPECT_NEAR (master->rt->meter[0].load(), expected, expected * 0.05f);
    EXPECT_FALSE (master->rt->clip.load());
}

} // namespace kestrava
