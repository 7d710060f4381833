#pragma once

#include "ui/MainComponent.h"

#include "app/MainWindow.h"
#include "fixtures/JackServer.h"
#include "UiTestSupport.h"

#include <jack/jack.h>

#include <cmath>

namespace kestrava::test
{

/** The main window as the application builds it, on the test's display; shown once it is
    where input reaches it and has taken the keyboard focus by itself. */
struct MainOnScreen
{
    explicit MainOnScreen (std::vector<std::string> midiInputs = {}) : core (std::move (midiInputs)) {}
    MainOnScreen (std::vector<std::string> midiInputs, const juce::StringArray& pluginFolders)
        : core (std::move (midiInputs), pluginFolders) {}
    MainOnScreen (std::vector<std::string> midiInputs, std::unique_ptr<LoopbackSource> capture)
        : core (std::move (midiInputs), std::move (capture)) {}

    bool show()
    {
        window = std::make_unique<MainWindow> ("Kestrava", std::make_unique<MainComponent> (
            core.engine, core.mixer, core.pluginManager, core.pluginHost, core.midiLearn, core.recorder, core.session, juce::String(), juce::File()));
        main = static_cast<MainComponent*> (window->getContentComponent());
        const auto intended = window->getBounds();
        // After the window: it needs JUCE's X connection, which the first window opens.
        watch = std::make_unique<XEventQueueWatch>();

        // The start-up gave the default session; the tests start from the master alone.
        core.session.clear();
        main->handleAsyncUpdate();
        return waitUntilOnScreenAt (*window, intended) && pumpUntil ([&] { return main->hasKeyboardFocus (true); });
    }

    /** Starts a private JACK server and opens it as the engine's device. */
    bool openJack()
    {
        return jack.start (48000, 256) && core.engine.initialiseAudioDevice().isEmpty()
            && pumpUntil ([&] { return core.engine.isDeviceRunning(); });
    }

    ChannelId addChannelAndWait (ChannelKind kind, const char* name)
    {
        const auto id = core.mixer.addChannel (kind, name);
        pumpUntil ([&] { return stripFor (id) != nullptr; });
        return id;
    }

    ChannelStrip* stripFor (ChannelId id) const
    {
        for (auto& s : main->strips)
            if (s->getChannelId() == id)
                return s.get();
        return id == core.mixer.masterId ? main->masterStrip.get() : nullptr;
    }

    JackServer jack; // outlives the engine that uses it
    UiCore core;
    std::unique_ptr<XEventQueueWatch> watch;
    XTestInput input;
    std::unique_ptr<MainWindow> window;
    MainComponent* main = nullptr;
};

/** A JACK client playing a sine into one port. */
class SineSource final
{
public:
    SineSource (const char* destination, float amplitude) : level (amplitude)
    {
        jack_status_t status {};
        client = jack_client_open ("kestrava-ui-sine", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        port = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        increment = 2.0 * M_PI * 440.0 / (double) jack_get_sample_rate (client);
        jack_set_process_callback (client, process, this);
        connected = jack_activate (client) == 0 && jack_connect (client, jack_port_name (port), destination) == 0;
    }

    ~SineSource()
    {
        if (client != nullptr)
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    bool connected = false;

private:
    static int process (jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<SineSource*> (arg);
        auto* out = static_cast<float*> (jack_port_get_buffer (self.port, frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            out[i] = self.level * (float) std::sin (self.phase);
            self.phase = std::fmod (self.phase + self.increment, 2.0 * M_PI);
        }
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    float level;
    double phase = 0.0, increment = 0.0;
};

} // namespace kestrava::test
