#include "engine/PulseLoopbackSource.h"

#if JUCE_LINUX

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>

namespace kestrava
{

namespace
{
    const char* const noDefaultOutputText = "Nu exista un dispozitiv de iesire implicit pentru loopback";
    const char* const refusedText = "Dispozitivul de iesire implicit nu a acceptat captura de loopback";
    const char* const notStartedText = "Captura de loopback nu a putut fi pornita";
    const char* const brokenText = "Captura de loopback s-a intrerupt";
    const char* const tooSlowText = "Pornirea capturii de loopback a durat prea mult.";

    constexpr size_t bytesPerFrame = 2 * sizeof (float);

    /** The message followed by libpulse's error code: "text (cod 0x0000000B)". */
    juce::String withErrorCode (const char* text, int code)
    {
        return juce::String (text) + " (cod 0x"
             + juce::String::toHexString ((juce::uint32) code).toUpperCase().paddedLeft ('0', 8) + ")";
    }

    /** Draining the server's fragments on time keeps the ring from running dry under load;
        where the system allows no real-time scheduling the thread stays as it was. The lowest
        real-time priority keeps it below every audio thread. */
    void raiseCurrentThreadPriority()
    {
        sched_param param {};
        param.sched_priority = sched_get_priority_min (SCHED_FIFO);
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
    }
}

//==============================================================================
struct PulseLoopbackSource::Callbacks
{
    static PulseLoopbackSource& of (void* userData) { return *static_cast<PulseLoopbackSource*> (userData); }

    static void contextState (pa_context* context, void* userData)
    {
        auto& source = of (userData);
        switch (pa_context_get_state (context))
        {
            case PA_CONTEXT_READY:
                if (source.phase != Phase::settingUp)
                    break;
                if (auto* operation = pa_context_get_server_info (context, serverInfo, userData))
                    pa_operation_unref (operation);
                else
                    source.failSetup (noDefaultOutputText, pa_context_errno (context));
                break;

            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                if (source.phase == Phase::settingUp)
                    source.failSetup (noDefaultOutputText, pa_context_errno (context));
                else if (source.phase == Phase::capturing)
                    source.captureBroke (pa_context_errno (context));
                break;

            case PA_CONTEXT_UNCONNECTED:
            case PA_CONTEXT_CONNECTING:
            case PA_CONTEXT_AUTHORIZING:
            case PA_CONTEXT_SETTING_NAME:
            default:
                break;
        }
    }

    static void serverInfo (pa_context* context, const pa_server_info* info, void* userData)
    {
        auto& source = of (userData);
        if (source.phase != Phase::settingUp)
            return;

        if (info == nullptr || info->default_sink_name == nullptr || *info->default_sink_name == 0)
        {
            source.failSetup (noDefaultOutputText, info == nullptr ? pa_context_errno (context) : (int) PA_ERR_NOENTITY);
            return;
        }

        // The sink names its own monitor, and asking shows at once whether the sink exists.
        if (auto* operation = pa_context_get_sink_info_by_name (context, info->default_sink_name, sinkInfo, userData))
            pa_operation_unref (operation);
        else
            source.failSetup (noDefaultOutputText, pa_context_errno (context));
    }

    static void sinkInfo (pa_context* context, const pa_sink_info* info, int eol, void* userData)
    {
        auto& source = of (userData);
        if (source.phase != Phase::settingUp)
            return;

        if (eol < 0)
        {
            source.failSetup (noDefaultOutputText, pa_context_errno (context));
            return;
        }

        if (info != nullptr && info->monitor_source_name != nullptr)
            source.monitorName = info->monitor_source_name;

        if (eol > 0)
        {
            if (source.monitorName.empty())
                source.failSetup (noDefaultOutputText, PA_ERR_NOENTITY);
            else
                source.openStream();
        }
    }

    static void streamState (pa_stream* stream, void* userData)
    {
        auto& source = of (userData);
        switch (pa_stream_get_state (stream))
        {
            case PA_STREAM_READY:
                if (source.phase != Phase::settingUp)
                    break;
                raiseCurrentThreadPriority();
                source.phase = Phase::capturing;
                source.state->processLoopback.store (false, std::memory_order_relaxed);
                // release: the engine's reads of the capture's settings follow this flag
                source.state->running.store (true, std::memory_order_release);
                pa_threaded_mainloop_signal (source.mainloop, 0);
                break;

            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
            {
                const auto code = pa_context_errno (pa_stream_get_context (stream));
                if (source.phase == Phase::settingUp)
                    source.failSetup (refusedText, code);
                else if (source.phase == Phase::capturing)
                    source.captureBroke (code);
                break;
            }

            case PA_STREAM_UNCONNECTED:
            case PA_STREAM_CREATING:
            default:
                break;
        }
    }

    /** The capture itself: everything readable goes into the ring, holes as silence. No
        allocation and no lock of ours. */
    static void streamRead (pa_stream* stream, size_t, void* userData)
    {
        auto& source = of (userData);
        if (source.phase != Phase::capturing)
            return;

        for (;;)
        {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek (stream, &data, &bytes) < 0)
            {
                source.captureBroke (pa_context_errno (pa_stream_get_context (stream)));
                return;
            }

            if (bytes == 0)
                return; // nothing left; a zero length must not be dropped

            const auto frames = std::min (bytes / bytesPerFrame, (size_t) LoopbackCapture::State::ringFrames);
            source.state->writeFrames (static_cast<const float*> (data), (int) frames);
            pa_stream_drop (stream);
        }
    }

    static void deadlinePassed (pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userData)
    {
        auto& source = of (userData);
        if (source.phase != Phase::settingUp)
            return;

        source.phase = Phase::failed;
        source.setupError = tooSlowText;
        pa_threaded_mainloop_signal (source.mainloop, 0);
    }
};

//==============================================================================
PulseLoopbackSource::~PulseLoopbackSource()
{
    tearDown();
}

bool PulseLoopbackSource::start (LoopbackCapture::State& stateToFill, double rateToUse)
{
    tearDown();

    state = &stateToFill;
    rate = rateToUse;
    phase = Phase::settingUp;
    setupError.clear();
    monitorName.clear();

    const auto fail = [&] (const juce::String& text)
    {
        tearDown();
        stateToFill.setError (text);
        return false;
    };

    mainloop = pa_threaded_mainloop_new();
    if (mainloop == nullptr)
        return fail (withErrorCode (notStartedText, PA_ERR_INTERNAL));

    pa_threaded_mainloop_set_name (mainloop, "Kestrava loopback");
    context = pa_context_new (pa_threaded_mainloop_get_api (mainloop), "Kestrava");
    if (context == nullptr)
        return fail (withErrorCode (notStartedText, PA_ERR_INTERNAL));

    pa_context_set_state_callback (context, Callbacks::contextState, this);

    if (pa_threaded_mainloop_start (mainloop) < 0)
        return fail (withErrorCode (notStartedText, PA_ERR_INTERNAL));

    pa_threaded_mainloop_lock (mainloop);

    // A server that accepts the connection and then never answers must not hold the message
    // thread: the whole set-up shares one deadline.
    deadline = pa_context_rttime_new (context, pa_rtclock_now() + (pa_usec_t) startTimeoutMs * PA_USEC_PER_MSEC,
                                      Callbacks::deadlinePassed, this);
    if (deadline == nullptr)
        failSetup (notStartedText, PA_ERR_INTERNAL);

    // Never spawn a sound server: without one the user gets the message, not a daemon.
    if (phase == Phase::settingUp && pa_context_connect (context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
        && phase == Phase::settingUp)
        failSetup (noDefaultOutputText, pa_context_errno (context));

    while (phase == Phase::settingUp)
        pa_threaded_mainloop_wait (mainloop);

    const auto started = phase == Phase::capturing;
    // A stream that broke between ready and here has already said why in the state.
    const auto error = phase == Phase::broken ? stateToFill.getError() : setupError;
    pa_threaded_mainloop_unlock (mainloop);

    if (started)
        return true;

    return fail (error.isNotEmpty() ? error : juce::String ("Captura de loopback nu este disponibila."));
}

void PulseLoopbackSource::stop (LoopbackCapture::State& stateToStop)
{
    tearDown();
    stateToStop.running.store (false, std::memory_order_release);
}

void PulseLoopbackSource::openStream()
{
    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.channels = 2;
    spec.rate = (uint32_t) std::lround (rate);
    if (pa_sample_spec_valid (&spec) == 0)
    {
        failSetup (refusedText, PA_ERR_INVALID);
        return;
    }

    pa_channel_map map;
    pa_channel_map_init_stereo (&map);

    stream = pa_stream_new (context, "Captura de loopback", &spec, &map);
    if (stream == nullptr)
    {
        failSetup (refusedText, pa_context_errno (context));
        return;
    }

    pa_stream_set_state_callback (stream, Callbacks::streamState, this);
    pa_stream_set_read_callback (stream, Callbacks::streamRead, this);

    // About 10 ms fragments; the server resamples from the sink's rate to ours.
    pa_buffer_attr attributes;
    attributes.maxlength = (uint32_t) -1;
    attributes.tlength = (uint32_t) -1;
    attributes.prebuf = (uint32_t) -1;
    attributes.minreq = (uint32_t) -1;
    attributes.fragsize = (uint32_t) pa_usec_to_bytes (10 * PA_USEC_PER_MSEC, &spec);

    // When the monitor goes away the capture ends (and the engine starts it again on the new
    // default sink) instead of being moved to whatever source is left, such as a microphone.
    const auto flags = (pa_stream_flags_t) (PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record (stream, monitorName.c_str(), &attributes, flags) < 0)
        failSetup (refusedText, pa_context_errno (context));
}

void PulseLoopbackSource::failSetup (const char* text, int code)
{
    phase = Phase::failed;
    setupError = withErrorCode (text, code);
    pa_threaded_mainloop_signal (mainloop, 0);
}

void PulseLoopbackSource::captureBroke (int code)
{
    phase = Phase::broken;
    // release: pairs with the engine's acquire when it sees the capture end
    state->running.store (false, std::memory_order_release);
    state->setError (withErrorCode (brokenText, code));
    pa_threaded_mainloop_signal (mainloop, 0);
}

void PulseLoopbackSource::tearDown()
{
    if (mainloop == nullptr)
        return;

    // None of this waits for the server: disconnecting closes the socket, and the main loop's
    // thread never blocks in our callbacks, so stopping it returns at once.
    pa_threaded_mainloop_lock (mainloop);

    if (stream != nullptr)
    {
        pa_stream_set_state_callback (stream, nullptr, nullptr);
        pa_stream_set_read_callback (stream, nullptr, nullptr);
        pa_stream_disconnect (stream);
        pa_stream_unref (stream);
        stream = nullptr;
    }

    if (deadline != nullptr)
    {
        pa_threaded_mainloop_get_api (mainloop)->time_free (deadline);
        deadline = nullptr;
    }

    if (context != nullptr)
    {
        pa_context_set_state_callback (context, nullptr, nullptr);
        pa_context_disconnect (context);
        pa_context_unref (context);
        context = nullptr;
    }

    pa_threaded_mainloop_unlock (mainloop);
    pa_threaded_mainloop_stop (mainloop);
    pa_threaded_mainloop_free (mainloop);
    mainloop = nullptr;

    if (state != nullptr)
        state->running.store (false, std::memory_order_release);
    state = nullptr;
}

} // namespace kestrava

#endif
