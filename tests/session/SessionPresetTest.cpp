// Channel and plug-in presets with real plug-ins: the project's test plug-ins and zam-plugins.
// Runs under AddressSanitizer and UndefinedBehaviorSanitizer in the test command.

#include "session/Session.h"

#include "session/DocumentValues.h"
#include "SessionRig.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace kestrava
{

using test::SessionRig;

namespace
{
    // Asks the host for a plug-in and pumps messages until its callback delivers a slot or an
    // error, for up to 30 seconds. The checks here are non-fatal, so after a failure the caller
    // goes on with an invalid slot. The index -1 adds to the end: three calls in a row leave the
    // inserts in the order of the calls, which the tests rely on when they index listInserts.
    SlotId insertNow (SessionRig& rig, ChannelId channel, const juce::PluginDescription& description)
    {
        SlotId slot;
        juce::String error;
        rig.host.insertPlugin (channel, description, -1, [&] (SlotId s, const juce::String& e) { slot = s; error = e; });
        EXPECT_TRUE (test::pumpUntil ([&] { return slot.isValid() || error.isNotEmpty(); }, 30000)) << description.name;
        EXPECT_TRUE (error.isEmpty()) << error;
        return slot;
    }

    // Asks the live instance for its state as raw bytes, so two states can be compared exactly.
    // The slot must still hold a plug-in, because the result of findInsert is dereferenced
    // unchecked.
    juce::MemoryBlock stateOf (SessionRig& rig, SlotId slot)
    {
        juce::MemoryBlock state;
        rig.host.findInsert (slot)->getInstance().getStateInformation (state);
        return state;
    }

    /** Loads a channel preset and pumps until it reports; called says whether it did. */
    SessionRig::Result loadPreset (SessionRig& rig, const juce::File& file)
    {
        // The callback shares ownership of the result, because it can outlive this function when
        // the pump gives up after 30 seconds. A reference to a local would then dangle.
        auto result = std::make_shared<SessionRig::Result>();
        rig.session->loadChannelPreset (file, [result] (bool ok, const juce::StringArray& messages)
        {
            EXPECT_FALSE (result->called) << "done is called once";
            result->called = true;
            result->ok = ok;
            result->messages = messages;
        });
        // The outcome of the pump is not checked here. After a timeout the returned copy has
        // called == false, which is why callers assert result.called before they look at the rest.
        test::pumpUntil ([result] { return result->called; }, 30000);
        return *result;
    }

    // The names come out in the order in which the properties were added, so a comparison with a
    // joined string also pins the order of the keys in the file. Anything but an object gives an
    // empty list.
    juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;
        if (auto* o = object.getDynamicObject())
            for (const auto& property : o->getProperties())
                keys.add (property.name.toString());
        return keys;
    }

    // Collects in mixer order, so a channel loaded after its namesake comes later in the result.
    // The pointers lead into the mixer's own list: fetch them again after channels are added or
    // removed.
    std::vector<Channel*> channelsNamed (SessionRig& rig, const std::string& name)
    {
        std::vector<Channel*> found;
        for (auto& c : rig.mixer.channels)
            if (c.name == name)
                found.push_back (&c);
        return found;
    }

    // Looks for the path in the kernel's list of this process's mappings, where a loaded shared
    // library appears under its file name. The match is on a substring, so a folder's path finds
    // whatever is mapped from below it.
    bool mappedIntoThisProcess (const juce::String& path)
    {
        std::ifstream maps ("/proc/self/maps");
        std::string line;
        while (std::getline (maps, line))
            if (line.find (path.toStdString()) != std::string::npos)
                return true;
        return false;
    }

    /** The whole model as text, plug-in states included: equal before and after means that
        nothing changed. */
    juce::String modelOf (SessionRig& rig)
    {
        return formatJson (rig.session->createDocument());
    }

    /** A file under the temporary HOME holding text; the folder is created. */
    juce::File fileWith (SessionRig& rig, const juce::String& name, const std::string& text)
    {
        // A second call with the same name replaces the earlier contents, so table-driven tests
        // can reuse one file name for case after case.
        const auto file = rig.home.getFolder().getChildFile ("presets").getChildFile (name);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (text.data(), text.size());
        return file;
    }
}

// Builds a channel that uses each kind of link to other channels, saves it as a preset, and loads
// that preset twice into a session where those channels do not exist. What belongs to the channel
// itself has to come back exactly, while what pointed elsewhere has to fall back quietly.
TEST (SessionPresets, aChannelPresetBringsItsChannelIntoAnotherSessionWithoutItsLinks)
{
    SessionRig rig;
    juce::PluginDescription comp, latency, sidechain;
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestSidechain"), sidechain));

    auto& mixer = rig.mixer;
    // These three exist to be linked to: keys as MIDI source and sidechain source, reverb as send
    // target, group as output. None of them is part of the preset.
    const auto keys = mixer.addChannel (ChannelKind::input, "Clape");
    const auto reverb = mixer.addChannel (ChannelKind::bus, "Reverb");
    const auto group = mixer.addChannel (ChannelKind::group, "Grup");
    // Letters outside ASCII and an emoji outside the basic plane check that the name survives the
    // trip through JSON and the file as UTF-8.
    const auto voice = mixer.addChannel (ChannelKind::input, std::string (u8"Voce \u0219i \U0001F3A4"));
    mixer.setInput (voice, { InputType::hardware, 3, false });
    mixer.setGainDb (voice, -7.5f);
    mixer.findChannel (voice)->rt->mute = true;
    mixer.findChannel (voice)->rt->recordArm = true;
    // MIDI enabled, on channel 5, from the channel keys. The first two are the voice's own
    // settings and must survive the preset. The source is a link and must not.
    ChannelMidi midi { true, 5, keys };
    ASSERT_TRUE (mixer.setMidi (voice, midi));
    mixer.setMidiToDevices (voice, true);
    ASSERT_TRUE (mixer.setOutput (voice, { OutputType::channel, 0, group }));
    ASSERT_NE (mixer.addSend (voice, reverb), 0);

    const auto c1 = insertNow (rig, voice, comp);
    const auto c2 = insertNow (rig, voice, latency);
    const auto c3 = insertNow (rig, voice, sidechain);
    rig.host.setBypassed (c1, true);
    // The replacement has the same length as the original, five digits for five digits. 1024
    // differs from the plug-in's initial 512, so a load that created the plug-in but skipped its
    // state would be noticed.
    ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (c2)->getInstance(), "latency=00512", "latency=01024"));
    ASSERT_TRUE (rig.host.setSidechain (c3, keys));
    // Taken after the edit, so these bytes hold 01024. They are the reference for both loaded
    // copies below.
    const auto savedLatencyState = stateOf (rig, c2);

    const auto preset = rig.session->createChannelPreset (voice);
    EXPECT_EQ (keysOf (preset).joinIntoString (","), "app,type,version,channel");
    EXPECT_EQ (preset["type"].toString(), "channel");
    // The channel is stored exactly as channelToVar gives it, the links included. Dropping them is
    // therefore the work of the load, not of the save.
    EXPECT_EQ (formatJson (preset["channel"]), formatJson (rig.session->channelToVar (*mixer.findChannel (voice))));
    const auto file = rig.home.getFolder().getChildFile ("presets/Voce.kestravachannel");
    ASSERT_TRUE (writeJsonFile (file, preset));

    // Another session: only the default channel and the master.
    rig.session->newSessionAndForget();
    ASSERT_EQ (mixer.channels.size(), 2u);
    // Kept to show further down that a loaded channel gets an id of its own and does not take over
    // the default channel.
    const auto defaultChannel = mixer.channels.front().id;

    // The same file is loaded twice on purpose: the mixer goes from 2 channels to 3 and then to 4.
    // The second load must neither replace the first copy nor clash with its id.
    for (int load = 1; load <= 2; ++load)
    {
        SCOPED_TRACE ("load " + std::to_string (load));
        const auto result = loadPreset (rig, file);
        ASSERT_TRUE (result.called);
        EXPECT_TRUE (result.ok);
        EXPECT_EQ (result.messages.joinIntoString ("|"), "") << "the links it drops are not worth a message";
        EXPECT_FALSE (rig.session->loadInProgress);
        ASSERT_EQ (mixer.channels.size(), (size_t) (2 + load));
    }

    const auto loaded = channelsNamed (rig, u8"Voce \u0219i \U0001F3A4");
    ASSERT_EQ (loaded.size(), 2u);
    EXPECT_NE (loaded[0]->id, loaded[1]->id);
    EXPECT_NE (loaded[0]->id, defaultChannel);
    for (auto* channel : loaded)
    {
        EXPECT_EQ (channel->kind, ChannelKind::input);
        // A hardware input names no other channel, so unlike the links it is kept as it was saved.
        EXPECT_EQ (channel->input, (ChannelInput { InputType::hardware, 3, false }));
        // The live value is a linear gain, converted here to dB the way a document stores it, so
        // it can be compared exactly with the number in the file.
        EXPECT_EQ (DocumentValues::gainToStoredDb (channel->rt->gain.load()), (double) preset["channel"]["gainDb"]);
        // A tolerance is needed here because -7.5 dB has been through a linear float gain before
        // it was stored, and may come back a tiny bit off.
        EXPECT_NEAR ((double) preset["channel"]["gainDb"], -7.5, 1e-5);
        EXPECT_TRUE (channel->rt->mute.load());
        EXPECT_TRUE (channel->rt->recordArm.load());
        EXPECT_TRUE (channel->midi.enabled);
        EXPECT_EQ (channel->midi.channel, 5);
        EXPECT_FALSE (channel->midi.source.isValid()) << "the MIDI source was a channel of the other session";
        EXPECT_TRUE (channel->midiToDevices);
        // An output to a channel that does not exist here falls back to the master. The channel is
        // not left without an output.
        EXPECT_EQ (channel->output, (ChannelOutput { OutputType::channel, 0, mixer.masterId })) << "its group is not here";
        EXPECT_TRUE (channel->sends.empty());

        const auto inserts = rig.host.listInserts (channel->id);
        ASSERT_EQ (inserts.size(), 3u);
        EXPECT_EQ (rig.host.findInsert (inserts[0].slot)->getDescription().fileOrIdentifier, comp.fileOrIdentifier);
        EXPECT_TRUE (inserts[0].bypassed);
        // Compares whole states, byte for byte, so the check also covers whatever the state holds
        // besides the latency.
        EXPECT_TRUE (stateOf (rig, inserts[1].slot) == savedLatencyState) << "the latency plug-in's state bytes";
        EXPECT_FALSE (inserts[1].bypassed);
        // Polled instead of read once, because the host's figure may follow the new state a little
        // later, after messages have been handled.
        EXPECT_TRUE (test::pumpUntil ([&] { return rig.host.listInserts (channel->id)[1].latency == 1024; }));
        EXPECT_FALSE (inserts[2].sidechainSource.isValid());
        EXPECT_FALSE (rig.host.findInsert (inserts[2].slot)->isSidechainBusEnabled()) << "its bus stays switched off";
    }

    // Two channels, two sets of instances: changing one leaves the other as it was.
    const auto firstLatency = rig.host.listInserts (loaded[0]->id)[1].slot;
    const auto secondLatency = rig.host.listInserts (loaded[1]->id)[1].slot;
    // Compares the addresses of the two plug-in objects: each loaded channel must have created its
    // own instance.
    EXPECT_NE (&rig.host.findInsert (firstLatency)->getInstance(), &rig.host.findInsert (secondLatency)->getInstance());
    // Moves the first copy from 1024 to 64. The next line would fail if the two copies shared any
    // of that state.
    ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (firstLatency)->getInstance(), "latency=01024", "latency=00064"));
    EXPECT_TRUE (stateOf (rig, secondLatency) == savedLatencyState);
    rig.mixer.setGainDb (loaded[0]->id, 0.0f);
    // The second copy is still at -7.5 dB, a linear gain of about 0.42. Had the two channels
    // shared their fader, it would now read 1.0, the gain for 0 dB.
    EXPECT_LT (loaded[1]->rt->gain.load(), 0.5f);
}

// Covers the refusals that come from the source or the destination of a preset. Creating a channel
// preset answers with a void value, saving a plug-in preset with false, and loading one with an
// error text.
TEST (SessionPresets, thereIsNoPresetOfTheMasterOrOfWhatIsGone)
{
    SessionRig rig;
    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    const auto channel = rig.mixer.addChannel (ChannelKind::input, "In");
    const auto slot = insertNow (rig, channel, plain);
    const auto folder = rig.home.getFolder().getChildFile ("presets");

    EXPECT_TRUE (rig.session->createChannelPreset (rig.mixer.masterId).isVoid());
    EXPECT_TRUE (rig.session->createChannelPreset (ChannelId (999)).isVoid());
    // The counterpart to the two refusals above: the same call does give an object for an ordinary
    // channel.
    EXPECT_TRUE (rig.session->createChannelPreset (channel).isObject());

    EXPECT_FALSE (rig.session->savePluginPreset (SlotId (999), folder.getChildFile ("None.kestravapreset")));
    // A refused save must not leave an empty or half-written file behind.
    EXPECT_FALSE (folder.getChildFile ("None.kestravapreset").exists());

    // A folder where the file would go, and a folder that takes no new files, from root neither.
    ASSERT_TRUE (folder.getChildFile ("Taken.kestravapreset").createDirectory());
    EXPECT_FALSE (rig.session->savePluginPreset (slot, folder.getChildFile ("Taken.kestravapreset")));
    EXPECT_FALSE (rig.session->savePluginPreset (slot, juce::File ("/proc/P.kestravapreset")));

    // From here on the slot id is stale: it was valid a moment ago but no longer leads to a
    // plug-in.
    rig.host.removePlugin (slot);
    EXPECT_FALSE (rig.session->savePluginPreset (slot, folder.getChildFile ("Gone.kestravapreset")));
    // The file does not exist either, yet the message is about the plug-in. The slot is therefore
    // checked before the file, since a missing file has a different error text.
    EXPECT_EQ (rig.session->loadPluginPreset (slot, folder.getChildFile ("Gone.kestravapreset")), "Plugin-ul nu mai exista.");
}

// Feeds the loader one bad file after another and compares the whole model after each. Refusals
// are expected at once, within the call, before any channel is added or any plug-in is looked up.
TEST (SessionPresets, aChannelPresetThatCannotBeReadIsRefusedAndChangesNothing)
{
    SessionRig rig;
    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    // The session holds a bus with a plug-in, so the comparison of models also covers a plug-in
    // state and not just the default channels.
    const auto keep = rig.mixer.addChannel (ChannelKind::bus, "Pastrat");
    insertNow (rig, keep, plain);

    // Returns a function that writes the file when its case runs. The text cases share one file
    // name, so writing them while the table is built would leave the last content for each of
    // them. The content is captured by value because the parameter is gone by then.
    const auto text = [&rig] (std::string content)
    {
        return [&rig, content] { return fileWith (rig, "Rau.kestravachannel", content); };
    };
    // A channel object that is fine in itself. In the cases that use it, the reason for the
    // refusal has to lie in what surrounds it.
    const std::string channel = R"("channel": {"kind": "input", "name": "Nou"})";

    struct Case
    {
        const char* name;
        std::function<juce::File()> write;
    };
    const Case cases[] = {
        { "a missing file", [&] { return rig.home.getFolder().getChildFile ("presets/Lipsa.kestravachannel"); } },
        { "an empty file", text ("") },
        { "not JSON", text ("Kestrava channel") },
        { "an array at the top", text (R"([{"app": "Kestrava", "type": "channel", )" + channel + "}]") },
        { "another program's", text (R"({"app": "Altceva", "type": "channel", )" + channel + "}") },
        { "a session", text (R"({"app": "Kestrava", "type": "session", "channels": [], )" + channel + "}") },
        { "a plug-in preset", text (R"({"app": "Kestrava", "type": "plugin", "plugin": "x", "state": "0."})") },
        { "no channel object", text (R"({"app": "Kestrava", "type": "channel", "channel": [{"name": "Nou"}]})") },
        { "nesting beyond the reader's limit",
          text (R"({"app": "Kestrava", "type": "channel", )" + channel + R"(, "x": )" + std::string (100000, '[')
                + std::string (100000, ']') + "}") },
        { "larger than any document",
          [&] {
              // Starts as a valid preset and is then stretched to one byte more than the reader
              // accepts. truncate extends a shorter file with zero bytes, so no text of that size
              // has to be built in memory.
              const auto file = fileWith (rig, "Mare.kestravachannel", R"({"app": "Kestrava", "type": "channel", )" + channel + "}");
              EXPECT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) JsonLimits::maxBytes + 1), 0);
              return file;
          } },
        { "a folder", [&] {
              // The path exists and has the right ending, but it is a directory, so a test for
              // mere existence would let it through.
              const auto folder = rig.home.getFolder().getChildFile ("presets/Dosar.kestravachannel");
              folder.createDirectory();
              return folder;
          } },
    };

    // Taken once, before the first case, so a change made by one case would also show up in those
    // after it.
    const auto before = modelOf (rig);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = c.write();
        bool called = false;
        // Capturing locals by reference works here because a refusal calls back before
        // loadChannelPreset returns, which the check of called below confirms.
        rig.session->loadChannelPreset (file, [&] (bool ok, const juce::StringArray& messages)
        {
            called = true;
            EXPECT_FALSE (ok);
            EXPECT_EQ (messages.joinIntoString ("|"), "Fisierul nu este un preset de canal Kestrava valid: " + file.getFileName());
        });
        EXPECT_TRUE (called) << "a refusal reports before the call returns";
        EXPECT_FALSE (rig.session->loadInProgress);
        EXPECT_EQ (modelOf (rig), before);
        // The count is never reset in this test, so it also shows that no earlier case went as far
        // as looking for a plug-in.
        EXPECT_EQ (rig.lookups, 0);
    }
}

// Fills the mixer up to its last free place, loads a preset into that place, then loads it again.
// The first load must succeed completely and the second must be refused without touching anything.
TEST (SessionPresets, aChannelPresetTakesTheMixersLastPlaceButIntoAFullMixerIsRefusedAndChangesNothing)
{
    SessionRig rig;
    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    const auto voice = rig.mixer.addChannel (ChannelKind::input, "Voce");
    // With a plug-in in the preset, a load that got past the check for a full mixer would show in
    // the lookup count.
    insertNow (rig, voice, plain);
    const auto preset = rig.home.getFolder().getChildFile ("presets/Voce.kestravachannel");
    ASSERT_TRUE (writeJsonFile (preset, rig.session->createChannelPreset (voice)));

    {
        // The batch covers just the filling and ends with this block, so the loads below run
        // outside it.
        const Mixer::ScopedBatch batch (rig.mixer);
        // channels also contains the master, which the limit does not count. With the limit of
        // 1024 the loop stops at 1023 ordinary channels plus the master, which leaves exactly one
        // place for the preset.
        while (rig.mixer.channels.size() < (size_t) Mixer::maxChannels)
            ASSERT_TRUE (rig.mixer.addChannel (ChannelKind::bus).isValid());
    }

    auto result = loadPreset (rig, preset);
    ASSERT_TRUE (result.called && result.ok);
    EXPECT_TRUE (result.messages.isEmpty()) << result.messages.joinIntoString ("|");
    const auto loaded = channelsNamed (rig, "Voce");
    // The first of the two is the channel the preset was made from, the second is the loaded one.
    ASSERT_EQ (loaded.size(), 2u);
    EXPECT_EQ (rig.host.listInserts (loaded[1]->id).size(), 1u);
    ASSERT_TRUE (rig.mixer.isFull());

    // Refused before anything is read into the model or any plug-in is looked for.
    const auto before = modelOf (rig);
    // The successful load above may have counted lookups of its own, so the counter starts afresh
    // for the refused one.
    rig.lookups = 0;
    result = loadPreset (rig, preset);
    ASSERT_TRUE (result.called);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.messages.joinIntoString ("|"),
               "Sesiunea are deja 1024 de canale, cat poate tine; nu se mai pot adauga altele.");
    EXPECT_FALSE (rig.session->loadInProgress);
    EXPECT_EQ (modelOf (rig), before);
    EXPECT_EQ (rig.lookups, 0);
}

// Mixes entries that must not be loaded, entries with a damaged state and one good entry in a
// single preset. Each bad entry has to cost no more than itself: the channel and the remaining
// plug-ins still arrive, in their order.
TEST (SessionPresets, aChannelPresetsPluginsAreCheckedLikeASessionsAndTheRestStillLoads)
{
    SessionRig rig;
    juce::PluginDescription comp, latency;
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));

    // A copy of a catalogued plug-in elsewhere, and a binary that is no plug-in at all.
    const auto elsewhere = rig.home.getFolder().getChildFile ("elsewhere");
    ASSERT_TRUE (test::zamBundle ("ZamComp").copyDirectoryTo (elsewhere.getChildFile ("ZamGate.vst3")));
    // A description that differs from the catalogued one in name, id and path, although the file
    // behind it is a copy of the catalogued plug-in. Being loadable must not be enough.
    auto copy = comp;
    copy.name = "ZamGate";
    copy.uniqueId = comp.uniqueId + 3;
    copy.fileOrIdentifier = elsewhere.getChildFile ("ZamGate.vst3").getFullPathName();
    auto foreign = comp;
    foreign.name = "Ls";
    foreign.uniqueId = comp.uniqueId + 1;
    foreign.fileOrIdentifier = "/bin/ls";

    // Builds an insert entry in the form the document stores it. Each claims channel 5 as its
    // sidechain source, which the load has to ignore without a message.
    const auto insert = [] (const juce::PluginDescription& d, const juce::String& state)
    {
        juce::var o (new juce::DynamicObject());
        setVarProperty (o, "name", d.name);
        setVarProperty (o, "description", d.createXml()->toString());
        setVarProperty (o, "state", state);
        setVarProperty (o, "bypassed", false);
        setVarProperty (o, "sidechain", 5);
        return o;
    };
    // Of these five, the first two are not in the catalogue and are left out. The next two start
    // with their default state, since "12345.AAAA" promises 12345 bytes but brings four
    // characters, and "-1." has a negative count. The last has an empty state and loads normally,
    // so three inserts remain.
    juce::Array<juce::var> inserts { insert (foreign, "0."), insert (copy, "0."), insert (latency, "12345.AAAA"),
                                     insert (latency, "-1."), insert (comp, "0.") };

    // Kind "master" and a far future version: an input channel all the same.
    auto preset = juce::JSON::parse (R"({"app": "Kestrava", "type": "channel", "version": 9,
        "channel": {"id": 1, "kind": "master", "name": "Fost master", "limiter": false, "gainDb": -3,
                    "input": {"type": "loopback"}, "output": {"type": "hardware", "first": 2}}})");
    // A juce::var that holds an object refers to it and does not copy it. Setting the inserts on
    // stored therefore changes preset as well, which is what gets written.
    auto stored = preset["channel"];
    setVarProperty (stored, "inserts", inserts);
    const auto file = fileWith (rig, "Amestec.kestravachannel", formatJson (preset).toStdString());
    // The master is the last entry of the channel list. Its stored form is kept because the preset
    // calls itself a master and carries a limiter setting, neither of which may reach the real
    // one.
    const auto masterBefore = formatJson (rig.session->channelToVar (rig.mixer.channels.back()));

    const auto result = loadPreset (rig, file);
    ASSERT_TRUE (result.called);
    EXPECT_TRUE (result.ok);
    const juce::String badState = ": starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita.";
    // One message for each entry that went wrong, in the order of the file. The entries left out
    // and the ones started with defaults have different texts.
    EXPECT_EQ (result.messages.joinIntoString ("|"),
               "Ls: plugin-ul nu este in catalog; scanati plugin-urile, apoi deschideti din nou sesiunea."
               "|ZamGate: plugin-ul nu este in catalog; scanati plugin-urile, apoi deschideti din nou sesiunea."
               "|" + latency.name + badState + "|" + latency.name + badState)
        << "sidechains are not restored from a preset, so none fails";
    // Neither file may even be opened as a library, since loading one already runs its code.
    // Searching for the elsewhere folder tells the copy from the catalogued ZamComp, which is
    // loaded legitimately.
    EXPECT_FALSE (mappedIntoThisProcess ("/bin/ls"));
    EXPECT_FALSE (mappedIntoThisProcess (elsewhere.getFullPathName()));

    auto* channel = rig.channelNamed ("Fost master");
    ASSERT_NE (channel, nullptr);
    EXPECT_EQ (channel->kind, ChannelKind::input);
    // The file gives nothing but the type, so the other two fields show the values used when they
    // are absent.
    EXPECT_EQ (channel->input, (ChannelInput { InputType::loopback, 0, true }));
    EXPECT_EQ (channel->output, (ChannelOutput { OutputType::hardware, 2, {} }));
    EXPECT_EQ (formatJson (rig.session->channelToVar (rig.mixer.channels.back())), masterBefore) << "the master is untouched";

    const auto loaded = rig.host.listInserts (channel->id);
    // The two left-out entries leave no gaps: the latency plug-ins move up to places 0 and 1, and
    // ZamComp follows at 2.
    ASSERT_EQ (loaded.size(), 3u);
    EXPECT_EQ (rig.host.findInsert (loaded[0].slot)->getDescription().fileOrIdentifier, latency.fileOrIdentifier);
    EXPECT_EQ (loaded[0].latency, 512) << "the default state";
    EXPECT_EQ (loaded[1].latency, 512);
    EXPECT_EQ (rig.host.findInsert (loaded[2].slot)->getDescription().fileOrIdentifier, comp.fileOrIdentifier);
}

// Starts a load that needs several steps and interrupts it in two ways. Another preset load must
// be turned away while the first one finishes. A new session must instead drop the first load and
// free the slot at once.
TEST (SessionPresets, aChannelPresetLoadHoldsTheLoadSlotUntilItsLastPlugin)
{
    SessionRig rig;
    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    const auto source = rig.mixer.addChannel (ChannelKind::input, "Sursa");
    // Two plug-ins keep the load going beyond its first creation, so the slot must stay taken
    // between them too.
    insertNow (rig, source, plain);
    insertNow (rig, source, plain);
    const auto file = rig.home.getFolder().getChildFile ("presets/Sursa.kestravachannel");
    ASSERT_TRUE (writeJsonFile (file, rig.session->createChannelPreset (source)));

    struct Case
    {
        const char* name;
        bool newSessionMeanwhile;
    };
    // The order matters: the second case resets the session, and with it goes the source channel
    // that the first case still uses.
    for (const auto& c : { Case { "a second preset load meanwhile", false }, Case { "a new session meanwhile", true } })
    {
        SCOPED_TRACE (c.name);
        int firstDone = 0;
        bool firstOk = false;
        // Read again in each round, because the first round leaves an extra channel behind.
        const auto channelsBefore = rig.mixer.channels.size();
        rig.session->loadChannelPreset (file, [&] (bool ok, const juce::StringArray&) { ++firstDone; firstOk = ok; });
        // Shows that the call has returned with the load still under way. Without this the
        // interruptions below would test nothing.
        ASSERT_TRUE (rig.session->loadInProgress) << "its first plug-in is being created";
        ASSERT_EQ (firstDone, 0);

        if (c.newSessionMeanwhile)
        {
            rig.session->resetToDefault();
            // Creations complete in the order they were asked for: once this one is in place,
            // the one the preset had under way has been dealt with.
            insertNow (rig, rig.mixer.masterId, plain);
            EXPECT_EQ (firstDone, 0) << "an abandoned load never reports";
            EXPECT_FALSE (rig.session->loadInProgress);
            EXPECT_EQ (rig.mixer.channels.size(), 2u);
            EXPECT_EQ (rig.channelNamed ("Sursa"), nullptr);
            continue;
        }

        // Refused within the call, without waiting for a turn: called is already true before any
        // messages are pumped.
        SessionRig::Result second;
        rig.session->loadChannelPreset (file, [&second] (bool ok, const juce::StringArray& messages) { second = { true, ok, messages }; });
        EXPECT_TRUE (second.called);
        EXPECT_FALSE (second.ok);
        EXPECT_EQ (second.messages.joinIntoString ("|"), "O incarcare este deja in curs.");

        ASSERT_TRUE (test::pumpUntil ([&] { return firstDone > 0; }, 30000));
        EXPECT_TRUE (firstOk);
        EXPECT_FALSE (rig.session->loadInProgress);
        EXPECT_EQ (rig.mixer.channels.size(), channelsBefore + 1) << "only the first load added a channel";
        // The last channel of that name is the loaded one. Both of its plug-ins are there, so the
        // refused load did not cut the first one short.
        EXPECT_EQ (rig.host.listInserts (channelsNamed (rig, "Sursa").back()->id).size(), 2u);
    }
}

// Saves the state of one instance, checks the file's fields, then loads it into a new instance in
// a new session. Unlike a channel preset, it loads within the call, and an empty string means
// success.
TEST (SessionPresets, aPluginPresetCarriesAStateToAnotherInstanceOfTheSamePlugin)
{
    SessionRig rig;
    juce::PluginDescription latency;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));
    const auto a = rig.mixer.addChannel (ChannelKind::input, "A");
    const auto latencyA = insertNow (rig, a, latency);
    // 2048 is not the plug-in's initial value, so finding it in a new instance proves that it came
    // from the preset.
    ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (latencyA)->getInstance(), "latency=00512", "latency=02048"));
    const auto latencyState = stateOf (rig, latencyA);

    const auto folder = rig.home.getFolder().getChildFile ("presets");
    const auto latencyFile = folder.getChildFile ("Latenta.kestravapreset");
    ASSERT_TRUE (rig.session->savePluginPreset (latencyA, latencyFile));

    const auto document = juce::JSON::parse (latencyFile);
    EXPECT_EQ (keysOf (document).joinIntoString (","), "app,type,version,plugin,name,state");
    EXPECT_EQ (document["type"].toString(), "plugin");
    // The plug-in is recorded by its identifier string, which is what ties the preset to it. The
    // name is stored alongside for people to read.
    EXPECT_EQ (document["plugin"].toString(), latency.createIdentifierString());
    EXPECT_EQ (document["name"].toString(), latency.name);
    EXPECT_EQ (document["state"].toString(), latencyState.toBase64Encoding());

    // Another session, another channel, new instances: the states follow.
    rig.session->newSessionAndForget();
    const auto b = rig.mixer.channels.front().id;
    const auto latencyB = insertNow (rig, b, latency);
    EXPECT_EQ (rig.session->loadPluginPreset (latencyB, latencyFile), "");
    EXPECT_TRUE (stateOf (rig, latencyB) == latencyState);
    EXPECT_TRUE (test::pumpUntil ([&] { return rig.host.listInserts (b)[0].latency == 2048; }));

    // A preset whose state is empty loads and leaves the plug-in as it was.
    auto empty = document;
    setVarProperty (empty, "state", "0.");
    const auto emptyFile = folder.getChildFile ("Gol.kestravapreset");
    ASSERT_TRUE (writeJsonFile (emptyFile, empty));
    EXPECT_EQ (rig.session->loadPluginPreset (latencyB, emptyFile), "");
    EXPECT_TRUE (stateOf (rig, latencyB) == latencyState);
}

// Tries presets that are not presets, that belong to another plug-in, or whose state is damaged.
// Each must give its own error text and leave the state of the targeted plug-in byte for byte the
// same.
TEST (SessionPresets, aPluginPresetThatDoesNotFitIsRefusedAndLeavesThePluginAsItWas)
{
    SessionRig rig;
    juce::PluginDescription latency, plain, comp, eq;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamEQ2"), eq));
    const auto channel = rig.mixer.addChannel (ChannelKind::input, "In");
    const auto target = insertNow (rig, channel, latency);
    const auto plainSlot = insertNow (rig, channel, plain);
    const auto compSlot = insertNow (rig, channel, comp);
    const auto eqSlot = insertNow (rig, channel, eq);
    // 100 is not the initial 512, so a refusal that quietly reset the plug-in to its defaults
    // would be caught as well.
    ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (target)->getInstance(), "latency=00512", "latency=00100"));

    const auto folder = rig.home.getFolder().getChildFile ("presets");
    const auto compFile = folder.getChildFile ("Comp.kestravapreset");
    const auto plainFile = folder.getChildFile ("Plain.kestravapreset");
    ASSERT_TRUE (rig.session->savePluginPreset (compSlot, compFile));
    ASSERT_TRUE (rig.session->savePluginPreset (plainSlot, plainFile));
    ASSERT_TRUE (rig.session->savePluginPreset (target, folder.getChildFile ("Latenta.kestravapreset")));
    const auto good = juce::JSON::parse (folder.getChildFile ("Latenta.kestravapreset"));

    // Makes a damaged version of a good preset in which the state is the one thing changed. The
    // format and parse round trip gives a separate object each time, since a plain copy of the var
    // would share it and carry one case's damage into the next. A void state removes the property.
    const auto withState = [&] (const juce::var& state)
    {
        return [&, state] {
            auto copy = juce::JSON::parse (formatJson (good));
            if (state.isVoid())
                copy.getDynamicObject()->removeProperty ("state");
            else
                setVarProperty (copy, "state", state);
            return fileWith (rig, "Rau.kestravapreset", formatJson (copy).toStdString());
        };
    };
    const auto text = [&rig] (std::string content)
    {
        return [&rig, content] { return fileWith (rig, "Rau.kestravapreset", content); };
    };

    // Two stages of refusal: this text is for a file that is no plug-in preset, the next for a
    // proper preset of the right plug-in whose state cannot be decoded.
    const juce::String notAPreset = "Fisierul nu este un preset de plugin Kestrava valid.";
    const juce::String badState = "Starea din preset nu poate fi citita.";

    struct Case
    {
        const char* name;
        std::function<juce::File()> write;
        SlotId slot;
        juce::String error;
    };
    // The damaged states target the same plug-in as the good preset, so they get past the check of
    // the identifier and fail at the state. In "10.AAAA", four characters of six bits carry 3
    // bytes where 10 are promised.
    const Case cases[] = {
        { "a missing file", [&] { return folder.getChildFile ("Lipsa.kestravapreset"); }, target, notAPreset },
        { "an empty file", text (""), target, notAPreset },
        { "not JSON", text ("Kestrava preset"), target, notAPreset },
        { "another program's", text (R"({"app": "Altceva", "type": "plugin", "plugin": "x", "state": "0."})"), target, notAPreset },
        { "a channel preset", text (R"({"app": "Kestrava", "type": "channel", "channel": {}})"), target, notAPreset },
        { "nesting beyond the reader's limit",
          text (R"({"app": "Kestrava", "type": "plugin", "x": )" + std::string (100000, '[') + std::string (100000, ']') + "}"),
          target, notAPreset },
        { "ZamComp's preset for ZamEQ2", [&] { return compFile; }, eqSlot, "Presetul este pentru alt plugin (ZamComp)." },
        { "ZamComp's preset for the latency plug-in", [&] { return compFile; }, target, "Presetul este pentru alt plugin (ZamComp)." },
        { "the same binary from another bundle", [&] { return plainFile; }, target,
          "Presetul este pentru alt plugin (" + plain.name + ")." },
        { "no state", withState ({}), target, badState },
        { "a state that is no number of bytes", withState ("hello"), target, badState },
        { "a negative byte count", withState ("-1.AAAA"), target, badState },
        { "fewer characters than its count", withState ("10.AAAA"), target, badState },
        { "a huge byte count", withState ("2000000000.AAAA"), target, badState },
        { "a state that is a number", withState (5), target, badState },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Read from the slot the case aims at, because the ZamEQ2 case targets a different plug-in
        // from the others.
        const auto before = stateOf (rig, c.slot);
        EXPECT_EQ (rig.session->loadPluginPreset (c.slot, c.write()), c.error);
        EXPECT_TRUE (stateOf (rig, c.slot) == before) << "the plug-in keeps its state";
    }
    // After the whole table the host still reports the latency set at the start, so the refusals
    // changed neither the state nor what the mixer works with.
    EXPECT_TRUE (test::pumpUntil ([&] { return rig.host.listInserts (channel)[0].latency == 100; }));
}

} // namespace kestrava
