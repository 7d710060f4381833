// Routing view benchmark: with N channels, each with a send and a sidechain plug-in fed by the
// channel before it, the milliseconds of one refresh (model and canvas rebuilt from the mixer)
// and of one repaint of the whole view, at 64 and 256 channels. The goal at 64 channels is a
// refresh under 10 ms and a repaint under 16 ms (one frame). --smoke runs 8 channels briefly.

#include "engine/AudioEngine.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "ui/RoutingCanvas.h"
#include "ui/RoutingView.h"
#include "TestPlugins.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;
    using namespace kestrava;

    // Takes the middle of the sorted times, so a few slow rounds do not shift the figure. With 30
    // rounds that is index 15, the upper of the two middle values; rounds must be at least 1.
    template <typename Fn>
    double medianMilliseconds (int rounds, Fn&& run)
    {
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r)
        {
            const auto start = Clock::now();
            run();
            times.push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());
        }
        std::sort (times.begin(), times.end());
        return times[times.size() / 2];
    }

    // Tests the condition before the deadline, so one that already holds returns at once without
    // running the message loop.
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return true;
    }

    bool benchChannels (int numChannels, int rounds, const juce::File& settings)
    {
        AudioEngine engine;
        // Render plans handed out by the mixer are simply destroyed here, so no audio is rendered
        // from them.
        Mixer mixer ([] (std::unique_ptr<RenderPlan>) {});
        PluginManager manager (settings);
        PluginHost host (engine, mixer, manager);

        juce::PluginDescription description;
        if (! test::describePlugin (manager.formatManager, test::testPluginBundle ("KestravaTestSidechain"), description))
        {
            std::printf ("routing: the sidechain test plug-in is missing\n");
            return false;
        }

        const auto fx = mixer.addChannel (ChannelKind::bus, "FX");
        // Feeds the sidechain of the first channel, which has no channel before it.
        const auto key = mixer.addChannel (ChannelKind::input, "Key");
        std::vector<ChannelId> channels;
        int inserted = 0;
        for (int i = 0; i < numChannels; ++i)
        {
            const auto id = mixer.addChannel (ChannelKind::input);
            mixer.setInput (id, { InputType::hardware, i % 8, false });
            mixer.addSend (id, fx);
            const auto feed = channels.empty() ? key : channels.back();
            // The result comes through a callback, so success is counted there and awaited below.
            // feed is captured by value because it ends with this turn of the loop, while host and
            // inserted outlive it.
            host.insertPlugin (id, description, -1, [&host, &inserted, feed] (SlotId slot, const juce::String&)
                               {
                                   // A plug-in counts only once its sidechain has been accepted as
                                   // well, since the wire count below depends on both.
                                   if (slot.isValid() && host.setSidechain (slot, feed))
                                       ++inserted;
                               });
            channels.push_back (id);
        }
        if (! pumpUntil ([&] { return inserted == numChannels; }, 120000))
        {
            std::printf ("routing %d channels: only %d plug-ins with a sidechain\n", numChannels, inserted);
            return false;
        }

        RoutingView view (engine, mixer, host);
        view.setSize (1280, 700);
        view.refresh();

        // Every channel must show up with its input, output, send and sidechain before timing; without a
        // device the inputs and the master's output pair have no boxes, so their wires are not drawn.
        const auto& canvas = view.getCanvas();
        // Four wires per channel, plus the outputs of FX, Key and the master. For 8 channels that
        // is 35 wires, of which 26 are drawn once the 8 inputs and the master's output are taken
        // off, and 19 destinations.
        const auto expectedWires = (size_t) (4 * numChannels + 3);
        const auto drawable = std::count_if (canvas.wires.begin(), canvas.wires.end(),
                                             [] (const RoutingView::Canvas::Wire& w) { return ! w.path.isEmpty(); });
        if (canvas.wires.size() != expectedWires || canvas.destinations.size() != (size_t) (2 * numChannels + 3)
            || drawable != (long) (3 * numChannels + 2))
        {
            std::printf ("routing %d channels: %zu wires (%ld drawn), %zu destinations: not what the mixer holds\n",
                         numChannels, canvas.wires.size(), (long) drawable, canvas.destinations.size());
            return false;
        }

        const auto refresh = medianMilliseconds (rounds, [&] { view.refresh(); });

        // Created once, outside the timing, at the size of the view, so the figure covers painting
        // and not the allocation of the image.
        juce::Image image (juce::Image::ARGB, view.getWidth(), view.getHeight(), true);
        const auto repaint = medianMilliseconds (rounds, [&]
        {
            juce::Graphics g (image);
            view.paintEntireComponent (g, true);
        });

        std::printf ("routing %d channels: refresh %.1f ms, repaint %.1f ms\n", numChannels, refresh, repaint);
        return true;
    }
}

int main (int argc, char** argv)
{
    const auto smoke = argc > 1 && std::strcmp (argv[1], "--smoke") == 0;
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const auto settings = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getNonexistentChildFile ("kestrava-routing-bench", "");
    settings.createDirectory();

    bool ok = true;
    if (smoke)
    {
        ok = benchChannels (8, 3, settings);
    }
    else
    {
        for (const auto n : { 64, 256 })
            ok = benchChannels (n, 30, settings) && ok;
    }

    // Both sizes share this folder, so it is removed only after the last one.
    settings.deleteRecursively();
    return ok ? 0 : 1;
}
