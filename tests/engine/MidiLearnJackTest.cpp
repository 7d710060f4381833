#include "engine/MidiLearn.h"

#include "engine/AudioEngine.h"
#include "fixtures/FakeMidiDevices.h"
#include "fixtures/JackServer.h"
#include "fixtures/TestFolders.h"
#include "mixer/Mixer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>

namespace kestrava
{
namespace
{

/** A JACK client of the test: plays a sine from its output and measures the peak arriving at
    its input since the last reset. */
class SineProbe final
{
public:
    SineProbe()
    {
        jack_status_t status {};
        client = jack_client_open ("kestrava-learn-probe", JackNoStartServer, &status);
        if (client == nullptr)
            return;

        output = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        input = jack_port_register (client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        increment = 2.0 * M_PI * 1000.0 / (double) jack_get_sample_rate (client);
        jack_set_process_callback (client, process, this);
        jack_activate (client);
    }

    ~SineProbe()
    {
        if (client != nullptr)
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    bool connect (const char* kestravaInput, const char* kestravaOutput)
    {
        return client != nullptr
               && jack_connect (client, jack_port_name (output), kestravaInput) == 0
               && jack_connect (client, kestravaOutput, jack_port_name (input)) == 0;
    }

    /** The peak of at least `cycles` whole cycles that start after the call; -1 on a time-out. */
    float measurePeak (int cycles)
    {
        // release: the process callback sees the request only after the last measurement ended
        resetRequested.store (true, std::memory_order_release);
        if (! test::waitUntil ([&] { return ! resetRequested.load (std::memory_order_acquire)
                                            && cyclesSinceReset.load (std::memory_order_acquire) >= cycles; }))
            return -1.0f;
        return peak.load (std::memory_order_relaxed);
    }

    static constexpr float amplitude = 0.25f;

private:
    static int process (jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<SineProbe*> (arg);
        auto* out = static_cast<float*> (jack_port_get_buffer (self.output, frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            out[i] = amplitude * (float) std::sin (self.phase);
            self.phase = std::fmod (self.phase + self.increment, 2.0 * M_PI);
        }

        if (self.resetRequested.load (std::memory_order_acquire))
        {
            self.peak.store (0.0f, std::memory_order_relaxed);
            self.cyclesSinceReset.store (0, std::memory_order_relaxed);
            // release: the cleared values are visible with the acknowledgement
            self.resetRequested.store (false, std::memory_order_release);
            return 0; // the measurement starts with the next whole cycle
        }

        const auto* in = static_cast<const float*> (jack_port_get_buffer (self.input, frames));
        auto blockPeak = self.peak.load (std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames; ++i)
            blockPeak = std::max (blockPeak, std::abs (in[i]));
        self.peak.store (blockPeak, std::memory_order_relaxed);
        // release: the peak is stored before the cycle count that reports it
        self.cyclesSinceReset.fetch_add (1, std::memory_order_release);
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* output = nullptr;
    jack_port_t* input = nullptr;
    double phase = 0.0, increment = 0.0;
    std::atomic<bool> resetRequested { false };
    std::atomic<float> peak { 0.0f };
    std::atomic<int> cyclesSinceReset { 0 };
};

float dbToGain (float dB)
{
    return std::pow (10.0f, dB / 20.0f);
}

} // namespace

TEST (MidiLearnJack, aControllerFromAMidiDeviceMovesAFaderOnTheRunningDevice)
{
    test::TemporaryHome home;
    test::JackServer server;
    ASSERT_TRUE (server.start (48000, 256, 2, 2)) << "jackd did not start";

    auto devices = std::make_shared<test::FakeMidiDevices>();
    devices->setInputs ({ "faders" });
    AudioEngine engine (nullptr, devices);
    const auto error = engine.initialiseAudioDevice();
    ASSERT_TRUE (error.isEmpty()) << error;
    ASSERT_EQ (engine.getDeviceInfo().typeName, "JACK");
    ASSERT_TRUE (test::pumpUntil ([&] { return engine.isDeviceRunning(); }));

    Mixer mixer ([&engine] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); });
    const auto input = mixer.addChannel (ChannelKind::input);
    ASSERT_TRUE (mixer.setInput (input, { InputType::hardware, 0, false }));
    MidiLearn learn (engine, mixer);

    SineProbe probe;
    ASSERT_TRUE (probe.connect ("Kestrava:in_1", "Kestrava:out_1"));
    const auto unity = probe.measurePeak (8);
    ASSERT_NEAR (unity, SineProbe::amplitude, SineProbe::amplitude * 0.01f) << "the sine passes at 0 dB";

    // The device's MIDI thread would call the hub; the JACK callback moves the event into the
    // learn queue, and only the timer, run by the message loop, reads it.
    const auto send = [&] (const juce::MidiMessage& message) { ASSERT_TRUE (devices->playInto ("faders", message)); };
    learn.beginLearning ({ MidiLearnTarget::Kind::fader, input });
    send (juce::MidiMessage::controllerEvent (1, 7, 100));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! learn.isLearning(); }));
    ASSERT_EQ (learn.getMappings().size(), 1u);
    EXPECT_EQ (mixer.getGainDb (input), 0.0f) << "learning moves nothing";

    struct Step
    {
        int value;
        float dB;
    };
    for (const auto step : { Step { 64, -17.81f }, Step { 127, 6.0f }, Step { 0, -100.0f } })
    {
        SCOPED_TRACE (step.value);
        send (juce::MidiMessage::controllerEvent (1, 7, step.value));
        ASSERT_TRUE (test::pumpUntil ([&] { return std::abs (mixer.getGainDb (input) - step.dB) < 0.01f; }));

        // Wait out the gain ramp, then measure what leaves the device.
        const auto callbacks = engine.getCallbackCount();
        ASSERT_TRUE (test::pumpUntil ([&] { return engine.getCallbackCount() > callbacks + 4; }));
        const auto expected = step.dB <= -100.0f ? 0.0f : SineProbe::amplitude * dbToGain (step.dB);
        EXPECT_NEAR (probe.measurePeak (8), expected, expected * 0.01f + 1.0e-6f);
    }

    // A note bound to play starts the transport on the next blocks; its release does nothing.
    learn.beginLearning ({ MidiLearnTarget::Kind::playStop, {} });
    send (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 100));
    ASSERT_TRUE (test::pumpUntil ([&] { return ! learn.isLearning(); }));
    EXPECT_FALSE (engine.transport.rolling.load());
    send (juce::MidiMessage::noteOff (10, 36));
    send (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 90));
    EXPECT_TRUE (test::pumpUntil ([&] { return engine.transport.rolling.load(); }));
    EXPECT_TRUE (test::pumpUntil ([&] { return engine.transport.publishedBeats.load() > 0.5; }));
    EXPECT_EQ (learn.getMappings().back().source, (MidiLearnSource { false, 10, 36 }));
}

} // namespace kestrava
