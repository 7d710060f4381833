#include "engine/PulseLoopbackSource.h"

#if JUCE_LINUX

#include "engine/LoopbackStreamMixer.h"

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

    bool contains (const std::vector<std::uint32_t>& list, std::uint32_t value)
    {
        return std::find (list.begin(), list.end(), value) != list.end();
    }

    /** Everything the stream holds now, fragment by fragment: frames (null for a hole), or
        false with the server's code when the stream broke. */
    template <typename Use>
    bool drain (pa_stream* stream, Use&& use, int& code)
    {
        for (;;)
        {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek (stream, &data, &bytes) < 0)
            {
                code = pa_context_errno (pa_stream_get_context (stream));
                return false;
            }

            if (bytes == 0)
                return true; // nothing left; a zero length must not be dropped

            const auto frames = std::min (bytes / bytesPerFrame, (size_t) LoopbackCapture::State::ringFrames);
            use (static_cast<const float*> (data), (int) frames);
            pa_stream_drop (stream);
        }
    }

    pa_sample_spec floatStereoAt (double rate)
    {
        pa_sample_spec spec {};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.channels = 2;
        spec.rate = (uint32_t) std::lround (rate);
        return spec;
    }

    /** A record stream of ours; the server converts to its format from whatever it records. */
    pa_stream* newStream (pa_context* context, const pa_sample_spec& spec)
    {
        pa_channel_map map;
        pa_channel_map_init_stereo (&map);
        return pa_stream_new (context, "Captura de loopback", &spec, &map);
    }

    pa_buffer_attr tenMillisecondFragments (const pa_sample_spec& spec)
    {
        pa_buffer_attr attributes;
        attributes.maxlength = (uint32_t) -1;
        attributes.tlength = (uint32_t) -1;
        attributes.prebuf = (uint32_t) -1;
        attributes.minreq = (uint32_t) -1;
        attributes.fragsize = (uint32_t) pa_usec_to_bytes (10 * PA_USEC_PER_MSEC, &spec);
        return attributes;
    }
}

//==============================================================================
struct PulseLoopbackSource::Callbacks
{
    static PulseLoopbackSource& of (void* userData) { return *static_cast<PulseLoopbackSource*> (userData); }

    static bool isLive (const PulseLoopbackSource& source)
    {
        return source.phase == Phase::settingUp || source.phase == Phase::capturing;
    }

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

        source.sinkName = info->default_sink_name;
        source.onPipeWire = info->server_name != nullptr && std::strstr (info->server_name, "PipeWire") != nullptr;
        // PipeWire's pulse server sends a player's stream less evenly than the sink's own
        // monitor: now and then 40 ms late, then all at once.
        source.mixer = std::make_unique<LoopbackStreamMixer> (source.rate, source.onPipeWire ? 0.06 : 0.03);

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
        {
            source.monitorName = info->monitor_source_name;
            source.monitorIndex = info->monitor_source;
            source.sinkIndex = info->index;
        }

        if (eol == 0)
            return;

        if (source.monitorName.empty())
        {
            source.failSetup (noDefaultOutputText, PA_ERR_NOENTITY);
            return;
        }

        source.openMonitor();
        if (source.phase != Phase::settingUp)
            return;

        // The default sink changing and, for the players, every player and record stream.
        pa_context_set_subscribe_callback (context, event, userData);
        auto mask = PA_SUBSCRIPTION_MASK_SERVER;
        if (source.perPlayer)
            mask = (pa_subscription_mask_t) (mask | PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        if (auto* operation = pa_context_subscribe (context, mask, subscribed, userData))
            pa_operation_unref (operation);
        else
            subscribed (context, 0, userData);
    }

    static void subscribed (pa_context* context, int success, void* userData)
    {
        auto& source = of (userData);
        if (source.phase != Phase::settingUp)
            return;

        if (success == 0 || ! source.perPlayer)
        {
            // Without the server's events there is no following the players: the monitor.
            source.recordWholeMonitor();
            source.playersListed = true;
            source.becomeReadyWhenSetUp();
            return;
        }

        if (auto* operation = pa_context_get_sink_input_info_list (context, playerListed, userData))
            pa_operation_unref (operation);
        else
            subscribed (context, 0, userData);
    }

    static void playerListed (pa_context*, const pa_sink_input_info* info, int eol, void* userData)
    {
        auto& source = of (userData);
        if (! isLive (source))
            return;

        if (info != nullptr)
            source.considerPlayer (info->index, info->sink, info->client);

        if (eol != 0 && ! source.playersListed)
        {
            source.playersListed = true;
            source.becomeReadyWhenSetUp();
        }
    }

    static void playerChanged (pa_context*, const pa_sink_input_info* info, int, void* userData)
    {
        auto& source = of (userData);
        if (isLive (source) && info != nullptr)
            source.considerPlayer (info->index, info->sink, info->client);
    }

    static void clientInfo (pa_context*, const pa_client_info* info, int eol, void* userData)
    {
        auto& source = of (userData);
        if (! isLive (source) || source.clientsAsked.empty())
            return;

        // Answers come in the order of the questions; a client gone meanwhile answers with
        // an error only, and its players are gone too.
        const auto client = source.clientsAsked.front();
        if (info != nullptr)
        {
            source.clientKnown (client, belongsToThisProcess (info->proplist));
            return;
        }

        if (eol != 0)
        {
            source.clientsAsked.erase (source.clientsAsked.begin());
            auto& waiting = source.waitingForClient;
            waiting.erase (std::remove_if (waiting.begin(), waiting.end(), [client] (const auto& w) { return w.first == client; }),
                           waiting.end());
        }
    }

    static void sourceOutputInfo (pa_context*, const pa_source_output_info* info, int, void* userData)
    {
        auto& source = of (userData);
        if (isLive (source) && info != nullptr)
            source.checkPlayerSource (info->index, info->source);
    }

    static void playerAfterWrongSource (pa_context*, const pa_sink_input_info* info, int, void* userData)
    {
        auto& source = of (userData);
        // Still there on our sink: the server records something else than the player it was
        // asked for, so it cannot record players one by one.
        if (isLive (source) && source.perPlayer && info != nullptr && info->sink == source.sinkIndex)
            source.recordWholeMonitor();
    }

    static void defaultSinkNow (pa_context*, const pa_server_info* info, void* userData)
    {
        auto& source = of (userData);
        // The capture ends, and the engine starts it again on the new default sink.
        if (source.phase == Phase::capturing && info != nullptr && info->default_sink_name != nullptr
            && source.sinkName != info->default_sink_name)
            source.captureBroke (PA_ERR_NOENTITY);
    }

    static void event (pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userData)
    {
        auto& source = of (userData);
        if (! isLive (source))
            return;

        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        pa_operation* operation = nullptr;

        if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
        {
            operation = pa_context_get_server_info (context, defaultSinkNow, userData);
        }
        else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && source.perPlayer)
        {
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                source.closePlayer (index, true);
            else
                operation = pa_context_get_sink_input_info (context, index, playerChanged, userData);
        }
        else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT && source.perPlayer
                 && kind == PA_SUBSCRIPTION_EVENT_CHANGE)
        {
            // A stream that the server links elsewhere is checked again.
            for (const auto& player : source.players)
                if (player.sourceChecked && pa_stream_get_index (player.stream) == index)
                    operation = pa_context_get_source_output_info (context, index, sourceOutputInfo, userData);
        }

        if (operation != nullptr)
            pa_operation_unref (operation);
    }

    static void monitorState (pa_stream* stream, void* userData)
    {
        auto& source = of (userData);
        switch (pa_stream_get_state (stream))
        {
            case PA_STREAM_READY:
                if (source.phase != Phase::settingUp)
                    break;
                source.monitorReady = true;
                source.becomeReadyWhenSetUp();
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

    /** The sink's clock: what it played is the capture, or, player by player, the number of
        frames to mix. No allocation and no lock of ours. */
    static void monitorRead (pa_stream* stream, size_t, void* userData)
    {
        auto& source = of (userData);
        if (source.phase != Phase::capturing)
            return;

        source.releaseRetiredStreams();
        int code = 0;
        const auto fine = drain (stream, [&source] (const float* frames, int count)
        {
            if (source.perPlayer)
                source.mixer->mix (*source.state, count);
            else
                source.state->writeFrames (frames, count);
        }, code);

        if (! fine)
            source.captureBroke (code);
    }

    static void playerState (pa_stream* stream, void* userData)
    {
        auto& source = of (userData);
        auto* player = source.findPlayer (stream);
        if (player == nullptr || ! isLive (source))
            return;

        const auto state = pa_stream_get_state (stream);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
            return;

        // A player that went, or moved to another sink, takes its stream along; anything else
        // is the server refusing to record a player alone.
        const auto code = pa_context_errno (pa_stream_get_context (stream));
        if (code == PA_ERR_NOENTITY || code == PA_ERR_KILLED)
            source.closePlayer (player->sinkInput, true);
        else
            source.recordWholeMonitor();
    }

    static void playerRead (pa_stream* stream, size_t, void* userData)
    {
        auto& source = of (userData);
        auto* player = source.findPlayer (stream);
        if (player == nullptr || ! isLive (source))
            return;

        int code = 0;
        const auto mixId = player->mixId;
        auto& mixer = *source.mixer;
        const auto fine = drain (stream, [&mixer, mixId] (const float* frames, int count) { mixer.write (mixId, frames, count); },
                                 code);
        if (! fine)
        {
            source.closePlayer (player->sinkInput, true);
            return;
        }

        // Sound flows only once the server has linked the stream, so asking now tells what
        // it really records.
        if (! player->sourceChecked)
        {
            player->sourceChecked = true;
            if (auto* operation = pa_context_get_source_output_info (source.context, pa_stream_get_index (stream),
                                                                      sourceOutputInfo, userData))
                pa_operation_unref (operation);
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
PulseLoopbackSource::PulseLoopbackSource (Scope scopeToUse) : scope (scopeToUse)
{
}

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
    sinkName.clear();
    monitorName.clear();
    onPipeWire = false;
    monitorReady = false;
    playersListed = false;
    perPlayer = scope == Scope::everyPlayerButOurs;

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

void PulseLoopbackSource::openMonitor()
{
    const auto spec = floatStereoAt (rate);
    if (pa_sample_spec_valid (&spec) == 0)
    {
        failSetup (refusedText, PA_ERR_INVALID);
        return;
    }

    monitor = newStream (context, spec);
    if (monitor == nullptr)
    {
        failSetup (refusedText, pa_context_errno (context));
        return;
    }

    pa_stream_set_state_callback (monitor, Callbacks::monitorState, this);
    pa_stream_set_read_callback (monitor, Callbacks::monitorRead, this);

    // The server resamples from the sink's rate to ours. When the monitor goes away the
    // capture ends (and the engine starts it again on the new default sink) instead of being
    // moved to whatever source is left, such as a microphone.
    auto attributes = tenMillisecondFragments (spec);
    const auto flags = (pa_stream_flags_t) (PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record (monitor, monitorName.c_str(), &attributes, flags) < 0)
        failSetup (refusedText, pa_context_errno (context));
}

void PulseLoopbackSource::becomeReadyWhenSetUp()
{
    if (phase != Phase::settingUp || ! monitorReady || ! playersListed)
        return;

    raiseCurrentThreadPriority();
    phase = Phase::capturing;
    state->processLoopback.store (perPlayer, std::memory_order_relaxed);
    // release: the engine's reads of the capture's settings follow this flag
    state->running.store (true, std::memory_order_release);
    pa_threaded_mainloop_signal (mainloop, 0);
}

void PulseLoopbackSource::considerPlayer (std::uint32_t sinkInput, std::uint32_t sink, std::uint32_t client)
{
    if (! perPlayer)
        return;

    if (sink != sinkIndex)
    {
        closePlayer (sinkInput, true); // moved to another sink
        return;
    }

    if (findPlayer (sinkInput) != nullptr)
        return;

    // A stream the server made itself (a loopback module, say) has no client.
    if (client == PA_INVALID_INDEX || contains (otherClients, client))
    {
        openPlayer (sinkInput);
        return;
    }

    if (contains (ownClients, client))
        return;

    for (const auto& waiting : waitingForClient)
        if (waiting.second == sinkInput)
            return;

    waitingForClient.emplace_back (client, sinkInput);
    if (contains (clientsAsked, client))
        return;

    if (auto* operation = pa_context_get_client_info (context, client, Callbacks::clientInfo, this))
    {
        clientsAsked.push_back (client);
        pa_operation_unref (operation);
    }
    else
    {
        waitingForClient.pop_back();
    }
}

void PulseLoopbackSource::clientKnown (std::uint32_t client, bool ours)
{
    (ours ? ownClients : otherClients).push_back (client);

    std::vector<std::uint32_t> toOpen;
    for (const auto& waiting : waitingForClient)
        if (waiting.first == client)
            toOpen.push_back (waiting.second);
    waitingForClient.erase (std::remove_if (waitingForClient.begin(), waitingForClient.end(),
                                            [client] (const auto& w) { return w.first == client; }),
                            waitingForClient.end());

    if (! ours)
        for (const auto sinkInput : toOpen)
            openPlayer (sinkInput);
}

bool PulseLoopbackSource::belongsToThisProcess (const pa_proplist* properties)
{
    // A pulse client names its own process; a PipeWire client also has the one the server
    // read from its socket (for pulse clients that is the pulse server's own).
    const auto self = (long) getpid();
    for (const auto* key : { PA_PROP_APPLICATION_PROCESS_ID, "pipewire.sec.pid" })
    {
        const auto* value = pa_proplist_gets (properties, key);
        if (value != nullptr && std::strtol (value, nullptr, 10) == self)
            return true;
    }
    return false;
}

void PulseLoopbackSource::openPlayer (std::uint32_t sinkInput)
{
    if (! perPlayer || findPlayer (sinkInput) != nullptr)
        return;

    const auto spec = floatStereoAt (rate);
    auto* stream = newStream (context, spec);
    if (stream == nullptr)
    {
        recordWholeMonitor();
        return;
    }

    pa_stream_set_state_callback (stream, Callbacks::playerState, this);
    pa_stream_set_read_callback (stream, Callbacks::playerRead, this);
    players.push_back ({ sinkInput, mixer->add(), stream });

    // The player's own sound, from the monitor of the sink it plays to; it never moves to
    // another source.
    auto attributes = tenMillisecondFragments (spec);
    const auto flags = (pa_stream_flags_t) (PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_set_monitor_stream (stream, sinkInput) < 0
        || pa_stream_connect_record (stream, monitorName.c_str(), &attributes, flags) < 0)
        recordWholeMonitor();
}

void PulseLoopbackSource::closePlayer (std::uint32_t sinkInput, bool playOutWhatItHolds)
{
    auto* player = findPlayer (sinkInput);
    if (player == nullptr)
        return;

    if (playOutWhatItHolds)
        mixer->end (player->mixId);
    else
        mixer->discard (player->mixId);

    retire (player->stream);
    players.erase (players.begin() + (player - players.data()));
}

void PulseLoopbackSource::checkPlayerSource (std::uint32_t streamIndex, std::uint32_t source)
{
    for (auto& player : players)
    {
        if (pa_stream_get_index (player.stream) != streamIndex)
            continue;

        // PipeWire's pulse server may record whatever it can link the stream to, such as the
        // default source when the player is gone; a stream on the player itself is on no
        // source there. PulseAudio keeps a player's stream on the monitor of the player's sink.
        const auto onThePlayer = onPipeWire ? source == PA_INVALID_INDEX : source == monitorIndex;
        if (onThePlayer)
        {
            mixer->trust (player.mixId);
            return;
        }

        const auto sinkInput = player.sinkInput;
        closePlayer (sinkInput, false);
        if (auto* operation = pa_context_get_sink_input_info (context, sinkInput, Callbacks::playerAfterWrongSource, this))
            pa_operation_unref (operation);
        return;
    }
}

void PulseLoopbackSource::recordWholeMonitor()
{
    if (! perPlayer)
        return;

    perPlayer = false;
    for (const auto& player : players)
    {
        mixer->discard (player.mixId);
        retire (player.stream);
    }
    players.clear();
    waitingForClient.clear();
    if (state != nullptr && phase == Phase::capturing)
        state->processLoopback.store (false, std::memory_order_relaxed);
}

void PulseLoopbackSource::retire (pa_stream* stream)
{
    // Never released inside its own callback: the next tick of the sink's clock does it.
    pa_stream_set_state_callback (stream, nullptr, nullptr);
    pa_stream_set_read_callback (stream, nullptr, nullptr);
    retired.push_back (stream);
}

void PulseLoopbackSource::releaseRetiredStreams()
{
    for (auto* stream : retired)
    {
        pa_stream_disconnect (stream);
        pa_stream_unref (stream);
    }
    retired.clear();
}

PulseLoopbackSource::Player* PulseLoopbackSource::findPlayer (std::uint32_t sinkInput)
{
    for (auto& player : players)
        if (player.sinkInput == sinkInput)
            return &player;
    return nullptr;
}

PulseLoopbackSource::Player* PulseLoopbackSource::findPlayer (const pa_stream* stream)
{
    for (auto& player : players)
        if (player.stream == stream)
            return &player;
    return nullptr;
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

    for (const auto& player : players)
        retire (player.stream);
    players.clear();
    if (monitor != nullptr)
    {
        retire (monitor);
        monitor = nullptr;
    }
    releaseRetiredStreams();

    if (deadline != nullptr)
    {
        pa_threaded_mainloop_get_api (mainloop)->time_free (deadline);
        deadline = nullptr;
    }

    if (context != nullptr)
    {
        pa_context_set_state_callback (context, nullptr, nullptr);
        pa_context_set_subscribe_callback (context, nullptr, nullptr);
        pa_context_disconnect (context);
        pa_context_unref (context);
        context = nullptr;
    }

    pa_threaded_mainloop_unlock (mainloop);
    pa_threaded_mainloop_stop (mainloop);
    pa_threaded_mainloop_free (mainloop);
    mainloop = nullptr;

    mixer.reset();
    ownClients.clear();
    otherClients.clear();
    waitingForClient.clear();
    clientsAsked.clear();

    if (state != nullptr)
        state->running.store (false, std::memory_order_release);
    state = nullptr;
}

} // namespace kestrava

#endif
