#pragma once

#include "engine/LoopbackCapture.h"

#include <string>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace kestrava
{

/** System sound on Linux: records the monitor of the sound server's default sink through
    libpulse (PulseAudio, or PipeWire's pulse server) as float stereo at the engine's rate, on
    libpulse's threaded main loop. It never starts a sound server.

    Message thread, like every LoopbackSource; the capture runs on the main loop's thread.
*/
class PulseLoopbackSource final : public LoopbackSource
{
public:
    /** The longest start waits for the server: connecting, finding the default sink and
        opening the stream together. */
    static constexpr int startTimeoutMs = 3000;

    PulseLoopbackSource() = default;
    ~PulseLoopbackSource() override;

    bool start (LoopbackCapture::State& state, double rate) override;

    /** Returns without waiting for the server, whatever state it is in. */
    void stop (LoopbackCapture::State& state) override;

private:
    enum class Phase
    {
        settingUp,
        capturing,
        failed,
        broken
    };

    /** libpulse's callbacks, on the main loop's thread with its lock held. */
    struct Callbacks;

    void openStream();
    void failSetup (const char* text, int code);
    void captureBroke (int code);
    void tearDown();

    // Everything below is guarded by the main loop's lock once its thread runs.
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* deadline = nullptr;
    LoopbackCapture::State* state = nullptr;
    double rate = 0.0;
    Phase phase = Phase::settingUp;
    juce::String setupError;
    std::string monitorName;

    JUCE_DECLARE_NON_COPYABLE (PulseLoopbackSource)
};

} // namespace kestrava
