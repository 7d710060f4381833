// Measures the main window's message-thread costs with many strips: one 33 ms timer tick
// (every strip's refresh with moving meters, and the status line) and one full repaint of a
// 1280 x 800 window. Prints one line per case; never fails on time. --smoke runs briefly.

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "fixtures/FakeLinkSession.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "recording/Recorder.h"
#include "session/Session.h"
#include "ui/MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace
{
using namespace kestrava;
using Clock = std::chrono::steady_clock;

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

/** No MIDI devices: the machine's own would only add noise. */
struct NoMidiDevices final : public MidiDeviceBackend
{
    juce::Array<juce::MidiDeviceInfo> getInputs() override { return {}; }
    juce::Array<juce::MidiDeviceInfo> getOutputs() override { return {}; }
    std::unique_ptr<MidiInputPort> openInput (const juce::String&, juce::MidiInputCallback&) override { return {}; }
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String&) override { return {}; }
};

/** The core objects and a main component with stripCount channel strips (and the master). */
struct Window
{
    explicit Window (int stripCount)
    {
        main = std::make_unique<MainComponent> (engine, mixer, pluginManager, pluginHost, midiLearn, recorder, session,
                                                juce::String(), juce::File());
        main->stopTimer();
        session.clear(); // instead of the start-up's default session
        {
            const Mixer::ScopedBatch batch (mixer);
            for (int i = 0; i < stripCount; ++i)
                mixer.addChannel (ChannelKind::input);
        }
        main->handleAsyncUpdate(); // the strips of the batch above, at once
    }

    ~Window()
    {
        main.reset();
        settings.deleteRecursively();
    }

    /** Moves every meter as the audio thread would between two ticks. */
    void moveMeters (std::mt19937& random)
    {
        std::uniform_real_distribution<float> level (0.0f, 1.0f);
        for (auto& channel : mixer.channels)
            for (auto& meter : channel.rt->meter)
                meter.store (level (random), std::memory_order_relaxed);
    }

    /** Every strip painted the levels set last. */
    bool stripsFollowed() const
    {
        for (auto& strip : main->strips)
            if (strip->fader.lastPainted.left != mixer.findChannel (strip->getChannelId())->rt->meter[0].load())
                return false;
        return true;
    }

    const juce::File settings { juce::File::createTempFile ("kestrava-ui-bench") };
    AudioEngine engine { nullptr, std::make_shared<NoMidiDevices>(), std::make_unique<test::FakeLinkSession>() };
    Mixer mixer { [this] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); } };
    PluginManager pluginManager { settings };
    PluginHost pluginHost { engine, mixer, pluginManager };
    MidiLearn midiLearn { engine, mixer };
    Recorder recorder { engine, mixer, settings.getChildFile ("Recordings") };
    Session session { engine, mixer, pluginHost, midiLearn, recorder,
                      [] (const juce::PluginDescription&) { return CatalogueMatch {}; } };
    std::unique_ptr<MainComponent> main;
};

void run (int stripCount, int ticks, int repaints)
{
    Window window (stripCount);
    if ((int) window.main->strips.size() != stripCount)
    {
        std::printf ("ui %d strips: only %d strips were built\n", stripCount, (int) window.main->strips.size());
        return;
    }

    std::mt19937 random (7);
    double tickMs = 0.0;
    bool followed = true;
    for (int i = 0; i < ticks; ++i)
    {
        window.moveMeters (random);
        const auto start = Clock::now();
        window.main->timerCallback();
        tickMs += millisecondsSince (start);
        followed = followed && window.stripsFollowed();
    }

    // The first paint loads the fonts; it is not what a running window pays.
    window.main->createComponentSnapshot (window.main->getLocalBounds(), true, 1.0f);
    double repaintMs = 0.0;
    for (int i = 0; i < repaints; ++i)
    {
        window.moveMeters (random);
        const auto start = Clock::now();
        const auto image = window.main->createComponentSnapshot (window.main->getLocalBounds(), true, 1.0f);
        repaintMs += millisecondsSince (start);
        if (image.getWidth() != 1280 || image.getHeight() != 800)
            followed = false;
    }

    std::printf ("ui %d strips: tick %.2f ms, repaint %.2f ms%s\n", stripCount, tickMs / ticks, repaintMs / repaints,
                 followed ? "" : "   (the strips did not follow the meters)");
}
} // namespace

int main (int argc, char** argv)
{
    const bool smoke = argc > 1 && std::strcmp (argv[1], "--smoke") == 0;

    // The start-up session and its marker live in the settings folder: a home of its own, so
    // that the user's last session is neither opened nor marked.
    const auto home = juce::File::createTempFile ("kestrava-ui-bench-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    const juce::ScopedJuceInitialiser_GUI juce;
    for (const int strips : { 16, 64, 128 })
        run (strips, smoke ? 5 : 200, smoke ? 2 : 40);
    home.deleteRecursively();
    return 0;
}
