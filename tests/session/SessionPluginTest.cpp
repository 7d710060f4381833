// The plug-in restore chain with real plug-ins: the project's test plug-ins and zam-plugins.

#include "session/Session.h"

#include "session/DocumentValues.h"
#include "session/SessionRecovery.h"
#include "SessionRig.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrava
{

using test::SessionRig;

namespace
{
    /** The document with every channel id replaced by the channel's position in the list, so
        that a rebuilt session compares equal to the saved one. */
    juce::String normalised (const juce::var& document)
    {
        // Reparsing the formatted text gives a deep copy. A juce::var holding an object shares it,
        // so remapping the argument directly would also rewrite the caller's saved document.
        auto copy = juce::JSON::parse (formatJson (document));
        std::map<int, int> positions;
        auto* channels = copy["channels"].getArray();
        for (int i = 0; i < channels->size(); ++i)
            positions[(int) channels->getReference (i)["id"]] = i + 1000;

        // The map must be complete before the first call, because a channel may refer to one that
        // stands later in the list.
        const auto remap = [&positions] (juce::var object, const char* key)
        {
            // An id of 0, or an absent key, which also reads as 0, is left alone. A known id
            // becomes its position plus 1000, so the second channel's id turns into 1001 wherever
            // it is used. An id that no channel has is negated, 42 into -42, so a dangling
            // reference stays visible and cannot pass for a position.
            const auto id = (int) object[key];
            if (id != 0)
                setVarProperty (object, key, positions.count (id) > 0 ? positions[id] : -id);
        };

        // The nested vars are passed by value but share their objects with the copy, so the
        // remapping writes into the copy itself.
        for (auto& channel : *channels)
        {
            remap (channel, "id");
            remap (channel["output"], "channel");
            remap (channel["midi"], "source");
            for (auto& send : *channel["sends"].getArray())
                remap (send, "target");
            for (auto& insert : *channel["inserts"].getArray())
            {
                remap (insert, "sidechain");
                for (auto& route : *insert["auxRoutes"].getArray())
                    remap (route, "target");
            }
        }
        // The learn list may be missing from a document, in which case getArray gives null and
        // there is nothing to remap.
        if (auto* learn = copy["midi"]["learn"].getArray())
            for (auto& entry : *learn)
                remap (entry, "channel");
        return formatJson (copy);
    }

    // Reads the state from the live instance rather than from a document, so the comparison does
    // not depend on how documents encode it. The slot must exist, since the lookup is dereferenced
    // directly.
    juce::MemoryBlock stateOf (SessionRig& rig, SlotId slot)
    {
        juce::MemoryBlock state;
        rig.host.findInsert (slot)->getInstance().getStateInformation (state);
        return state;
    }

    // What must be the same for an insert before saving and after loading. The slot id is left
    // out: inserts are matched by their place in the chain.
    struct InsertSnapshot
    {
        juce::String file;
        juce::MemoryBlock state;
        int latency = 0;
        bool bypassed = false;
    };

    // The outer index follows the mixer's channel order and the inner one the chain order. A
    // channel without inserts still adds an empty list, so the same index means the same channel
    // in two snapshots.
    std::vector<std::vector<InsertSnapshot>> snapshot (SessionRig& rig)
    {
        std::vector<std::vector<InsertSnapshot>> result;
        for (const auto& channel : rig.mixer.channels)
        {
            auto& inserts = result.emplace_back();
            for (const auto& info : rig.host.listInserts (channel.id))
                inserts.push_back ({ rig.host.findInsert (info.slot)->getDescription().fileOrIdentifier,
                                     stateOf (rig, info.slot), info.latency, info.bypassed });
        }
        return result;
    }

    // Makes the host's asynchronous insertion look synchronous by pumping the message loop until
    // the callback has delivered a slot or an error. On failure the returned slot is not valid.
    // The checks are EXPECT, as ASSERT cannot be used in a function that returns a value. The
    // tests rely on -1 adding at the end of the chain.
    SlotId insertNow (SessionRig& rig, ChannelId channel, const juce::PluginDescription& description)
    {
        SlotId slot;
        juce::String error;
        rig.host.insertPlugin (channel, description, -1, [&] (SlotId s, const juce::String& e) { slot = s; error = e; });
        EXPECT_TRUE (test::pumpUntil ([&] { return slot.isValid() || error.isNotEmpty(); }, 30000)) << description.name;
        EXPECT_TRUE (error.isEmpty()) << error;
        return slot;
    }

    // Builds a session document by hand with nothing but the type markers and the channels, in the
    // order given. Sections such as transport and MIDI learn are absent, so the tests using it
    // also depend on the loader accepting that.
    juce::var documentOf (std::initializer_list<juce::var> channels)
    {
        juce::var document (new juce::DynamicObject());
        setVarProperty (document, "app", "Kestrava");
        setVarProperty (document, "type", "session");
        juce::Array<juce::var> list;
        for (const auto& c : channels)
            list.add (c);
        setVarProperty (document, "channels", list);
        return document;
    }

    // The id matters only within the document, and the caller keeps it unique there. The plug-ins
    // become inserts in vector order, and naming one twice gives two separate inserts.
    juce::var channelWith (int id, const char* kind, const char* name, const std::vector<juce::PluginDescription>& plugins)
    {
        juce::var channel (new juce::DynamicObject());
        setVarProperty (channel, "id", id);
        setVarProperty (channel, "kind", kind);
        setVarProperty (channel, "name", name);
        juce::var output (new juce::DynamicObject());
        setVarProperty (output, "type", "hardware");
        setVarProperty (channel, "output", output);
        juce::Array<juce::var> inserts;
        for (const auto& p : plugins)
        {
            juce::var insert (new juce::DynamicObject());
            setVarProperty (insert, "name", p.name);
            // The whole description goes in as XML text, the form from which the restore gets the
            // description it hands to the catalogue lookup.
            setVarProperty (insert, "description", p.createXml()->toString());
            // The restore accepts this state without a message; the start-up test below expects an
            // empty message list from such a document.
            setVarProperty (insert, "state", "0.");
            inserts.add (insert);
        }
        setVarProperty (channel, "inserts", inserts);
        return channel;
    }

    // Names come from the plug-in files, without folder or extension, not from the names the
    // plug-ins report. An unknown channel gives an empty list, just as an empty chain does, so a
    // test that must tell them apart has to look the channel up itself.
    std::vector<juce::String> chainOf (SessionRig& rig, const std::string& channel)
    {
        std::vector<juce::String> names;
        if (auto* c = rig.channelNamed (channel))
            for (const auto& info : rig.host.listInserts (c->id))
                names.push_back (juce::File (rig.host.findInsert (info.slot)->getDescription().fileOrIdentifier).getFileNameWithoutExtension());
        return names;
    }
}

// Sets values across transport, engine, mixer, inserts and MIDI learn, saves, clears, and loads
// into a new Session. Two comparisons follow: the documents, which cover what is written to the
// file, and the live plug-ins, which show that the states really reached the instances.
TEST (SessionPlugins, aSessionWithRealPluginsSurvivesSaveClearAndOpen)
{
    SessionRig rig;
    juce::PluginDescription comp, eq, plain, sidechain, multiOut, midiPlugin, latency;
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamEQ2"), eq));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestSidechain"), sidechain));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestMultiOut"), multiOut));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestMidi"), midiPlugin));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));

    auto& mixer = rig.mixer;
    auto& transport = rig.engine.transport;
    // 97.25 has an exact binary representation, which lets the tempo be compared with EXPECT_EQ at
    // the end instead of with a tolerance.
    transport.setTempo (97.25);
    transport.numerator = 3;
    transport.denominator = 8;
    transport.countInBars = 1;
    transport.setPunchRange (2.0, 6.5);
    transport.punchEnabled = true;
    rig.engine.metronome.enabled = true;
    rig.engine.metronome.gain = 0.25f;
    rig.engine.clockFollower.enabled = true;
    rig.engine.clockSendEnabled = false;
    ASSERT_TRUE (rig.engine.midiOutput.setOutputEnabled ("Out B", true));
    rig.engine.link.setStartStopSync (true);
    rig.engine.link.setEnabled (true);
    rig.recorder.format = 1;

    // The drum emoji lies outside the Basic Multilingual Plane: four bytes in UTF-8 and a
    // surrogate pair in UTF-16. The name therefore also tests the text encoding of the file.
    const auto drums = mixer.addChannel (ChannelKind::input, std::string (u8"Tobe \U0001F941"));
    const auto bass = mixer.addChannel (ChannelKind::input, "Bas");
    const auto keys = mixer.addChannel (ChannelKind::input, "Clape");
    const auto aux = mixer.addChannel (ChannelKind::bus, "Aux");
    const auto group = mixer.addChannel (ChannelKind::group, "Grup");
    mixer.setInput (drums, { InputType::hardware, 0, true });
    mixer.setInput (bass, { InputType::hardware, 1, false });
    // From here on channels refer to each other by id, through outputs, a send, a MIDI source, a
    // sidechain and aux routes. A restore has to carry all of these over to the ids of the rebuilt
    // channels.
    mixer.setOutput (drums, { OutputType::channel, 0, group });
    mixer.setOutput (bass, { OutputType::channel, 0, group });
    mixer.setGainDb (bass, -4.5f);
    const auto send = mixer.addSend (drums, aux);
    mixer.setSendGainDb (drums, send, -9.0f);
    ChannelMidi keysMidi { true, 2, drums };
    ASSERT_TRUE (mixer.setMidi (keys, keysMidi));
    mixer.setMidiToDevices (keys, true);

    // Three inserts on one channel keep their order; states, bypass and latency come back.
    const auto c1 = insertNow (rig, drums, comp);
    const auto c2 = insertNow (rig, drums, eq);
    const auto c3 = insertNow (rig, drums, latency);
    // Both texts have five digits, so the edited state keeps its length. 1024 also differs from
    // the default of 512, so a plug-in restored without its state would be noticed.
    ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (c3)->getInstance(), "latency=00512", "latency=01024"));
    // Bypassing the middle insert of three makes a flag restored one place too early or too late
    // show up in the snapshot comparison.
    rig.host.setBypassed (c2, true);
    const auto sc = insertNow (rig, bass, sidechain);
    ASSERT_TRUE (rig.host.setSidechain (sc, drums));
    const auto mo = insertNow (rig, keys, multiOut);
    // Routes 0 and 2 are set and 1 is skipped, so a restore that closed the gap and numbered the
    // routes by list position would give a different document.
    ASSERT_TRUE (rig.host.setAuxRoute (mo, 0, aux));
    ASSERT_TRUE (rig.host.setAuxRoute (mo, 2, group));
    insertNow (rig, keys, midiPlugin);
    insertNow (rig, mixer.masterId, plain);
    // Moves a parameter of the compressor after insertion, so that its saved state is not simply
    // the one it was created with.
    rig.host.findInsert (c1)->getInstance().getParameters()[0]->setValueNotifyingHost (0.8f);
    // Two mappings aim at a channel and two at global commands without one. The first one's
    // channel is checked by name after loading, because the bass channel may have a new id by
    // then.
    rig.midiLearn.setMappings ({ { { true, 1, 7 }, { MidiLearnTarget::Kind::fader, bass }, 90 },
                                 { { true, 1, 8 }, { MidiLearnTarget::Kind::mute, drums }, 0 },
                                 { { false, 10, 36 }, { MidiLearnTarget::Kind::playStop, {} }, 127 },
                                 { { false, 10, 37 }, { MidiLearnTarget::Kind::metronome, {} }, 0 } });

    // Has to come after the last edit and before the clear, as it reads the live instances.
    const auto before = snapshot (rig);
    // The latency change reaches the host through the message loop. The four insertions made after
    // the edit pump that loop, so moving the edit below them could make this check fail.
    ASSERT_EQ (rig.host.listInserts (drums)[2].latency, 1024);

    const auto file = rig.home.getFolder().getChildFile ("sets/Round Trip.kestrava");
    rig.session->currentFile = file;
    const auto saved = rig.session->createDocument();
    ASSERT_TRUE (writeJsonFile (file, saved));
    EXPECT_EQ (saved["channels"][0]["inserts"].size(), 3);

    // The insert object's keys in their order; the description's CR LF only as escapes.
    juce::StringArray insertKeys;
    // JUCE keeps an object's properties in insertion order, so this loop sees the keys in the
    // order in which they were written.
    for (const auto& property : saved["channels"][0]["inserts"][2].getDynamicObject()->getProperties())
        insertKeys.add (property.name.toString());
    EXPECT_EQ (insertKeys.joinIntoString (","), "name,description,state,bypassed,sidechain,auxRoutes");
    EXPECT_EQ (saved["channels"][0]["inserts"][2]["name"].toString(), latency.name);
    const auto text = file.loadFileAsString();
    EXPECT_FALSE (text.containsChar ('\r'));
    // The doubled backslashes stand for the literal characters backslash, r, backslash, n in the
    // file, not for line breaks.
    EXPECT_TRUE (text.contains ("?>\\r\\n\\r\\n<PLUGIN"));

    // The clear must leave nothing but the master. Tempo, link and recording format are then set
    // to values other than the saved ones, so that a load which skipped them could not pass by
    // finding the old values still there.
    rig.session->clear();
    ASSERT_EQ (mixer.channels.size(), 1u);
    ASSERT_TRUE (rig.midiLearn.getMappings().empty());
    transport.setTempo (150.0);
    rig.engine.link.setEnabled (false);
    rig.recorder.format = 0;

    // Each plug-in is asked for only once the one before it is in place.
    rig.lookups = 0;
    bool oneAtATime = true;
    // The lookup is handed over at construction, so counting its calls takes a new Session.
    rig.session = std::make_unique<Session> (rig.engine, mixer, rig.host, rig.midiLearn, rig.recorder, [&] (const juce::PluginDescription& stored)
    {
        size_t inPlace = 0;
        for (const auto& c : mixer.channels)
            inPlace += c.inserts.size();
        // With n lookups made so far, n plug-ins must already sit in the mixer: the third lookup
        // finds the counter at 2 and has to count two inserts. The flag stays false after one
        // violation. The rule holds here because no plug-in is expected to fail.
        oneAtATime = oneAtATime && inPlace == (size_t) rig.lookups;
        ++rig.lookups;
        return CatalogueMatch::find (rig.catalogue.getTypes(), rig.catalogue.getBlacklistedFiles(), stored);
    });

    const auto result = rig.load (file);
    ASSERT_TRUE (result.called);
    EXPECT_TRUE (result.ok);
    EXPECT_EQ (result.messages.joinIntoString ("|"), "");
    EXPECT_TRUE (oneAtATime);
    // Three on the drums, one on the bass, two on the keys and one on the master.
    EXPECT_EQ (rig.lookups, 7);

    EXPECT_EQ (normalised (rig.session->createDocument()), normalised (saved));

    // Plug-ins report latency changes through the message loop.
    test::pumpUntil ([&] { return mixer.planLatency == 1024; });
    // Taken only after the pump above, as a plug-in's latency could otherwise still be the old
    // one. The pump's result is not checked there; a timeout shows in the plan latency check at
    // the end.
    const auto after = snapshot (rig);
    // The sizes are asserted, not just expected, because the loops below index both snapshots with
    // the same numbers.
    ASSERT_EQ (after.size(), before.size());
    for (size_t c = 0; c < before.size(); ++c)
    {
        ASSERT_EQ (after[c].size(), before[c].size()) << "channel " << c;
        for (size_t i = 0; i < before[c].size(); ++i)
        {
            SCOPED_TRACE ("channel " + std::to_string (c) + ", insert " + std::to_string (i));
            EXPECT_EQ (after[c][i].file, before[c][i].file);
            EXPECT_TRUE (after[c][i].state == before[c][i].state) << "the plug-in's state bytes";
            EXPECT_EQ (after[c][i].latency, before[c][i].latency);
            EXPECT_EQ (after[c][i].bypassed, before[c][i].bypassed);
        }
    }
    EXPECT_EQ (transport.getTempo(), 97.25);
    ASSERT_EQ (rig.midiLearn.getMappings().size(), 4u);
    EXPECT_EQ (rig.midiLearn.getMappings()[0].target.channel, rig.channelNamed ("Bas")->id);
    EXPECT_TRUE (rig.engine.link.isEnabled());
    EXPECT_EQ (rig.recorder.format, 1);
    EXPECT_EQ (mixer.planLatency, 1024) << "the restored plan compensates the restored latency";
}

// Runs two plug-ins through three kinds of document, bypassed and not, which makes twelve rounds.
// Each round edits a parameter, saves, clears, restores and reads the parameter from the new
// instance.
TEST (SessionPlugins, anEditThatNoBlockHasReachedComesBackFromEveryKindOfDocument)
{
    // No device runs: no block ever gives the processors what their editors changed.
    SessionRig rig;
    ASSERT_FALSE (rig.engine.isDeviceRunning());

    enum class Edit { genericEditor, componentHandler };
    // The description starts empty and is filled in by addToCatalogue, which is why the array is
    // not const and the loop that registers the plug-ins takes references.
    struct Plugin { const char* name; juce::File bundle; const char* parameter; Edit edit; juce::PluginDescription description; };
    Plugin plugins[] = {
        { "ZamComp, through the generic editor", test::zamBundle ("ZamComp"), "Threshold", Edit::genericEditor, {} },
        { "test plug-in, through its editor's component handler", test::testPluginBundle ("KestravaTestProcessedState"),
          "Level", Edit::componentHandler, {} },
    };
    for (auto& p : plugins)
        ASSERT_TRUE (rig.addToCatalogue (p.bundle, p.description));

    enum class Document { session, channelPreset, pluginPreset };
    struct Kind { const char* name; Document document; };
    const Kind kinds[] = { { "session", Document::session },
                           { "channel preset", Document::channelPreset },
                           { "plug-in preset", Document::pluginPreset } };
    const auto folder = rig.home.getFolder().getChildFile ("sets");

    const auto valueIn = [&rig] (const char* channel, const char* parameter) -> float
    {
        auto* c = rig.channelNamed (channel);
        // Parameter values run from 0 to 1, so -1 cannot be mistaken for one. A missing channel or
        // a wrong number of inserts thus fails the comparison instead of being dereferenced.
        if (c == nullptr || c->inserts.size() != 1)
            return -1.0f;
        return test::findParameter (rig.host.findInsert (c->inserts[0].id)->getInstance(), parameter)->getValue();
    };

    for (const auto& p : plugins)
    {
        for (const auto& k : kinds)
        {
            for (const bool bypassed : { true, false })
            {
                SCOPED_TRACE (juce::String (p.name) + ", " + k.name + (bypassed ? ", bypassed" : ""));
                // Removes the previous round's channel, so that looking up "Voce" by name cannot
                // find an old one.
                rig.session->clear();
                const auto voice = rig.mixer.addChannel (ChannelKind::input, "Voce");
                const auto slot = insertNow (rig, voice, p.description);
                ASSERT_TRUE (slot.isValid());
                rig.host.setBypassed (slot, bypassed);
                // The reference belongs to the insert that the clear below removes, so it must not
                // be used once the document has been written.
                auto& instance = rig.host.findInsert (slot)->getInstance();
                // The round proves something only as long as 0.25 is not the parameter's default;
                // keep that in mind when changing the plug-in or the parameter.
                ASSERT_TRUE (p.edit == Edit::genericEditor ? test::editAsTheGenericEditorDoes (instance, p.parameter, 0.25f)
                                                           : test::editThroughComponentHandler (p.bundle, instance, p.parameter, 0.25f));

                switch (k.document)
                {
                    case Document::session:
                    {
                        const auto file = folder.getChildFile ("Editat.kestrava");
                        ASSERT_TRUE (writeJsonFile (file, rig.session->createDocument()));
                        rig.session->clear();
                        ASSERT_TRUE (rig.load (file).ok);
                        break;
                    }
                    case Document::channelPreset:
                    {
                        const auto file = folder.getChildFile ("Voce.kestravachannel");
                        // Must be created before the clear, while the channel id still names a
                        // channel. Loading the preset then brings the channel back itself, so none
                        // is added here.
                        ASSERT_TRUE (writeJsonFile (file, rig.session->createChannelPreset (voice)));
                        rig.session->clear();
                        bool done = false;
                        // The flag takes the value of ok, so a failed load leaves it false and
                        // shows up as a timeout of the wait below.
                        rig.session->loadChannelPreset (file, [&done] (bool ok, const juce::StringArray&) { done = ok; });
                        ASSERT_TRUE (test::pumpUntil ([&done] { return done; }, 30000));
                        break;
                    }
                    case Document::pluginPreset:
                    {
                        const auto file = folder.getChildFile ("Editat.kestravapreset");
                        ASSERT_TRUE (rig.session->savePluginPreset (slot, file));
                        rig.session->clear();
                        // Unlike the other two kinds, a plug-in preset is loaded into an existing
                        // insert, so a channel and a fresh instance are made first. An empty
                        // string from the load means success.
                        const auto fresh = insertNow (rig, rig.mixer.addChannel (ChannelKind::input, "Voce"), p.description);
                        ASSERT_EQ (rig.session->loadPluginPreset (fresh, file), "");
                        break;
                    }
                }

                // The small tolerance allows for rounding on the way through the plug-in's state.
                // The -1 for a missing insert is far outside it.
                EXPECT_NEAR (valueIn ("Voce", p.parameter), 0.25f, 1.0e-4f) << "what the editor showed";
                // For a plug-in preset the test makes the insert itself and never bypasses it, so
                // there is no restored bypass to compare.
                if (k.document != Document::pluginPreset)
                {
                    EXPECT_EQ (rig.host.isBypassed (rig.channelNamed ("Voce")->inserts[0].id), bypassed);
                }
            }
        }
    }
}

// Puts the same plug-in in the chain twice, first with an unreadable state and then with a good
// one. This shows that the failure costs neither the first insert nor the state of the second.
TEST (SessionPlugins, aStateThatDoesNotDecodeLeavesTheDefaultAndSaysSo)
{
    SessionRig rig;
    juce::PluginDescription latency;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));

    // Both inserts start out identical; their states are replaced below.
    auto document = documentOf ({ channelWith (1, "input", "L", { latency, latency }) });
    juce::MemoryBlock edited;
    {
        juce::String error;
        juce::PluginDescription d;
        // A separate instance outside the rig supplies genuine state bytes. The enclosing block
        // destroys it before the session is loaded.
        auto instance = test::createPluginInstance (rig.manager.formatManager, test::testPluginBundle ("KestravaTestLatency"),
                                                    48000.0, 256, d, error);
        ASSERT_NE (instance, nullptr) << error;
        ASSERT_TRUE (test::replaceInPluginState (*instance, "latency=00512", "latency=02048"));
        instance->getStateInformation (edited);
    }
    // These vars share their objects with the document, so setting a property on them changes the
    // document that is loaded.
    auto first = document["channels"][0]["inserts"][0], second = document["channels"][0]["inserts"][1];
    setVarProperty (first, "state", "12345.AAAA");
    setVarProperty (second, "state", DocumentValues::encodeState (edited));

    const auto result = rig.loadText (formatJson (document).toStdString());
    ASSERT_TRUE (result.ok);
    // The comparison is with the entire list, so it also shows that the second insert produced no
    // message.
    EXPECT_EQ (result.messages.joinIntoString ("|"),
               latency.name + ": starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita.");
    const auto channel = rig.channelNamed ("L")->id;
    ASSERT_EQ (rig.host.listInserts (channel).size(), 2u);
    // The plug-in reports its new latency through the message loop.
    EXPECT_TRUE (test::pumpUntil ([&] { return rig.host.listInserts (channel)[1].latency == 2048; }));
    // Read after the wait for the second insert, so a latency change from the first one would have
    // had its chance to arrive too.
    EXPECT_EQ (rig.host.listInserts (channel)[0].latency, 512) << "the default state";
}

// Starts restoring A and, while its first plug-in is still being created, either opens B or resets
// to a new session. The late result must then be dropped without touching the mixer or calling A's
// callback.
TEST (SessionPlugins, aSupersededRestoreStopsAndWhatItWasCreatingDoesNotStay)
{
    SessionRig rig;
    juce::PluginDescription plain, latency, comp;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));

    // A's first plug-in goes to the master, which survives any clear.
    const auto a = rig.writeDocument (formatJson (documentOf ({ channelWith (1, "master", "MASTER", { plain, plain }),
                                                                channelWith (2, "input", "A in", { latency }) }))
                                          .toStdString(),
                                      "A.kestrava");
    // B's master has no inserts, so anything found there afterwards can only have come from A.
    const auto b = rig.writeDocument (formatJson (documentOf ({ channelWith (1, "input", "B in", { comp, latency }),
                                                                channelWith (2, "master", "MASTER", {}) }))
                                          .toStdString(),
                                      "B.kestrava");

    struct Case
    {
        const char* name;
        bool newSessionInstead;
    };
    for (const auto& c : { Case { "open B while A's plug-in is being created", false },
                           Case { "a new session while A restores", true } })
    {
        SCOPED_TRACE (c.name);
        int aDone = 0, bDone = 0;
        bool bOk = false;
        // The superseded restore never calls back, so the slot id counter serves as the sign that
        // its pending creation has ended. It is read anew for each case, since the first case has
        // already used up ids.
        const auto slotsBefore = rig.mixer.nextSlotId.load();
        rig.session->loadFromFile (a, [&] (bool, const juce::StringArray&) { ++aDone; });
        ASSERT_TRUE (rig.session->loadInProgress) << "A's first plug-in is still being created";

        if (c.newSessionInstead)
            rig.session->resetToDefault();
        else
            rig.session->loadFromFile (b, [&] (bool ok, const juce::StringArray&) { ++bDone; bOk = ok; });

        // Until A's pending creation has completed (a slot id of its own) and B has loaded its two.
        const auto slotsExpected = slotsBefore + (c.newSessionInstead ? 1 : 3);
        // From a counter of 10, the new session is reached at 11 (A's one pending creation) and B
        // at 13 (that one plus B's two). Checking before this point would prove nothing, as A's
        // plug-in could still arrive. B must also have reported.
        ASSERT_TRUE (test::pumpUntil ([&] { return rig.mixer.nextSlotId.load() == slotsExpected && (c.newSessionInstead || bDone > 0); },
                                      30000));

        EXPECT_EQ (aDone, 0) << "a superseded restore never reports";
        EXPECT_EQ (rig.channelNamed ("A in"), nullptr);
        EXPECT_TRUE (rig.host.listInserts (rig.mixer.masterId).empty()) << "A's plug-in did not land on the master";
        if (c.newSessionInstead)
        {
            EXPECT_FALSE (rig.session->loadInProgress);
            // The default session has one channel besides the master.
            ASSERT_EQ (rig.mixer.channels.size(), 2u);
            EXPECT_TRUE (rig.host.listInserts (rig.mixer.channels.front().id).empty());
        }
        else
        {
            EXPECT_EQ (bDone, 1);
            EXPECT_TRUE (bOk);
            EXPECT_FALSE (rig.session->loadInProgress);
            EXPECT_EQ (chainOf (rig, "B in"), std::vector<juce::String> ({ "ZamComp", "KestravaTestLatency" }));
            EXPECT_EQ (rig.mixer.channels.size(), 2u);
        }
    }
}

// Deletes a channel whose 20000 plug-ins are still waiting, then checks that each of them is
// reported and that the other channel keeps its own.
TEST (SessionPlugins, aChannelDeletedDuringALongRestoreEndsItsChainWithoutDeepening)
{
    // Each of the deleted channel's plug-ins is refused by the host before it returns; the
    // chain must go on in a loop, not one call deeper per plug-in (which would overflow).
    SessionRig rig;
    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    std::vector<juce::PluginDescription> many (20000, plain);
    const auto file = rig.writeDocument (formatJson (documentOf ({ channelWith (1, "input", "Primul", { plain }),
                                                                   channelWith (2, "input", "Sters", many) }))
                                             .toStdString());

    SessionRig::Result result;
    rig.session->loadFromFile (file, [&result] (bool ok, const juce::StringArray& messages) { result = { true, ok, messages }; });
    // Guards the setup: if the restore had already finished, the deletion below would no longer
    // happen in the middle of it.
    ASSERT_FALSE (result.called);

    // What the strip's delete command does, while the first plug-in is still being created.
    const auto deleted = rig.channelNamed ("Sters")->id;
    // The plug-ins go first, while the mixer still has the channel, and the plan is rebuilt last,
    // so that it is made from the remaining channels. The id was copied beforehand, as erasing
    // invalidates references into the channel list.
    rig.host.removeChannelPlugins (deleted);
    rig.mixer.channels.erase (std::find_if (rig.mixer.channels.begin(), rig.mixer.channels.end(),
                                            [deleted] (const Channel& c) { return c.id == deleted; }));
    rig.mixer.rebuildPlan();

    ASSERT_TRUE (test::pumpUntil ([&] { return result.called; }, 60000));
    EXPECT_TRUE (result.ok);
    // 20000 refusals plus one message about the MIDI settings, which is therefore at index 20000.
    // The surviving channel adds none.
    ASSERT_EQ (result.messages.size(), 20001);
    EXPECT_EQ (result.messages[0], plain.name + ": Canalul nu mai exista.");
    EXPECT_EQ (result.messages[20000], "O legatura MIDI intre canale nu a putut fi refacuta.") << "its MIDI settings, too";
    EXPECT_EQ (chainOf (rig, "Primul"), std::vector<juce::String> ({ "KestravaTest" }));
}

// The Session goes away with a creation still pending, so the late completion must neither call
// the load callback nor continue the chain.
TEST (SessionPlugins, aSessionDestroyedWhileAPluginLoadsHearsNothingMore)
{
    SessionRig rig;
    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    const auto file = rig.writeDocument (formatJson (documentOf ({ channelWith (1, "input", "In", { plain, plain }) })).toStdString());

    bool done = false;
    const auto slotsBefore = rig.mixer.nextSlotId.load();
    rig.session->loadFromFile (file, [&done] (bool, const juce::StringArray&) { done = true; });
    rig.session.reset();

    // The creation under way still completes in the host; nothing asks for the second plug-in.
    ASSERT_TRUE (test::pumpUntil ([&] { return rig.mixer.nextSlotId.load() == slotsBefore + 1; }));
    // The counter above has shown that the creation is over, so a callback triggered by it would
    // have set the flag by now.
    EXPECT_FALSE (done);
    // The one lookup is for the first plug-in, made before the Session was destroyed. A second
    // would mean that the chain had gone on without its owner.
    EXPECT_EQ (rig.lookups, 1);
}

// A marker file exists while the start-up restore runs. Opening B supersedes that restore, which
// must remove the marker although it never completes, or the next start would have a leftover
// marker to report.
TEST (SessionPlugins, openingAnotherFileDuringTheStartUpRestoreGivesNoFalseMessageAtTheNextStart)
{
    SessionRig rig;
    juce::PluginDescription plain;
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTest"), plain));
    const auto a = rig.writeDocument (formatJson (documentOf ({ channelWith (1, "input", "A in", { plain }) })).toStdString(), "A.kestrava");
    const auto b = rig.writeDocument (formatJson (documentOf ({ channelWith (1, "input", "B in", { plain }) })).toStdString(), "B.kestrava");
    // Decides which file openLastSession opens; without it there would be no restore of A to
    // interrupt.
    Session::rememberLastSession (a);

    const auto marker = Session::getStartupMarkerFile();
    bool startupDone = false;
    rig.session->openLastSession ([&] (bool, const juce::StringArray&) { startupDone = true; });
    ASSERT_TRUE (marker.existsAsFile()) << "the start-up restore runs";

    const auto result = rig.load (b);
    ASSERT_TRUE (result.ok);
    EXPECT_FALSE (marker.exists()) << "the superseded start-up restore gave its marker up";
    EXPECT_FALSE (startupDone);

    // The next start.
    rig.session = std::make_unique<Session> (rig.engine, rig.mixer, rig.host, rig.midiLearn, rig.recorder, [&rig] (const juce::PluginDescription& stored)
    {
        return CatalogueMatch::find (rig.catalogue.getTypes(), rig.catalogue.getBlacklistedFiles(), stored);
    });
    // This second start has to come up with B and not A, which also shows that opening B made it
    // the remembered session.
    SessionRig::Result next;
    rig.session->openLastSession ([&] (bool ok, const juce::StringArray& messages) { next = { true, ok, messages }; });
    ASSERT_TRUE (test::pumpUntil ([&] { return next.called; }, 30000));
    EXPECT_TRUE (next.ok);
    EXPECT_EQ (next.messages.joinIntoString ("|"), "");
    EXPECT_EQ (chainOf (rig, "B in"), std::vector<juce::String> ({ "KestravaTest" }));
}

// Every round has two halves: writing without a change must leave no recovery file, and writing
// after the edit must produce one equal to the current document.
TEST (SessionPlugins, insertsTheirStatesAndTheirBypassAreChangesTheRecoveryDocumentKeeps)
{
    SessionRig rig;
    juce::PluginDescription comp, latency;
    ASSERT_TRUE (rig.addToCatalogue (test::zamBundle ("ZamComp"), comp));
    ASSERT_TRUE (rig.addToCatalogue (test::testPluginBundle ("KestravaTestLatency"), latency));
    // 3600 * 1000 is an hour in milliseconds, long enough that the recovery files in this test
    // come from the explicit writes below and not from the interval.
    rig.session->keepRecoveryDocument (3600 * 1000);
    rig.session->resetToDefault();
    const auto channel = rig.mixer.channels.front().id;
    const auto file = Session::getRecoveryFile();

    // Filled by the first edit and used by the other three, so the edits depend on their order.
    SlotId slot;
    struct Edit
    {
        const char* name;
        std::function<void()> make;
    };
    // An ASSERT inside one of these lambdas leaves just the lambda, not the test; the checks after
    // the call still run. The first edit inserts two plug-ins, of which the compressor stays, so
    // the final document still has an insert after the removal.
    const Edit edits[] = {
        { "a plug-in inserted", [&] { insertNow (rig, channel, comp); slot = insertNow (rig, channel, latency); } },
        { "its state", [&] { ASSERT_TRUE (test::replaceInPluginState (rig.host.findInsert (slot)->getInstance(), "latency=00512", "latency=00256")); } },
        { "its bypass", [&] { rig.host.setBypassed (slot, true); } },
        { "removed", [&] { ASSERT_TRUE (rig.host.removePlugin (slot)); } },
    };
    for (const auto& edit : edits)
    {
        SCOPED_TRACE (edit.name);
        rig.session->writeRecoveryNow();
        // In the first round the baseline is the reset session, later the document saved at the
        // end of the previous round. A plug-in whose state read differently each time would fail
        // here without any edit.
        ASSERT_FALSE (file.exists()) << "the plug-ins' states read back as they were: no change";

        edit.make();
        rig.session->writeRecoveryNow();
        juce::var recovered;
        ASSERT_TRUE (readJsonFile (file, recovered));
        EXPECT_EQ (formatJson (recovered), formatJson (rig.session->createDocument()));

        // Makes the edited document the new baseline, so the next round starts without a change.
        // The wait lets the recovery writer finish, as the next round begins by checking that the
        // file is gone.
        rig.session->documentSaved (rig.session->createDocument());
        rig.session->getRecovery()->waitUntilWritten();
    }
}

} // namespace kestrava
