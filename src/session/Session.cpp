/*
 * Turns the mixer, transport, MIDI and plug-in settings into a JSON document and rebuilds them
 * from one, and handles presets of one channel or one plug-in. Saving goes down from
 * createDocument through channelToVar to insertToVar. Loading is asynchronous: restoreFromDocument
 * clears the model and makes channels and routing, loadNextPlugin and pluginCreated work through
 * the plug-ins one by one, and finishLoad adds the links that were held back. A shared LoadState
 * carries the work, and its generation number must match the session's or the load is dropped. At
 * start-up openLastSession picks the recovery document or the last file, guarded by a marker file.
 */
#include "session/Session.h"

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "recording/Recorder.h"
#include "session/DocumentFile.h"
#include "session/DocumentValues.h"
#include "session/JsonFormat.h"
#include "session/SessionRecovery.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <utility>

namespace kestrava
{

namespace
{
    using Values = DocumentValues;

    // The var holds a counted reference, so its copies share one object. That is why
    // setVarProperty can fill it through any copy, and why an object put into an array is not
    // duplicated.
    juce::var newObject()
    {
        return juce::var (new juce::DynamicObject());
    }

    // These words are part of the file format: restoreChannel compares against the same "bus",
    // "group" and "master" and takes anything else as an input. Changing a word here without
    // changing it there would turn stored buses into inputs.
    const char* kindName (ChannelKind kind)
    {
        switch (kind)
        {
            case ChannelKind::bus:    return "bus";
            case ChannelKind::group:  return "group";
            case ChannelKind::master: return "master";
            case ChannelKind::input:
            default:                  return "input";
        }
    }

    /** Why a document could not be built: a plug-in threw while its state was read. */
    juce::String unreadableStateMessage (const juce::String& pluginName)
    {
        return "Starea plugin-ului " + pluginName + " nu a putut fi citita.";
    }

    // Also file format words. restoreChannel acts on "hardware" and "loopback"; "none" matches
    // neither there, so a channel stored with it gets no setInput call.
    const char* inputTypeName (InputType type)
    {
        switch (type)
        {
            case InputType::hardware: return "hardware";
            case InputType::loopback: return "loopback";
            case InputType::none:
            default:                  return "none";
        }
    }

}

//==============================================================================
Session::Session (AudioEngine& engineToUse, Mixer& mixerToUse, PluginHost& hostToUse, MidiLearn& learnToUse,
                  Recorder& recorderToUse, PluginLookup lookup)
    : engine (engineToUse),
      mixer (mixerToUse),
      pluginHost (hostToUse),
      midiLearn (learnToUse),
      recorder (recorderToUse),
      pluginLookup (std::move (lookup)),
      lifetimeToken (std::make_shared<bool> (true))
{
}

// The token goes false first: plug-in callbacks still held by the host share it and test it before
// they touch this object. The timer and the recovery writer, whose snapshot function also uses
// this object, are stopped before the members go. A process that dies never gets here, so its
// marker stays on disk for the next start to find.
Session::~Session()
{
    *lifetimeToken = false;
    stopTimer();
    recovery.reset();

    // The process ends normally: whatever the marker covers did not take it down.
    if (markerPending)
        removeStartupMarker();
}

//==============================================================================
juce::var Session::insertToVar (const InsertSlot& slot, juce::String* stateError) const
{
    // A void result has two meanings. With no error text the host has no such insert and there is
    // nothing to store; with an error text the plug-in exists but its state could not be read.
    // channelToVar treats the two differently.
    auto* insert = pluginHost.findInsert (slot.id);
    if (insert == nullptr)
        return {};

    const auto& description = insert->getDescription();
    juce::MemoryBlock state;
    if (! pluginHost.readPluginState (slot.id, state))
    {
        if (stateError != nullptr)
            *stateError = unreadableStateMessage (description.name);
        return {};
    }

    auto object = newObject();
    setVarProperty (object, "name", description.name);
    juce::String descriptionText;
    if (const auto xml = description.createXml())
        descriptionText = xml->toString();
    // The whole description is stored as XML, because loadNextPlugin parses it back to look the
    // plug-in up in the catalogue. The text is empty when no XML could be made.
    setVarProperty (object, "description", descriptionText);
    setVarProperty (object, "state", Values::encodeState (state));
    setVarProperty (object, "bypassed", insert->isBypassed());
    // Channel references here and in the aux routes are stored as the ids of this run. They mean
    // something only together with the "id" of each channel in the same document, which
    // restoreChannel maps to new ids.
    setVarProperty (object, "sidechain", slot.sidechainSource.value);

    juce::Array<juce::var> routes;
    for (const auto& route : slot.auxRoutes)
    {
        auto entry = newObject();
        setVarProperty (entry, "output", route.auxIndex);
        setVarProperty (entry, "target", route.target.value);
        routes.add (entry);
    }
    setVarProperty (object, "auxRoutes", routes);
    return object;
}

// Gives void as soon as one plug-in's state cannot be read, and createDocument and
// createChannelPreset then give void too. Nested objects are filled before they are attached, and
// settings held in atomics are read one by one, so the values are not a snapshot of a single
// instant.
juce::var Session::channelToVar (const Channel& channel, juce::String* stateError) const
{
    auto object = newObject();
    setVarProperty (object, "id", channel.id.value);
    setVarProperty (object, "kind", kindName (channel.kind));
    setVarProperty (object, "name", juce::String::fromUTF8 (channel.name.data(), (int) channel.name.size()));
    // The running value is a linear factor but the file holds decibels; restoreChannel converts
    // back with storedDbToGain. The send gains below follow the same rule.
    setVarProperty (object, "gainDb", Values::gainToStoredDb (channel.rt->gain.load (std::memory_order_relaxed)));
    setVarProperty (object, "mute", channel.rt->mute.load (std::memory_order_relaxed));
    setVarProperty (object, "solo", channel.rt->solo.load (std::memory_order_relaxed));
    setVarProperty (object, "recordArm", channel.rt->recordArm.load (std::memory_order_relaxed));
    if (channel.kind == ChannelKind::master)
        setVarProperty (object, "limiter", channel.rt->limiterEnabled.load (std::memory_order_relaxed));

    auto input = newObject();
    setVarProperty (input, "type", inputTypeName (channel.input.type));
    setVarProperty (input, "first", channel.input.first);
    setVarProperty (input, "stereo", channel.input.stereo);
    setVarProperty (object, "input", input);

    auto midi = newObject();
    setVarProperty (midi, "enabled", channel.midi.enabled);
    setVarProperty (midi, "channel", channel.midi.channel);
    setVarProperty (midi, "source", channel.midi.source.value);
    setVarProperty (midi, "toDevices", channel.midiToDevices);
    setVarProperty (object, "midi", midi);

    // The first output and the target channel are written whatever the type is. restoreRouting
    // looks at the type first and reads only the value that belongs to it, so the other one has no
    // effect there.
    auto output = newObject();
    switch (channel.output.type)
    {
        case OutputType::none:     setVarProperty (output, "type", "none"); break;
        case OutputType::hardware: setVarProperty (output, "type", "hardware"); break;
        case OutputType::channel:  setVarProperty (output, "type", "channel"); break;
        default: break;
    }
    setVarProperty (output, "first", channel.output.first);
    setVarProperty (output, "channel", channel.output.channel.value);
    setVarProperty (object, "output", output);

    juce::Array<juce::var> sends;
    for (const auto& send : channel.sends)
    {
        auto entry = newObject();
        setVarProperty (entry, "target", send.target.value);
        setVarProperty (entry, "gainDb", Values::gainToStoredDb (send.rt->gain.load (std::memory_order_relaxed)));
        setVarProperty (entry, "enabled", send.rt->enabled.load (std::memory_order_relaxed));
        sends.add (entry);
    }
    setVarProperty (object, "sends", sends);

    juce::Array<juce::var> inserts;
    for (const auto& slot : channel.inserts)
    {
        // A document without a plug-in's state would lose it at the next open: none at all.
        juce::String error;
        // The local error is used even when the caller passed no stateError, so an unreadable
        // state stops the document for such callers as well. An insert the host no longer knows
        // leaves the error empty and is just left out of the list.
        auto insert = insertToVar (slot, &error);
        if (error.isNotEmpty())
        {
            if (stateError != nullptr)
                *stateError = error;
            return {};
        }
        if (insert.isObject())
            inserts.add (insert);
    }
    setVarProperty (object, "inserts", inserts);
    return object;
}

juce::var Session::createDocument (juce::String* stateError) const
{
    auto document = newObject();
    // readSessionDocument demands exactly this "app" and "type" and an array under "channels". The
    // type is what keeps a channel or plug-in preset from being opened as a session.
    setVarProperty (document, "app", "Kestrava");
    setVarProperty (document, "type", "session");
    setVarProperty (document, "version", 1);
    // Read back by openRecoveryDocument, so that recovered changes return to the file they belong
    // to. It is empty for a session that was never given a file.
    setVarProperty (document, "file", currentFile.getFullPathName());

    const auto& transport = engine.transport;
    auto transportObject = newObject();
    setVarProperty (transportObject, "tempo", transport.tempo.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "numerator", transport.numerator.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "denominator", transport.denominator.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "metronome", engine.metronome.enabled.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "metronomeGain", (double) engine.metronome.gain.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "countInBars", transport.countInBars.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "punchEnabled", transport.punchEnabled.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "punchIn", transport.punchIn.load (std::memory_order_relaxed));
    setVarProperty (transportObject, "punchOut", transport.punchOut.load (std::memory_order_relaxed));
    setVarProperty (document, "transport", transportObject);

    auto recorderObject = newObject();
    setVarProperty (recorderObject, "format", recorder.format == 1 ? "flac" : "wav");
    setVarProperty (document, "recorder", recorderObject);

    auto midiObject = newObject();
    setVarProperty (midiObject, "clockSync", engine.clockFollower.enabled.load (std::memory_order_relaxed));
    setVarProperty (midiObject, "clockOutput", engine.clockSendEnabled.load (std::memory_order_relaxed));
    juce::Array<juce::var> outputs;
    for (const auto& identifier : engine.midiOutput.getEnabledOutputIdentifiers())
        outputs.add (identifier);
    setVarProperty (midiObject, "outputs", outputs);
    juce::Array<juce::var> learn;
    for (const auto& mapping : midiLearn.getMappings())
    {
        auto entry = newObject();
        setVarProperty (entry, "controller", mapping.source.isCC);
        setVarProperty (entry, "midiChannel", mapping.source.midiChannel);
        setVarProperty (entry, "number", mapping.source.number);
        // Stored as the enumerator's number, which finishLoad casts back after checking that it
        // lies from 0 to 8. The order of MidiLearnTarget::Kind is therefore part of the file
        // format, and a new kind past 8 needs that check widened.
        setVarProperty (entry, "target", (int) mapping.target.kind);
        setVarProperty (entry, "channel", mapping.target.channel.value);
        learn.add (entry);
    }
    setVarProperty (midiObject, "learn", learn);
    setVarProperty (document, "midi", midiObject);

    auto linkObject = newObject();
    setVarProperty (linkObject, "enabled", engine.link.isEnabled());
    setVarProperty (linkObject, "startStop", engine.link.isStartStopSync());
    setVarProperty (document, "link", linkObject);

    juce::Array<juce::var> channels;
    for (const auto& channel : mixer.channels)
    {
        // One channel that cannot be stored makes the whole document void, with the reason in
        // stateError when the caller passed one. Callers must test the result before they write
        // it.
        auto object = channelToVar (channel, stateError);
        if (! object.isObject())
            return {};
        channels.add (object);
    }
    setVarProperty (document, "channels", channels);
    return document;
}

// Empties the model down to the master channel, which is reset in place rather than replaced, so
// masterId stays valid. Callers start a new generation first, so that a plug-in still being
// created for the old channels is thrown away when it arrives.
void Session::clear()
{
    std::vector<ChannelId> ids;
    // The ids are copied first so that the loop over them does not depend on what
    // removeChannelPlugins does to the channel list. The plug-ins go while their channels still
    // exist; the slots that name them are erased further down.
    for (const auto& channel : mixer.channels)
        ids.push_back (channel.id);
    for (auto id : ids)
        pluginHost.removeChannelPlugins (id);

    midiLearn.setMappings ({});

    // The master is always last.
    mixer.channels.erase (mixer.channels.begin(), mixer.channels.end() - 1);

    // The reference is taken after the erase, which leaves the master as the only element. Its
    // lists and values are written directly, not through the mixer's setters, and that is why
    // updateSolo and rebuildPlan are called at the end.
    auto& master = mixer.channels.back();
    master.inserts.clear();
    master.sends.clear();
    master.midi = {};
    master.midiToDevices = false;
    master.output = { OutputType::hardware, 0, {} };
    master.rt->gain.store (1.0f, std::memory_order_relaxed);
    master.rt->mute.store (false, std::memory_order_relaxed);
    master.rt->solo.store (false, std::memory_order_relaxed);
    master.rt->recordArm.store (false, std::memory_order_relaxed);
    master.rt->limiterEnabled.store (true, std::memory_order_relaxed);

    // Set back before any channel is restored or added, so a cleared session counts from the
    // beginning again instead of going on from the session before it.
    mixer.channelNameCounter = 0;
    mixer.busNameCounter = 0;
    mixer.groupNameCounter = 0;

    mixer.updateSolo();
    mixer.rebuildPlan();
}

juce::File Session::getLastSessionListFile()
{
    // Holds a single path, which openLastSessionFile trims and checks to be absolute. A missing
    // file reads as empty text, which means there is no session to reopen.
    return getUserDataFolder().getChildFile ("LastSession.txt");
}

juce::File Session::getStartupMarkerFile()
{
    // Its existence is the whole message; the text inside is never read here. If it is found at
    // start-up, the restore that wrote it did not reach its end in the run before.
    return getUserDataFolder().getChildFile ("StartupLoadInProgress.txt");
}

juce::File Session::getRecoveryFile()
{
    // The same kind of document as a saved session, so readSessionDocument checks it by the same
    // rules.
    return getUserDataFolder().getChildFile ("Recovery.kestrava");
}

void Session::rememberLastSession (const juce::File& sessionFile)
{
    const auto target = getLastSessionListFile();
    // An empty File means that no session is to be reopened and deletes the list, which is how
    // newSessionAndForget uses it. A real file replaces the text whole.
    if (sessionFile == juce::File())
        target.deleteFile();
    else
        replaceFileText (target, sessionFile.getFullPathName().removeCharacters ("\r"));
}

//==============================================================================
bool Session::readSessionDocument (const juce::File& file, juce::var& document)
{
    // The order matters: the file must parse and be an object before its keys are looked at. The
    // content of the channels is not checked here; restoreChannel passes over entries that are no
    // objects.
    const auto accepted = readJsonFile (file, document) && Values::isObject (document)
                          && Values::readText (document["app"]) == "Kestrava"
                          && Values::readText (document["type"]) == "session"
                          && document["channels"].isArray();
    // A file may parse well and still be no session. Making the document void keeps a caller from
    // using such a tree by mistake.
    if (! accepted)
        document = juce::var();
    return accepted;
}

// A refused file changes nothing: the model, currentFile, the generation and a load already under
// way stay as they were, and done gets false at once. That is also the only false it gives, since
// finishLoad reports true even when it has messages about single plug-ins or routes.
void Session::loadFromFile (const juce::File& file, SessionLoadCallback done)
{
    juce::var document;
    if (! readSessionDocument (file, document))
    {
        if (done)
            done (false, { "Fisierul nu este o sesiune Kestrava valida: " + file.getFileName() });
        return;
    }

    // Both are set before the restore, because done may run before restoreFromDocument returns,
    // when the document has no plug-ins to wait for. The callback's sessionUnchanged then already
    // writes the new path into its document.
    currentFile = file;
    rememberLastSession (file);
    restoreFromDocument (document, [this, token = lifetimeToken, done = std::move (done)] (bool ok, const juce::StringArray& messages)
    {
        // Opened to its end: what is unsaved now is what changes from here.
        if (*token)
            sessionUnchanged();
        if (done)
            done (ok, messages);
    });
}

void Session::restoreFromDocument (const juce::var& document, SessionLoadCallback done)
{
    // The new generation comes before clear, so a former load finds its number outdated and stops.
    // loadInProgress stays true until finishLoad or resetModel; meanwhile channel presets are
    // refused and no recovery snapshot is taken.
    beginGeneration();
    loadInProgress = true;
    clear();

    auto& transport = engine.transport;
    // Playback is stopped and moved to the beginning before the tempo and punch range change. A
    // document without a transport object still gets this, but keeps the tempo and the other
    // transport settings as they are.
    transport.playRequested.store (false, std::memory_order_relaxed);
    transport.locate (0.0);

    if (const auto& t = document["transport"]; Values::isObject (t))
    {
        // An absent key takes its default; a tempo or punch position that is not finite leaves
        // the setting as it is (the setters ignore it).
        transport.setTempo (Values::readNumberAsStored (t["tempo"], 120.0));

        // The largest listed power of two that does not exceed the stored value wins: 7 gives 4,
        // 12 gives 8 and 100 gives 16. For 0 or a negative value no step matches, and the starting
        // value 4 remains.
        const auto denominatorValue = Values::readInt (t["denominator"], 4);
        int denominator = 4;
        for (int d : { 1, 2, 4, 8, 16 })
            if (d <= denominatorValue)
                denominator = d;
        // Clamped so that the transport never gets a bar of zero or negative length: 0 becomes 1
        // and 50 becomes 32.
        const auto numerator = std::clamp (Values::readInt (t["numerator"], 4), 1, 32);
        transport.numerator.store (numerator, std::memory_order_relaxed);
        transport.denominator.store (denominator, std::memory_order_relaxed);

        engine.metronome.enabled.store (Values::readBool (t["metronome"], false), std::memory_order_relaxed);
        // Above 2 gives 2; below 0, and not-a-number, give 0.
        const auto gain = Values::readNumberAsStored (t["metronomeGain"], 0.5);
        engine.metronome.gain.store (gain > 2.0 ? 2.0f : (gain > 0.0 ? (float) gain : 0.0f), std::memory_order_relaxed);
        transport.countInBars.store (std::clamp (Values::readInt (t["countInBars"], 0), 0, 8), std::memory_order_relaxed);

        const auto punchOut = Values::readNumberAsStored (t["punchOut"], 16.0);
        const auto punchIn = Values::readNumberAsStored (t["punchIn"], 0.0);
        transport.setPunchRange (punchIn, punchOut);
        transport.punchEnabled.store (Values::readBool (t["punchEnabled"], false), std::memory_order_relaxed);
    }

    // Anything but "flac", including a missing recorder object, selects format 0, which
    // createDocument writes as "wav".
    recorder.format = Values::readText (document["recorder"]["format"]) == "flac" ? 1 : 0;

    if (const auto& midi = document["midi"]; Values::isObject (midi))
    {
        engine.clockFollower.enabled.store (Values::readBool (midi["clockSync"], false), std::memory_order_relaxed);
        engine.clockSendEnabled.store (Values::readBool (midi["clockOutput"], true), std::memory_order_relaxed);

        // An identifier that names no connected device is skipped; asking the system for each
        // entry of a long list would take as long as the list.
        if (const auto* outputs = midi["outputs"].getArray())
        {
            std::set<juce::String> available;
            for (const auto& device : engine.midiOutput.getAvailableOutputs())
                available.insert (device.identifier);

            for (const auto& entry : *outputs)
            {
                const auto identifier = Values::readText (entry);
                // erase returns 1 the first time a connected device is named and 0 afterwards, so
                // one lookup both checks that the device is there and keeps a repeated identifier
                // from enabling it twice.
                if (available.erase (identifier) > 0)
                    engine.midiOutput.setOutputEnabled (identifier, true);
            }
        }
    }

    if (const auto& link = document["link"]; Values::isObject (link))
    {
        // Start/stop sync is set before Link is switched on, so Link already has the stored choice
        // when it becomes active.
        engine.link.setStartStopSync (Values::readBool (link["startStop"], false));
        engine.link.setEnabled (Values::readBool (link["enabled"], false));
    }

    // Shared, because the plug-in callbacks outlive this call. The learn list is held here as
    // well: it can be applied only in finishLoad, when the caller's document may be gone.
    auto state = std::make_shared<LoadState>();
    state->generation = generation;
    state->done = std::move (done);
    if (const auto& midi = document["midi"]; Values::isObject (midi))
        state->learn = midi["learn"];

    if (const auto* channels = document["channels"].getArray())
    {
        const Mixer::ScopedBatch batch (mixer);

        // Pass 2 only for the elements pass 1 restored: a capped document's rest is skipped.
        std::vector<bool> restored ((size_t) channels->size(), false);
        // All channels are made before any routing is restored, because a route may point forward:
        // a first channel that feeds a bus stored fifth needs that bus in idMap.
        for (int i = 0; i < channels->size(); ++i)
            restored[(size_t) i] = restoreChannel (channels->getReference (i), *state).isValid();

        for (int i = 0; i < channels->size(); ++i)
            if (restored[(size_t) i])
                restoreRouting (channels->getReference (i), *state);
    }

    // Called for a document without plug-ins too: it then goes straight on to finishLoad, which
    // sets the MIDI links, ends the load and calls done before this returns.
    loadNextPlugin (state);
}

ChannelId Session::restoreChannel (const juce::var& channelObject, LoadState& state)
{
    // A list entry that is no object describes no channel (every key of it would read as
    // absent and make a default one).
    if (! Values::isObject (channelObject))
        return {};

    // An unknown kind becomes an input. So does "master" in a preset, which keeps a preset from
    // writing over the session's master channel.
    const auto kindText = Values::readText (channelObject["kind"]);
    auto kind = ChannelKind::input;
    if (kindText == "bus")
        kind = ChannelKind::bus;
    else if (kindText == "group")
        kind = ChannelKind::group;
    else if (kindText == "master" && ! state.isPreset)
        kind = ChannelKind::master;

    ChannelId id;
    if (kind == ChannelKind::master)
    {
        // The master is not created but found, since clear leaves it in place. It needs no room in
        // the mixer, so it is restored even when the limit has been reached by the channels before
        // it.
        id = mixer.masterId;
    }
    else
    {
        // Past the mixer's limit the rest of the list is left out, with one message; a small
        // file could ask for millions.
        if (mixer.isFull())
        {
            if (! std::exchange (state.channelLimitSaid, true))
                state.messages.add ("Sesiunea cere prea multe canale; s-au refacut doar primele "
                                    + juce::String (Mixer::maxChannels) + ".");
            return {};
        }

        id = mixer.addChannel (kind, Values::readText (channelObject["name"]).toStdString());
        if (! id.isValid())
            return {};
    }

    auto* channel = mixer.findChannel (id);
    if (channel == nullptr)
        return {};

    // Stored ids belong to the run that wrote the file. If stored channel 12 is now made as id 3,
    // later references to 12 are read as 3. restoreRouting and finishLoad translate through this
    // map and never use a stored id directly.
    state.idMap[Values::readInt (channelObject["id"], 0)] = id;

    auto& rt = *channel->rt;
    // A missing "gainDb" reads as 0 dB. The values go straight into the channel's running state,
    // so for solo the mixer must be told with updateSolo.
    rt.gain.store (Values::storedDbToGain (Values::readNumber (channelObject["gainDb"], 0.0)), std::memory_order_relaxed);
    rt.mute.store (Values::readBool (channelObject["mute"], false), std::memory_order_relaxed);
    if (kind != ChannelKind::master)
    {
        rt.solo.store (Values::readBool (channelObject["solo"], false), std::memory_order_relaxed);
        mixer.updateSolo();
    }
    rt.recordArm.store (Values::readBool (channelObject["recordArm"], false), std::memory_order_relaxed);
    if (kind == ChannelKind::master)
        rt.limiterEnabled.store (Values::readBool (channelObject["limiter"], true), std::memory_order_relaxed);

    // Buses, groups and the master take no input, so a stored one is ignored. Loopback has no
    // choice of channels here: it is set as first 0 and stereo, whatever the file says.
    if (kind == ChannelKind::input)
    {
        const auto& input = channelObject["input"];
        const auto type = Values::readText (input["type"]);
        if (type == "hardware")
            mixer.setInput (id, { InputType::hardware, Values::readInt (input["first"], 0), Values::readBool (input["stereo"], false) });
        else if (type == "loopback")
            mixer.setInput (id, { InputType::loopback, 0, true });
    }

    const auto& midi = channelObject["midi"];
    mixer.setMidiToDevices (id, Values::readBool (midi["toDevices"], false));
    // Only noted here and set in finishLoad, because the source may be a channel further down the
    // list. In a preset the source is dropped to 0, meaning none: its id belongs to the session
    // the preset came from.
    DeferredMidiLink link;
    link.channel = id;
    link.enabled = Values::readBool (midi["enabled"], false);
    link.midiChannel = Values::readInt (midi["channel"], 0);
    link.source = state.isPreset ? 0 : Values::readInt (midi["source"], 0);
    state.midiLinks.push_back (link);

    // Plug-ins are queued, not created, so the channels and their routing stand before the first
    // one loads. The queue runs through the channels in document order and keeps the order of each
    // chain.
    if (const auto* inserts = channelObject["inserts"].getArray())
        for (const auto& insert : *inserts)
            state.pendingInserts.push_back ({ id, insert });

    return id;
}

// The second pass over a channel's object, which needs idMap complete. A preset takes only a
// hardware or "none" output from it; a channel output and the sends name channels of another
// session and are left out.
void Session::restoreRouting (const juce::var& channelObject, LoadState& state)
{
    const auto mapped = [&state] (int storedId) -> ChannelId
    {
        const auto found = state.idMap.find (storedId);
        return found != state.idMap.end() ? found->second : ChannelId();
    };

    // The channel finds itself by its own stored id, the key restoreChannel entered. The lookup
    // uses find, not the index operator, so an unknown id gives an invalid one and adds nothing to
    // the map.
    const auto id = mapped (Values::readInt (channelObject["id"], 0));
    if (! id.isValid())
        return;

    const auto name = Values::readText (channelObject["name"]);

    const auto& output = channelObject["output"];
    const auto type = Values::readText (output["type"]);
    if (type == "hardware")
    {
        mixer.setOutput (id, { OutputType::hardware, Values::readInt (output["first"], 0), {} });
    }
    else if (type == "none")
    {
        mixer.setOutput (id, { OutputType::none, 0, {} });
    }
    else if (! state.isPreset && id != mixer.masterId)
    {
        // Any type other than "hardware" and "none" ends here and is read as a channel output. An
        // unknown target, or one the mixer refuses, keeps the output the channel had from its
        // creation and leaves a message. The master is kept out by the test above.
        const auto target = mapped (Values::readInt (output["channel"], 0));
        if (! target.isValid() || ! mixer.setOutput (id, { OutputType::channel, 0, target }))
            state.messages.add (name + ": iesirea nu a putut fi refacuta; canalul a ramas in master.");
    }

    if (state.isPreset)
        return;

    if (const auto* sends = channelObject["sends"].getArray())
    {
        for (const auto& entry : *sends)
        {
            const auto target = mapped (Values::readInt (entry["target"], 0));
            // 0 stands for no send, whether the target is unknown or addSend refuses it. One
            // failed send costs one message, and the loop goes on with the next.
            const auto sendId = target.isValid() ? mixer.addSend (id, target) : 0;
            if (sendId == 0)
            {
                state.messages.add (name + ": un send nu a putut fi refacut.");
                continue;
            }

            if (auto* channel = mixer.findChannel (id))
            {
                for (auto& send : channel->sends)
                {
                    // The new send is found by the id that addSend returned, not by a guess at its
                    // place in the list. Its gain and switch are set afterwards because addSend
                    // takes only the two channels.
                    if (send.id != sendId)
                        continue;
                    send.rt->gain.store (Values::storedDbToGain (Values::readNumber (entry["gainDb"], 0.0)), std::memory_order_relaxed);
                    send.rt->enabled.store (Values::readBool (entry["enabled"], true), std::memory_order_relaxed);
                }
            }
        }
    }
}

//==============================================================================
void Session::loadNextPlugin (const std::shared_ptr<LoadState>& state)
{
    // One plug-in is requested at a time, and the next waits for its answer. When a newer
    // generation has begun, the loop ends without finishLoad, so done is never called for an
    // abandoned load; whoever began the new generation takes over.
    while (state->generation == generation)
    {
        if (state->nextInsert >= state->pendingInserts.size())
        {
            finishLoad (state);
            return;
        }

        // The index moves on before anything can fail, so each continue below skips just this
        // entry and no entry is tried twice. The copy keeps the entry usable however the request
        // is answered.
        const auto pending = state->pendingInserts[state->nextInsert++];
        const auto& insert = pending.insert;
        auto name = Values::readText (insert["name"]);

        juce::PluginDescription stored;
        if (! Values::parseDescription (Values::readText (insert["description"]), stored))
        {
            state->messages.add (name + ": descrierea plugin-ului din fisier nu poate fi citita.");
            continue;
        }
        if (name.isEmpty())
            name = stored.name;

        // The document only names the plug-in: what loads is the catalogue's own entry.
        const auto match = pluginLookup ? pluginLookup (stored) : CatalogueMatch();
        if (match.result == CatalogueMatch::Result::unknown)
        {
            state->messages.add (name + ": plugin-ul nu este in catalog; scanati plugin-urile, apoi deschideti din nou sesiunea.");
            continue;
        }
        if (match.result == CatalogueMatch::Result::blacklisted)
        {
            state->messages.add (name + ": plugin-ul este pe lista neagra a catalogului; scanati-l din nou, apoi deschideti din nou sesiunea.");
            continue;
        }

        // These flags tell an answer inside the call from a later one. Inside, pluginCreated sees
        // requesting true, sets answeredAtOnce and returns, and this loop goes on. Later,
        // requesting is false and pluginCreated calls loadNextPlugin itself. Setting both before
        // the call is essential, since the answer may come during it.
        state->requesting = true;
        state->answeredAtOnce = false;
        pluginHost.insertPlugin (pending.channel, match.description, -1,
                                 [this, token = lifetimeToken, state, insert, name] (SlotId slot, const juce::String& error)
                                 {
                                     if (*token)
                                         pluginCreated (state, insert, name, slot, error);
                                 });
        state->requesting = false;

        // A host that answers before it returns (the channel is gone) is followed here, not
        // from inside its call: a long chain must not become a deep stack.
        if (! state->answeredAtOnce)
            return;
    }
}

void Session::pluginCreated (const std::shared_ptr<LoadState>& state, const juce::var& insert, const juce::String& name,
                             SlotId slot, const juce::String& error)
{
    // A plug-in can arrive after another file was opened. It is removed again, and the state is
    // left alone: no message, no next request.
    if (state->generation != generation)
    {
        // Whatever this restore made belongs to no session any more.
        if (slot.isValid())
            pluginHost.removePlugin (slot);
        return;
    }

    if (slot.isValid())
    {
        if (auto* loaded = pluginHost.findInsert (slot))
        {
            const auto& stateValue = insert["state"];
            juce::MemoryBlock bytes;
            // There are three cases. A missing state leaves the plug-in as created, without a
            // message. Text that does not decode gives a message and the same result. Only decoded
            // data of at least one byte is passed to the plug-in.
            if (! stateValue.isVoid() && ! Values::decodeState (Values::readText (stateValue), bytes))
                state->messages.add (name + ": starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita.");
            else if (bytes.getSize() > 0)
            {
                try
                {
                    loaded->getInstance().setStateInformation (bytes.getData(), (int) bytes.getSize());
                }
                catch (...)
                {
                    // Plug-in code: whatever it throws stops at this boundary.
                    state->messages.add (name + ": starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita.");
                }
            }

            pluginHost.setBypassed (slot, Values::readBool (insert["bypassed"], false));
        }

        DeferredInsertLinks links;
        links.slot = slot;
        // The ids are kept as stored and translated in finishLoad. A preset leaves both fields
        // empty, so its plug-ins start without sidechain or aux routes to channels of another
        // session.
        if (! state->isPreset)
        {
            links.sidechainSource = Values::readInt (insert["sidechain"], 0);
            if (const auto* routes = insert["auxRoutes"].getArray())
                for (const auto& route : *routes)
                    links.auxRoutes.emplace_back (Values::readInt (route["output"], 0), Values::readInt (route["target"], 0));
        }
        state->insertLinks.push_back (std::move (links));
    }
    else
    {
        state->messages.add (error.isNotEmpty() ? name + ": " + error
                                                : name + ": plugin-ul nu a putut fi incarcat.");
    }

    // A failed plug-in follows the same path as a loaded one, so a single failure never stops the
    // chain. The flags must be looked at last, because loadNextPlugin may finish the load and call
    // done.
    if (state->requesting)
        state->answeredAtOnce = true;
    else
        loadNextPlugin (state);
}

// Reached once the last queued plug-in has been answered, so each link finds both its slot and its
// channels made. A link that cannot be restored gives a message and the rest goes on.
void Session::finishLoad (const std::shared_ptr<LoadState>& state)
{
    const auto mapped = [&state] (int storedId) -> ChannelId
    {
        const auto found = state->idMap.find (storedId);
        return found != state->idMap.end() ? found->second : ChannelId();
    };

    {
        const Mixer::ScopedBatch batch (mixer);

        for (const auto& links : state->insertLinks)
        {
            // A stored source of 0 means no sidechain and is skipped without a message. Any other
            // id must map to a restored channel and be accepted by the host.
            if (links.sidechainSource != 0)
            {
                const auto source = mapped (links.sidechainSource);
                if (! source.isValid() || ! pluginHost.setSidechain (links.slot, source))
                    state->messages.add ("Un sidechain nu a putut fi refacut.");
            }

            for (const auto& [auxIndex, storedTarget] : links.auxRoutes)
            {
                const auto target = mapped (storedTarget);
                if (! target.isValid() || ! pluginHost.setAuxRoute (links.slot, auxIndex, target))
                    state->messages.add ("O iesire auxiliara de plugin nu a putut fi refacuta.");
            }
        }

        for (const auto& link : state->midiLinks)
        {
            ChannelMidi midi;
            midi.enabled = link.enabled;
            midi.channel = link.midiChannel;
            midi.source = link.source != 0 ? mapped (link.source) : ChannelId();
            // When the mixer refuses the link, the same settings are set again without the source,
            // so the channel keeps its MIDI switch and channel number and loses only the link. A
            // source that is not in the map becomes an invalid id, the same value as none, and so
            // gives no message by itself.
            if (! mixer.setMidi (link.channel, midi))
            {
                midi.source = {};
                mixer.setMidi (link.channel, midi);
                state->messages.add ("O legatura MIDI intre canale nu a putut fi refacuta.");
            }
        }
    }

    if (! state->isPreset)
    {
        std::vector<MidiLearnMapping> mappings;
        if (const auto* learn = state->learn.getArray())
        {
            for (const auto& entry : *learn)
            {
                if (! Values::isObject (entry))
                    continue;

                // The range is checked before the cast below, so a number from the file that fits
                // no known kind drops the mapping instead of becoming an undefined enumerator.
                const auto target = Values::readInt (entry["target"], 0);
                if (target < 0 || target > 8)
                    continue;

                ChannelId channel;
                // 0 means that the mapping belongs to no channel, and it is kept. Another id whose
                // channel was not restored drops the mapping, since its target no longer exists.
                if (const auto storedChannel = Values::readInt (entry["channel"], 0); storedChannel != 0)
                {
                    channel = mapped (storedChannel);
                    if (! channel.isValid())
                        continue;
                }

                MidiLearnMapping mapping;
                mapping.source.isCC = Values::readBool (entry["controller"], false);
                mapping.source.midiChannel = Values::readInt (entry["midiChannel"], 0);
                mapping.source.number = Values::readInt (entry["number"], 0);
                mapping.target.kind = (MidiLearnTarget::Kind) target;
                mapping.target.channel = channel;
                mappings.push_back (mapping);
            }
        }
        midiLearn.setMappings (std::move (mappings));
    }

    // Cleared before done runs, so that done may start a channel preset or take a recovery
    // snapshot without being turned away as if the load were still running.
    loadInProgress = false;
    if (state->done)
        state->done (true, state->messages);
}

//==============================================================================
void Session::newSessionAndForget()
{
    resetToDefault();
    rememberLastSession ({});
}

void Session::resetToDefault()
{
    resetModel();
    sessionUnchanged();
}

// Makes the new session without telling the recovery writer. openRecoveryDocument needs this
// split, because it must keep the recovery document on disk; resetToDefault adds the step that
// lets it go.
void Session::resetModel()
{
    // Starting a generation abandons a running load, which then never reaches finishLoad. That is
    // why loadInProgress has to be cleared here by hand.
    beginGeneration();
    loadInProgress = false;
    clear();

    {
        const Mixer::ScopedBatch batch (mixer);
        const auto id = mixer.addChannel (ChannelKind::input, {});
        // The one channel of a new session starts muted, with the hardware pair that begins at
        // input 0.
        if (auto* channel = mixer.findChannel (id))
            channel->rt->mute.store (true, std::memory_order_relaxed);
        mixer.setInput (id, { InputType::hardware, 0, true });
    }

    currentFile = juce::File();
}

//==============================================================================
juce::String Session::channelLimitMessage()
{
    return "Sesiunea are deja " + juce::String (Mixer::maxChannels) + " de canale, cat poate tine; nu se mai pot adauga altele.";
}

juce::var Session::createChannelPreset (ChannelId id, juce::String* stateError) const
{
    const auto* channel = mixer.findChannel (id);
    // The master is refused along with unknown ids; restoreChannel would read it from a preset as
    // an ordinary input anyway. A void result without error text means this case.
    if (channel == nullptr || id == mixer.masterId)
        return {};

    const auto channelObject = channelToVar (*channel, stateError);
    if (! channelObject.isObject())
        return {};

    auto document = newObject();
    setVarProperty (document, "app", "Kestrava");
    setVarProperty (document, "type", "channel");
    setVarProperty (document, "version", 1);
    // The channel is stored complete, with sends and links to other channels. What does not belong
    // in another session is left out on loading, by the isPreset checks, not here.
    setVarProperty (document, "channel", channelObject);
    return document;
}

void Session::loadChannelPreset (const juce::File& file, SessionLoadCallback done)
{
    // The same reader as a session's: size and nesting are bounded before anything is parsed.
    juce::var document;
    const auto accepted = readJsonFile (file, document) && Values::isObject (document)
                          && Values::readText (document["app"]) == "Kestrava"
                          && Values::readText (document["type"]) == "channel"
                          && Values::isObject (document["channel"]);

    juce::String refusal;
    // A running load is reported first, whatever the file holds, because adding a channel to a
    // half-restored model would mix the two. Every refusal comes before the mixer is touched.
    if (loadInProgress)
        refusal = "O incarcare este deja in curs.";
    else if (! accepted)
        refusal = "Fisierul nu este un preset de canal Kestrava valid: " + file.getFileName();
    else if (mixer.isFull())
        refusal = channelLimitMessage();

    if (refusal.isNotEmpty())
    {
        if (done)
            done (false, { refusal });
        return;
    }

    // The generation stays: a session load or a new session started meanwhile abandons this one.
    loadInProgress = true;
    auto state = std::make_shared<LoadState>();
    state->generation = generation;
    state->isPreset = true;
    state->done = std::move (done);

    {
        const Mixer::ScopedBatch batch (mixer);
        const auto& channel = document["channel"];
        // With its single channel both passes follow each other at once. Should the channel not be
        // made, nothing is queued, and loadNextPlugin still leads to finishLoad, which clears
        // loadInProgress.
        if (restoreChannel (channel, *state).isValid())
            restoreRouting (channel, *state);
    }

    loadNextPlugin (state);
}

bool Session::savePluginPreset (SlotId slot, const juce::File& file, juce::String* stateError) const
{
    // A false without error text means that the slot no longer exists. An unreadable state returns
    // before the file is opened for writing, so an older preset of that name stays as it was.
    auto* insert = pluginHost.findInsert (slot);
    if (insert == nullptr)
        return false;

    const auto& description = insert->getDescription();
    juce::MemoryBlock state;
    if (! pluginHost.readPluginState (slot, state))
    {
        if (stateError != nullptr)
            *stateError = unreadableStateMessage (description.name);
        return false;
    }

    auto document = newObject();
    setVarProperty (document, "app", "Kestrava");
    setVarProperty (document, "type", "plugin");
    setVarProperty (document, "version", 1);
    setVarProperty (document, "plugin", description.createIdentifierString());
    setVarProperty (document, "name", description.name);
    setVarProperty (document, "state", Values::encodeState (state));
    return writeJsonFile (file, document, stateError);
}

// An empty string means success; otherwise the text is the message for the user. All checks on the
// file come before the plug-in is touched, and an empty state leaves its settings as they are.
juce::String Session::loadPluginPreset (SlotId slot, const juce::File& file)
{
    auto* insert = pluginHost.findInsert (slot);
    if (insert == nullptr)
        return "Plugin-ul nu mai exista.";

    juce::var document;
    if (! readJsonFile (file, document) || ! Values::isObject (document) || Values::readText (document["app"]) != "Kestrava"
        || Values::readText (document["type"]) != "plugin")
        return "Fisierul nu este un preset de plugin Kestrava valid.";

    // Format, name, file and id must all match: the state is given only to the plug-in that
    // wrote it, never to one that would read it as something else.
    if (Values::readText (document["plugin"]) != insert->getDescription().createIdentifierString())
        return "Presetul este pentru alt plugin (" + Values::readText (document["name"]) + ").";

    juce::MemoryBlock bytes;
    if (! Values::decodeState (Values::readText (document["state"]), bytes))
        return "Starea din preset nu poate fi citita.";

    if (bytes.getSize() > 0)
    {
        try
        {
            insert->getInstance().setStateInformation (bytes.getData(), (int) bytes.getSize());
        }
        catch (...)
        {
            // Plug-in code: whatever it throws stops at this boundary.
            return "Starea din preset nu poate fi citita.";
        }
    }
    return {};
}

//==============================================================================
void Session::openLastSession (SessionLoadCallback done)
{
    // Recovered changes come before the last saved file, since they are newer than it. When there
    // are none, or they cannot be read, the start goes on with openLastSessionFile, which carries
    // any note about it into its own report.
    const auto recoveryFile = getRecoveryFile();
    if (! recoveryFile.existsAsFile())
    {
        openLastSessionFile ({}, std::move (done));
        return;
    }

    juce::var document;
    if (readSessionDocument (recoveryFile, document))
    {
        openRecoveryDocument (document, std::move (done));
        return;
    }

    // Only its own writer writes it, so this is a damaged disk or a hand's edit: kept aside, out
    // of the way of this run's own recovery document.
    const auto kept = recoveryFile.getSiblingFile (recoveryFile.getFileName() + ".unreadable");
    recoveryFile.moveFileTo (kept);
    openLastSessionFile ({ "Modificarile nesalvate de data trecuta nu au putut fi citite; fisierul a fost pastrat: "
                           + kept.getFullPathName() },
                         std::move (done));
}

void Session::openRecoveryDocument (const juce::var& document, SessionLoadCallback done)
{
    // The document a save would have written names the session's own file, which stays the
    // current file: a save goes there, and "LastSession.txt" still names it.
    const auto stored = Values::readText (document["file"]);
    // Only an absolute path is turned into a File, as juce::File expects. Anything else leaves the
    // session without a file, and the message then speaks of a new session.
    const auto ownFile = stored.isNotEmpty() && juce::File::isAbsolutePath (stored) ? juce::File (stored) : juce::File();
    const auto changesOf = ownFile == juce::File() ? juce::String ("unei sesiuni noi") : ownFile.getFileName();

    const auto marker = getStartupMarkerFile();
    if (marker.existsAsFile())
    {
        // The last start died restoring it: once without, as for any start-up restore. The
        // document stays for the next start, unless this run has changes of its own.
        marker.deleteFile();
        // The false tells the recovery writer not to remove its document, which resetToDefault
        // would not pass on. With the marker gone as well, the next start tries the restore again.
        resetModel();
        sessionUnchanged (false);
        if (done)
            done (true, { "Sesiunea recuperata (modificarile nesalvate ale " + changesOf
                          + ") nu s-a incarcat pana la capat data trecuta, posibil din cauza unui plugin. "
                            "Am pornit cu o sesiune noua; recuperarea se reia la pornirea urmatoare." });
        return;
    }

    replaceFileText (marker, "startup");
    markerPending = true;
    // beginGeneration deletes the marker of any other generation. If the number is 0 now, the
    // restore runs as 1 and matches, so the marker stays; opening another file makes it 2 and
    // removes it. The number must be set before restoreFromDocument, which counts up at once.
    markerGeneration = generation + 1; // the generation this restore will run under

    currentFile = ownFile;
    restoreFromDocument (document, [this, token = lifetimeToken, done = std::move (done)] (bool ok, const juce::StringArray& messages)
    {
        if (! *token)
            return;

        // Unlike a session opened from its file, this one is not reported as unchanged: its
        // content differs from the file, so recoveredChanges is set and the writer is told through
        // sessionRestored.
        watchStartupMarker();
        recoveredChanges = true;
        if (recovery != nullptr)
            recovery->sessionRestored (createDocument());
        if (done)
            done (ok, messages);
    });
}

void Session::openLastSessionFile (const juce::StringArray& notes, SessionLoadCallback done)
{
    // What the start-up found on the way comes first in whatever it reports.
    const auto report = [notes, done = std::move (done)] (bool ok, const juce::StringArray& messages)
    {
        auto all = notes;
        all.addArray (messages);
        if (done)
            done (ok, all);
    };

    const auto marker = getStartupMarkerFile();
    const auto path = getLastSessionListFile().loadFileAsString().trim();

    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
    {
        // Without a usable path a leftover marker refers to nothing, and it is deleted so that it
        // cannot hold back a file opened at a later start. This is the ordinary first start: with
        // no notes there is nothing to tell and done is not called.
        marker.deleteFile();
        resetToDefault();
        if (! notes.isEmpty())
            report (true, {});
        return;
    }

    const juce::File file (path);

    // The last start did not finish this file, so it is left out once. Deleting the marker and
    // leaving the last session's path alone means that the following start tries it again.
    if (marker.existsAsFile())
    {
        marker.deleteFile();
        resetToDefault();
        report (true, { "Ultima sesiune (" + file.getFileName()
                        + ") nu s-a incarcat pana la capat data trecuta, posibil din cauza unui plugin. "
                          "Am pornit cu o sesiune noua; fisierul este neatins." });
        return;
    }

    if (! file.existsAsFile())
    {
        resetToDefault();
        report (true, { "Ultima sesiune nu a fost gasita: " + file.getFullPathName() });
        return;
    }

    // The marker covers this restore, every plug-in's creation and state, and then about a
    // second of audio, in which a restored plug-in that crashes in its first blocks does so.
    replaceFileText (marker, "startup");
    markerPending = true;
    markerGeneration = generation + 1; // the generation this restore will run under

    loadFromFile (file, [this, token = lifetimeToken, report] (bool ok, const juce::StringArray& messages)
    {
        if (! *token)
            return;

        // False means that the document was refused before anything was restored, so no plug-in
        // ran and the marker is not needed. After a success it stays until watchStartupMarker has
        // seen enough audio.
        if (ok)
        {
            watchStartupMarker();
        }
        else
        {
            removeStartupMarker();
            resetToDefault();
        }

        report (ok, messages);
    });
}

//==============================================================================
void Session::keepRecoveryDocument (int intervalMs)
{
    jassert (recovery == nullptr);
    // Created once per session object. The function is asked for a document whenever the writer
    // needs one, and it gives void during a load, and also when a plug-in's state cannot be read.
    recovery = std::make_unique<SessionRecovery> (getRecoveryFile(), [this]
    {
        // A half-restored model is no session to keep.
        return loadInProgress ? juce::var() : createDocument();
    }, intervalMs);
}

void Session::writeRecoveryNow()
{
    if (recovery != nullptr)
        recovery->writeNow();
}

void Session::documentSaved (const juce::var& document)
{
    // The document passed on is the one that was saved. Building a new one would read every
    // plug-in state again and might already hold changes made after the save.
    recoveredChanges = false;
    if (recovery != nullptr)
        recovery->sessionUnchanged (document);
}

void Session::sessionUnchanged (bool removeRecoveryDocument)
{
    recoveredChanges = false;
    if (recovery != nullptr)
        recovery->sessionUnchanged (createDocument(), removeRecoveryDocument);
}

void Session::beginGeneration()
{
    // Each asynchronous step compares its own number with this one, so counting up is all it takes
    // to abandon the running load; nothing has to be cancelled in the host.
    ++generation;

    // A start-up restore superseded by another file or a new session no longer covers
    // anything: the next start must not refuse the file opened now.
    if (markerPending && generation != markerGeneration)
        removeStartupMarker();
}

void Session::watchStartupMarker()
{
    const auto device = engine.getDeviceInfo();
    // bufferSize is also tested because the next step divides by it. When the marker is no longer
    // pending, the removal changes nothing but repeats the clean-up.
    if (! markerPending || ! device.isOpen || ! engine.isDeviceRunning() || device.bufferSize <= 0)
    {
        // No audio runs, so no restored plug-in can fail in it.
        removeStartupMarker();
        return;
    }

    markerCallbackStart = engine.getCallbackCount();
    // The number of audio blocks in about one second, rounded up: at 48000 Hz with 512 samples it
    // is 93.75, so 94. Counting blocks instead of time means that the plug-ins have really
    // processed that much audio. At least one block is always asked for.
    markerCallbacksNeeded = std::max (1, (int) std::ceil (device.sampleRate / device.bufferSize));
    startTimer (50);
}

void Session::removeStartupMarker()
{
    // Ends the watch in every case, so it may be called more than once. A marker that is already
    // gone does no harm.
    stopTimer();
    markerPending = false;
    getStartupMarkerFile().deleteFile();
}

void Session::timerCallback()
{
    // With a start count of 1000 and 94 blocks needed, the marker goes at the first tick that sees
    // 1094 or more. It also goes when the device stops, since the count might then never get
    // there.
    if (! markerPending || ! engine.isDeviceRunning()
        || engine.getCallbackCount() - markerCallbackStart >= markerCallbacksNeeded)
        removeStartupMarker();
}

} // namespace kestrava
