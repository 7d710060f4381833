#pragma once

#include "engine/LoopbackCapture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;
struct pa_proplist;

namespace kestrava
{

class LoopbackStreamMixer;

/** System sound on Linux, through libpulse (PulseAudio, or PipeWire's pulse server), as float
    stereo at the engine's rate, on libpulse's threaded main loop. It never starts a sound
    server.

    By default it records every player of the default sink but this process's own, each with
    a record stream of its own, and follows them as they come and go; the sink's monitor,
    which includes this process's output, is used only where the server refuses that.

    Message thread, like every LoopbackSource; the capture runs on the main loop's thread.
*/
class PulseLoopbackSource final : public LoopbackSource
{
public:
    /** What is recorded. */
    enum class Scope
    {
        /** Every player of the default sink but this process (its monitor where the server
            cannot record players one by one). */
        everyPlayerButOurs,
        /** The default sink's monitor: all it plays, this process's output included. */
        wholeMonitor
    };

    /** The longest start waits for the server: connecting, finding the default sink and
        opening the stream together. */
    static constexpr int startTimeoutMs = 3000;

    explicit PulseLoopbackSource (Scope scope = Scope::everyPlayerButOurs);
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

    /** One player of the default sink and the record stream that captures it alone. */
    struct Player
    {
        std::uint32_t sinkInput;
        int mixId;
        pa_stream* stream;
        /** The server asked, once the stream had sound, where the stream really records. */
        bool sourceChecked = false;
    };

    /** libpulse's callbacks, on the main loop's thread with its lock held. */
    struct Callbacks;

    void openMonitor();
    void becomeReadyWhenSetUp();
    void considerPlayer (std::uint32_t sinkInput, std::uint32_t sink, std::uint32_t client);
    void clientKnown (std::uint32_t client, bool ours);
    void openPlayer (std::uint32_t sinkInput);
    void closePlayer (std::uint32_t sinkInput, bool playOutWhatItHolds);
    void checkPlayerSource (std::uint32_t streamIndex, std::uint32_t source);
    void recordWholeMonitor();
    void retire (pa_stream* stream);
    void releaseRetiredStreams();
    Player* findPlayer (std::uint32_t sinkInput);
    Player* findPlayer (const pa_stream* stream);
    static bool belongsToThisProcess (const pa_proplist* properties);
    void failSetup (const char* text, int code);
    void captureBroke (int code);
    void tearDown();

    const Scope scope;

    // Everything below is guarded by the main loop's lock once its thread runs.
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* monitor = nullptr;
    pa_time_event* deadline = nullptr;
    LoopbackCapture::State* state = nullptr;
    double rate = 0.0;
    Phase phase = Phase::settingUp;
    juce::String setupError;

    std::string sinkName, monitorName;
    std::uint32_t sinkIndex = 0, monitorIndex = 0;
    bool onPipeWire = false;
    bool monitorReady = false;
    bool playersListed = false;
    /** Players are recorded one by one (false: the monitor's own sound is the capture). */
    bool perPlayer = false;

    std::unique_ptr<LoopbackStreamMixer> mixer;
    std::vector<Player> players;
    std::vector<pa_stream*> retired;
    std::vector<std::uint32_t> ownClients, otherClients;
    /** (client, sink input): players whose client is not known yet. */
    std::vector<std::pair<std::uint32_t, std::uint32_t>> waitingForClient;
    /** The clients asked about, in the order of the questions, which is that of the answers. */
    std::vector<std::uint32_t> clientsAsked;

    JUCE_DECLARE_NON_COPYABLE (PulseLoopbackSource)
};

} // namespace kestrava
