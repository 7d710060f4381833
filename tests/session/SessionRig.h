#pragma once

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "recording/Recorder.h"
#include "session/DocumentFile.h"
#include "session/JsonFormat.h"
#include "session/Session.h"
#include "fixtures/FakeLinkSession.h"
#include "fixtures/FakeMidiDevices.h"
#include "fixtures/TestFolders.h"

#include <memory>
#include <optional>
#include <string>

namespace kestrava::test
{

/** The core a Session works on, as the application builds it, in a temporary HOME: fake MIDI
    devices ("Out A", "Out B"), a Link session of this process only, and a catalogue of its own
    that the session's plug-in lookup reads. Plans go to the engine, whose device stays closed
    unless a test opens one. */
struct SessionRig
{
    explicit SessionRig (bool openAudioDevice = false)
        : midiDevices (makeMidiDevices()),
          engine (nullptr, midiDevices, makeLink (link)),
          deviceError (openAudioDevice ? engine.initialiseAudioDevice() : juce::String()),
          mixer ([this] (std::unique_ptr<RenderPlan> plan) { engine.planMailbox.publish (std::move (plan)); }),
          manager (home.getSettingsFolder()),
          host (engine, mixer, manager),
          midiLearn (engine, mixer),
          recorder (engine, mixer, home.getFolder().getChildFile ("Recordings")),
          session (std::make_unique<Session> (engine, mixer, host, midiLearn, recorder, [this] (const juce::PluginDescription& stored)
          {
              ++lookups;
              return CatalogueMatch::find (catalogue.getTypes(), catalogue.getBlacklistedFiles(), stored);
          }))
    {
    }

    ~SessionRig()
    {
        session.reset();
    }

    /** Writes text as a document file in the temporary HOME. */
    juce::File writeDocument (const std::string& text, const juce::String& name = "Test.kestrava") const
    {
        const auto file = home.getFolder().getChildFile ("sets").getChildFile (name);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (text.data(), text.size());
        return file;
    }

    /** The result of one load, once done has run. */
    struct Result
    {
        bool called = false;
        bool ok = false;
        juce::StringArray messages;
    };

    /** Loads file and pumps the message loop until the load reports. */
    Result load (const juce::File& file, int timeoutMs = 30000)
    {
        auto result = std::make_shared<Result>();
        session->loadFromFile (file, [result] (bool ok, const juce::StringArray& messages)
        {
            result->called = true;
            result->ok = ok;
            result->messages = messages;
        });
        pumpUntil ([result] { return result->called; }, timeoutMs);
        return *result;
    }

    Result loadText (const std::string& text, int timeoutMs = 30000)
    {
        return load (writeDocument (text), timeoutMs);
    }

    /** Describes the first plug-in of a bundle in this process and adds it to the catalogue;
        false when the bundle holds none. */
    bool addToCatalogue (const juce::File& bundle, juce::PluginDescription& description)
    {
        for (auto* format : manager.formatManager.getFormats())
        {
            juce::OwnedArray<juce::PluginDescription> found;
            format->findAllTypesForFile (found, bundle.getFullPathName());
            if (! found.isEmpty())
            {
                description = *found.getFirst();
                catalogue.addType (description);
                return true;
            }
        }
        return false;
    }

    /** The channel named name, or null. */
    Channel* channelNamed (const std::string& name)
    {
        for (auto& c : mixer.channels)
            if (c.name == name)
                return &c;
        return nullptr;
    }

    static std::shared_ptr<FakeMidiDevices> makeMidiDevices()
    {
        auto devices = std::make_shared<FakeMidiDevices>();
        devices->setOutputs ({ "Out A", "Out B" });
        return devices;
    }

    static std::unique_ptr<LinkSession> makeLink (FakeLinkSession*& observer)
    {
        auto fake = std::make_unique<FakeLinkSession>();
        observer = fake.get();
        return fake;
    }

    TemporaryHome home;
    FakeLinkSession* link = nullptr;
    std::shared_ptr<FakeMidiDevices> midiDevices;
    AudioEngine engine;
    juce::String deviceError;
    Mixer mixer;
    PluginManager manager;
    PluginHost host;
    MidiLearn midiLearn;
    Recorder recorder;
    juce::KnownPluginList catalogue;
    int lookups = 0;
    std::unique_ptr<Session> session;
};

} // namespace kestrava::test
