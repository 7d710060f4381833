// Soak: a 64-channel session with two zam plug-ins per channel, restored from its document on
// a private JACK server (dummy driver, real-time scheduling where allowed) at 64-sample blocks,
// then played for 60 s. Prints the
// device's overruns (xruns) and the audio callback's mean load. Goal: no xrun.
// --smoke plays for 3 s. It starts a JACK server: run it by hand under the machine's lock.

#include "session/SessionRig.h"
#include "fixtures/JackServer.h"
#include "TestPlugins.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

int main (int argc, char** argv)
{
    using namespace kestrava;
    const bool smoke = argc > 1 && std::strcmp (argv[1], "--smoke") == 0;
    const int seconds = smoke ? 3 : 60;
    constexpr int numChannels = 64, blockSize = 64;

    const juce::ScopedJuceInitialiser_GUI juce;
    test::JackServer server;
    if (! server.start (48000, blockSize, 2, 2, true))
    {
        std::printf ("soak: jackd did not start\n");
        return 1;
    }

    test::SessionRig rig (true);
    if (rig.deviceError.isNotEmpty() || ! test::pumpUntil ([&] { return rig.engine.isDeviceRunning(); }))
    {
        std::printf ("soak: no audio device: %s\n", rig.deviceError.toRawUTF8());
        return 1;
    }

    juce::PluginDescription comp, eq;
    if (! rig.addToCatalogue (test::zamBundle ("ZamComp"), comp) || ! rig.addToCatalogue (test::zamBundle ("ZamEQ2"), eq))
    {
        std::printf ("soak: zam-plugins are missing\n");
        return 1;
    }

    // The document, as a save writes it.
    juce::Array<juce::var> channels;
    for (int i = 1; i <= numChannels; ++i)
    {
        juce::Array<juce::var> inserts;
        for (const auto* d : { &comp, &eq })
        {
            juce::var insert (new juce::DynamicObject());
            setVarProperty (insert, "name", d->name);
            setVarProperty (insert, "description", d->createXml()->toString());
            setVarProperty (insert, "state", "0.");
            inserts.add (insert);
        }
        juce::var input (new juce::DynamicObject());
        setVarProperty (input, "type", "hardware");
        setVarProperty (input, "first", (i - 1) % 2);
        juce::var channel (new juce::DynamicObject());
        setVarProperty (channel, "id", i + 1);
        setVarProperty (channel, "kind", "input");
        setVarProperty (channel, "name", "Canal " + juce::String (i));
        setVarProperty (channel, "gainDb", -18.0);
        setVarProperty (channel, "input", input);
        juce::var output (new juce::DynamicObject());
        setVarProperty (output, "type", "channel");
        setVarProperty (output, "channel", 1);
        setVarProperty (channel, "output", output);
        setVarProperty (channel, "inserts", inserts);
        channels.add (channel);
    }
    juce::var master (new juce::DynamicObject());
    setVarProperty (master, "id", 1);
    setVarProperty (master, "kind", "master");
    channels.add (master);
    juce::var document (new juce::DynamicObject());
    setVarProperty (document, "app", "Kestrava");
    setVarProperty (document, "type", "session");
    setVarProperty (document, "channels", channels);
    const auto file = rig.home.getFolder().getChildFile ("sets/Soak.kestrava");
    if (! writeJsonFile (file, document))
        return 1;

    // The same server and engine with nothing to play first: what the machine itself costs.
    const auto playFor = [&rig] (int playMilliseconds, double* loadMean)
    {
        const auto xrunsBefore = rig.engine.getDeviceInfo().xrunCount;
        double sum = 0.0;
        int samples = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (playMilliseconds);
        while (std::chrono::steady_clock::now() < end)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
            sum += rig.engine.loadMeter.getPublishedLoad();
            ++samples;
        }
        if (loadMean != nullptr)
            *loadMean = sum / std::max (1, samples);
        return rig.engine.getDeviceInfo().xrunCount - xrunsBefore;
    };
    const auto baselineSeconds = std::max (1, seconds / 6);
    const auto baselineXruns = playFor (baselineSeconds * 1000, nullptr);

    const auto result = rig.load (file, 600000);
    size_t inserts = 0;
    for (const auto& channel : rig.mixer.channels)
        inserts += channel.inserts.size();
    if (! result.ok || ! result.messages.isEmpty() || inserts != (size_t) (2 * numChannels))
    {
        std::printf ("soak: the session did not restore whole (%d plug-ins): %s\n", (int) inserts,
                     result.messages.joinIntoString (" | ").toRawUTF8());
        return 1;
    }

    const auto device = rig.engine.getDeviceInfo();
    if (device.bufferSize != blockSize)
    {
        std::printf ("soak: the device runs %d-sample blocks\n", device.bufferSize);
        return 1;
    }

    // Let the plan of the last insertion settle, then count from here.
    const auto callbacks = rig.engine.getCallbackCount();
    test::pumpUntil ([&] { return rig.engine.getCallbackCount() > callbacks + 100; });
    // In tenths of the run, to tell a start that settles from a steady cost.
    double load = 0.0;
    int xruns = 0;
    juce::StringArray perTenth;
    for (int tenth = 0; tenth < 10; ++tenth)
    {
        double tenthLoad = 0.0;
        const auto count = playFor (seconds * 100, &tenthLoad);
        xruns += count;
        load += tenthLoad / 10.0;
        perTenth.add (juce::String (count));
    }

    std::printf ("soak %d channels at %d samples: %d xruns, load %d %%\n", numChannels, blockSize, xruns,
                 (int) std::lround (100.0 * load));
    std::printf ("soak: %d s played, %d plug-ins, xruns in each tenth %s, callback peak load %d %%; before the "
                 "restore, with nothing to play, %d xruns in %d s\n",
                 seconds, (int) inserts, perTenth.joinIntoString (" ").toRawUTF8(),
                 (int) std::lround (100.0 * rig.engine.loadMeter.getPublishedPeak()), baselineXruns, baselineSeconds);
    return 0;
}
