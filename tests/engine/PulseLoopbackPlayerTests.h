#pragma once

// The capture of players one by one, on a real sound server: the same tests for a private
// PulseAudio daemon and for a private PipeWire, each instantiated in its own test binary.

#include "engine/PulseLoopbackSource.h"

#include "fixtures/ChildProcessRunner.h"
#include "fixtures/TestFolders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace kestrava::test
{

constexpr double pi = 3.14159265358979323846;

/** The amplitude of one frequency in samples: a single bin of a Hann-windowed DFT. */
inline double amplitudeAt (const std::vector<float>& samples, double frequency, double rate)
{
    double re = 0.0, im = 0.0, windowSum = 0.0;
    const auto n = samples.size();
    for (size_t i = 0; i < n; ++i)
    {
        const auto window = 0.5 - 0.5 * std::cos (2.0 * pi * (double) i / (double) n);
        const auto phase = 2.0 * pi * frequency * (double) i / rate;
        re += window * samples[i] * std::cos (phase);
        im -= window * samples[i] * std::sin (phase);
        windowSum += window;
    }
    return 2.0 * std::hypot (re, im) / windowSum;
}

inline double decibels (double ratio) { return 20.0 * std::log10 (std::max (ratio, 1.0e-12)); }

/** A 32-bit float stereo WAV file of frames frames at 48 kHz; sample (frame, side) gives each. */
inline bool writeSoundFile (const juce::File& file, int frames, const std::function<float (int frame, int side)>& sample)
{
    juce::AudioBuffer<float> buffer (2, frames);
    for (int side = 0; side < 2; ++side)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (side, i, sample (i, side));

    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        juce::WavAudioFormat().createWriterFor (stream.get(), 48000.0, 2, 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer (buffer, 0, frames);
}

/** A sine played by this very process, through libpulse into the default sink, until it is
    destroyed. */
class ThisProcessPlayer final
{
public:
    ThisProcessPlayer (double frequency, float amplitude) : increment (2.0 * pi * frequency / 48000.0), level (amplitude)
    {
        mainloop = pa_threaded_mainloop_new();
        context = pa_context_new (pa_threaded_mainloop_get_api (mainloop), "kestrava-test-player");
        pa_context_set_state_callback (context, [] (pa_context*, void* self)
                                       { pa_threaded_mainloop_signal (static_cast<ThisProcessPlayer*> (self)->mainloop, 0); }, this);
        pa_threaded_mainloop_start (mainloop);
        pa_threaded_mainloop_lock (mainloop);
        if (pa_context_connect (context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
            openWhenConnected();
        pa_threaded_mainloop_unlock (mainloop);
    }

    ~ThisProcessPlayer()
    {
        pa_threaded_mainloop_lock (mainloop);
        if (stream != nullptr)
        {
            pa_stream_disconnect (stream);
            pa_stream_unref (stream);
        }
        pa_context_disconnect (context);
        pa_context_unref (context);
        pa_threaded_mainloop_unlock (mainloop);
        pa_threaded_mainloop_stop (mainloop);
        pa_threaded_mainloop_free (mainloop);
    }

    /** The stream plays. */
    bool isPlaying() const { return playing; }

private:
    void openWhenConnected()
    {
        for (;;)
        {
            const auto state = pa_context_get_state (context);
            if (state == PA_CONTEXT_READY)
                break;
            if (! PA_CONTEXT_IS_GOOD (state))
                return;
            pa_threaded_mainloop_wait (mainloop);
        }

        const pa_sample_spec spec { PA_SAMPLE_FLOAT32NE, 48000, 2 };
        stream = pa_stream_new (context, "kestrava-test-tone", &spec, nullptr);
        pa_stream_set_state_callback (stream, [] (pa_stream*, void* self)
                                      { pa_threaded_mainloop_signal (static_cast<ThisProcessPlayer*> (self)->mainloop, 0); }, this);
        pa_stream_set_write_callback (stream, write, this);
        pa_buffer_attr attributes { (uint32_t) -1, (uint32_t) pa_usec_to_bytes (100 * PA_USEC_PER_MSEC, &spec),
                                    (uint32_t) -1, (uint32_t) -1, (uint32_t) -1 };
        if (pa_stream_connect_playback (stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
            return;
        while (pa_stream_get_state (stream) == PA_STREAM_CREATING)
            pa_threaded_mainloop_wait (mainloop);
        playing = pa_stream_get_state (stream) == PA_STREAM_READY;
    }

    static void write (pa_stream* stream, size_t bytes, void* userData)
    {
        auto& self = *static_cast<ThisProcessPlayer*> (userData);
        std::vector<float> samples (bytes / sizeof (float));
        for (size_t i = 0; i + 1 < samples.size(); i += 2)
        {
            samples[i] = samples[i + 1] = self.level * (float) std::sin (self.phase);
            self.phase = std::fmod (self.phase + self.increment, 2.0 * pi);
        }
        pa_stream_write (stream, samples.data(), samples.size() * sizeof (float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool playing = false;
    double phase = 0.0;
    const double increment;
    const float level;
};

/** Everything a capture writes into its ring, taken as it comes (the engine's reader, with its
    own pacing, has tests of its own). */
struct RingCollector
{
    explicit RingCollector (LoopbackCapture& c) : capture (c) {}

    void take()
    {
        auto& state = capture.getState();
        const auto write = state.writeIndex.load (std::memory_order_acquire);
        for (auto i = state.readIndex.load (std::memory_order_relaxed); i < write; ++i)
        {
            const auto slot = (i & state.mask) * 2;
            left.push_back (state.ring[slot]);
            right.push_back (state.ring[slot + 1]);
        }
        state.readIndex.store (write, std::memory_order_release);
    }

    /** Takes what comes until condition holds; false after timeoutMs. */
    bool takeUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        return waitUntilSoon ([&] { take(); return condition(); }, timeoutMs);
    }

    /** Takes seconds more of sound. */
    bool takeSeconds (double seconds)
    {
        const auto wanted = left.size() + (size_t) (capture.getRate() * seconds);
        return takeUntil ([&] { return left.size() >= wanted; });
    }

    static bool waitUntilSoon (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
                return false;
            juce::Thread::sleep (5);
        }
        return true;
    }

    /** The last seconds of one side. */
    std::vector<float> last (const std::vector<float>& side, double seconds) const
    {
        const auto n = std::min (side.size(), (size_t) (capture.getRate() * seconds));
        return { side.end() - (std::ptrdiff_t) n, side.end() };
    }

    LoopbackCapture& capture;
    std::vector<float> left, right;
};

/** What one side holds around a frame, in steps: runs of equal distance, for a message. */
inline std::string describeAround (const std::vector<float>& side, size_t at, float step)
{
    std::string text;
    const auto from = at > 3 ? at - 3 : 0;
    for (auto i = from; i < std::min (side.size(), at + 4); ++i)
        text += std::to_string (std::lround (side[i] / step)) + (i == at ? "* " : " ");
    auto next = at;
    while (next < side.size() && side[next] == 0.0f)
        ++next;
    return text + "(zeros for " + std::to_string (next - at) + " frames)";
}

/** How often a player joining the capture may be held up, its stream coming too late from
    the server, and how many of its last frames a server may never send when it ends. */
template <typename Server>
constexpr int holdUpsAllowed = 0;
template <typename Server>
constexpr int lastFramesAServerMayDrop = 0;

/** Starts a server for a test, or fails or skips the test (with the reason) where it cannot;
    which it does is the server's own rule. */
template <typename Server>
void startForTest (Server& server, int sinkRate);

//==============================================================================
template <typename Server>
struct PulseLoopbackSourcePlayers : ::testing::Test
{
    static constexpr double rate = 48000.0;

    void SetUp() override { startForTest (server, 48000); }

    juce::File soundFile (const char* name) const { return server.getFolder().getChildFile (name); }

    /** A child process playing file; it ends with the test. */
    bool playInAChild (const juce::File& file)
    {
        players.push_back (std::make_unique<ChildProcessRunner>());
        return server.play (*players.back(), file);
    }

    Server server;
    std::vector<std::unique_ptr<ChildProcessRunner>> players;
};

TYPED_TEST_SUITE_P (PulseLoopbackSourcePlayers);

TYPED_TEST_P (PulseLoopbackSourcePlayers, aChildsPlayerIsCapturedAndThisProcesssOwnIsNot)
{
    using Scope = PulseLoopbackSource::Scope;

    // Two players at once: this process (a sine of 700 Hz on both sides) and a child (440 Hz
    // left, 1000 Hz right). The whole monitor hears both; that shows the test process's
    // own player really plays into the sink.
    const ThisProcessPlayer own (700.0, 0.25f);
    ASSERT_TRUE (own.isPlaying());
    const auto tone = this->soundFile ("child-tone.wav");
    ASSERT_TRUE (writeSoundFile (tone, 48000 * 30, [] (int i, int side)
    {
        return 0.25f * (float) std::sin (2.0 * pi * (side == 0 ? 440.0 : 1000.0) * i / 48000.0);
    }));
    ASSERT_TRUE (this->playInAChild (tone));

    struct Case
    {
        const char* name;
        Scope scope;
        bool ownHeard;
    };

    for (const auto& c : { Case { "every player but ours", Scope::everyPlayerButOurs, false },
                           Case { "the whole monitor", Scope::wholeMonitor, true } })
    {
        SCOPED_TRACE (c.name);
        LoopbackCapture capture { std::make_unique<PulseLoopbackSource> (c.scope) };
        ASSERT_TRUE (capture.start (this->rate)) << capture.getErrorText();
        EXPECT_EQ (capture.excludesOwnProcess(), ! c.ownHeard);

        RingCollector heard (capture);
        ASSERT_TRUE (heard.takeUntil ([&] { return heard.left.size() > 4800
                                                  && amplitudeAt (heard.last (heard.left, 0.1), 440.0, this->rate) > 0.2; }))
            << "the child's player was never heard";
        ASSERT_TRUE (heard.takeSeconds (0.5));

        const auto left = heard.last (heard.left, 0.5), right = heard.last (heard.right, 0.5);
        EXPECT_NEAR (decibels (amplitudeAt (left, 440.0, this->rate) / 0.25), 0.0, 0.5) << "the child's left side";
        EXPECT_NEAR (decibels (amplitudeAt (right, 1000.0, this->rate) / 0.25), 0.0, 0.5) << "the child's right side";
        for (const auto& side : { left, right })
        {
            const auto ownLevel = decibels (amplitudeAt (side, 700.0, this->rate) / 0.25);
            if (c.ownHeard)
            {
                EXPECT_NEAR (ownLevel, 0.0, 0.5) << "this process's player, in the monitor";
            }
            else
            {
                EXPECT_LT (ownLevel, -80.0) << "this process's player is left out";
            }
        }
        capture.stop();
    }
}

TYPED_TEST_P (PulseLoopbackSourcePlayers, aPlayerThatStartsLaterIsHeardAndOneThatEndsLeavesTheRestUnbroken)
{

    // A plays a 440 Hz sine on the left throughout. B joins on the right once capture runs
    // and plays one second of a ramp whose every sample says which it is, then ends.
    const auto a = this->soundFile ("a.wav"), b = this->soundFile ("b.wav");
    constexpr float step = 1.0e-5f;
    constexpr int bFrames = 48000;
    ASSERT_TRUE (writeSoundFile (a, 48000 * 30, [] (int i, int side)
                                 { return side == 0 ? 0.25f * (float) std::sin (2.0 * pi * 440.0 * i / 48000.0) : 0.0f; }));
    ASSERT_TRUE (writeSoundFile (b, bFrames, [step] (int i, int side) { return side == 1 ? step * (float) (i + 1) : 0.0f; }));

    ASSERT_TRUE (this->playInAChild (a));
    LoopbackCapture capture { std::make_unique<PulseLoopbackSource>() };
    ASSERT_TRUE (capture.start (this->rate)) << capture.getErrorText();
    RingCollector heard (capture);
    ASSERT_TRUE (heard.takeUntil ([&] { return heard.left.size() > 4800
                                              && amplitudeAt (heard.last (heard.left, 0.1), 440.0, this->rate) > 0.2; }))
        << "A was never heard";
    const auto aHeardFrom = heard.left.size();
    ASSERT_TRUE (heard.takeSeconds (0.3));

    ASSERT_TRUE (this->playInAChild (b));
    const auto bHeard = [&] { return std::any_of (heard.right.begin() + (std::ptrdiff_t) aHeardFrom, heard.right.end(),
                                                  [] (float v) { return v != 0.0f; }); };
    ASSERT_TRUE (heard.takeUntil (bHeard)) << "B was never heard";
    ASSERT_TRUE (heard.takeUntil ([&] { return ! this->players.back()->isRunning(); })) << "B did not end";
    ASSERT_TRUE (heard.takeSeconds (0.5)) << "after B's end";

    // B from its first moments on, every frame once and in order, to its end.
    const auto& right = heard.right;
    const auto first = (size_t) (std::find_if (right.begin(), right.end(), [] (float v) { return v != 0.0f; }) - right.begin());
    const auto lostFrames = (int) std::lround (right[first] / step) - 1;
    std::cout << "B was heard from " << lostFrames * 1000.0 / this->rate << " ms into it\n";
    EXPECT_LE (lostFrames * 1000.0 / this->rate, 100.0) << "heard within about 100 ms";
    auto expected = lostFrames + 1;
    int holdUps = 0;
    for (auto at = first; at < right.size(); ++at)
    {
        if (right[at] == 0.0f)
        {
            if (at + 1 < right.size() && right[at + 1] != 0.0f)
                ++holdUps;
            continue;
        }
        ASSERT_NEAR (right[at], step * (float) expected, step * 0.25f)
            << "B's frame " << expected << " lost or repeated: " << describeAround (right, at, step);
        ++expected;
    }
    EXPECT_GE (expected - 1, bFrames - lastFramesAServerMayDrop<TypeParam>) << "B's end";
    EXPECT_LE (holdUps, holdUpsAllowed<TypeParam>) << "B held up by a late server";

    // A's sine, unbroken through B's start and end: no frame lost, none repeated, no click.
    const auto fromFrame = aHeardFrom + 4800;
    double re = 0.0, im = 0.0;
    const auto omega = 2.0 * pi * 440.0 / this->rate;
    for (auto i = fromFrame; i < heard.left.size(); ++i)
    {
        re += heard.left[i] * std::cos (omega * (double) i);
        im += heard.left[i] * std::sin (omega * (double) i);
    }
    const auto n = (double) (heard.left.size() - fromFrame);
    const auto amplitude = 2.0 * std::hypot (re, im) / n, phase = std::atan2 (re, im);
    EXPECT_NEAR (decibels (amplitude / 0.25), 0.0, 0.1);
    double worst = 0.0;
    size_t worstAt = 0;
    for (auto i = fromFrame; i < heard.left.size(); ++i)
    {
        const auto deviation = std::abs (heard.left[i] - amplitude * std::sin (omega * (double) i + phase));
        if (deviation > worst)
        {
            worst = deviation;
            worstAt = i;
        }
    }
    EXPECT_LT (worst, 1.0e-3) << "A strays from its sine at frame " << worstAt << " (B heard from frame " << first << ")";
    capture.stop();
}

TYPED_TEST_P (PulseLoopbackSourcePlayers, playersThatComeAndGoAtOnceNeverBringInWhatTheSinkPlays)
{
    // This process plays 700 Hz into the sink; the default source records what the sink
    // plays, so a player's stream that ends up on it instead of on the player would bring
    // that in. Players of a few milliseconds come and go while the capture runs, so that
    // some have gone by the time their streams are linked.
    const ThisProcessPlayer own (700.0, 0.25f);
    ASSERT_TRUE (own.isPlaying());
    const auto silence = this->soundFile ("silence.wav");
    ASSERT_TRUE (writeSoundFile (silence, 48000, [] (int, int) { return 0.0f; }));

    LoopbackCapture capture { std::make_unique<PulseLoopbackSource>() };
    ASSERT_TRUE (capture.start (this->rate)) << capture.getErrorText();
    RingCollector heard (capture);
    for (int i = 0; i < 60; ++i)
    {
        ASSERT_TRUE (this->playInAChild (silence));
        const auto until = juce::Time::getMillisecondCounterHiRes() + 20 + (i % 30) * 2;
        heard.takeUntil ([&] { return juce::Time::getMillisecondCounterHiRes() > until; });
        this->players.back()->stop (0);
    }
    ASSERT_TRUE (heard.takeSeconds (0.3));
    EXPECT_TRUE (capture.excludesOwnProcess()) << "the server follows players one by one";

    float peak = 0.0f;
    for (const auto& side : { heard.left, heard.right })
        for (const auto v : side)
            peak = std::max (peak, std::abs (v));
    EXPECT_EQ (peak, 0.0f) << "silent players, and nothing of the sink's own sound";
}

REGISTER_TYPED_TEST_SUITE_P (PulseLoopbackSourcePlayers,
                             aChildsPlayerIsCapturedAndThisProcesssOwnIsNot,
                             aPlayerThatStartsLaterIsHeardAndOneThatEndsLeavesTheRestUnbroken,
                             playersThatComeAndGoAtOnceNeverBringInWhatTheSinkPlays);

} // namespace kestrava::test
