/*
 * Exercises saving, loading, clearing and start-up of a session by changing live mixer, transport,
 * MIDI and link state and reading it back. Load tests wrap JSON fragments with sessionText, hand
 * the text to a SessionRig and then compare the models and the returned messages; save tests go
 * through createDocument. Ids in a document are not the ids the mixer hands out, so loaded
 * channels are looked up by name. State set up before a load matters as much as the document,
 * because it shows which settings are reset and which are left alone.
 */
#include "session/Session.h"

#include "session/DocumentValues.h"
#include "fixtures/FakeDriver.h"
#include "SessionRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrava
{

using test::SessionRig;

namespace
{
    /** A session document around the given "channels" list and extra top-level keys. */
    std::string sessionText (const std::string& channels, const std::string& extra = {})
    {
        // The extra keys go between "version" and "channels", and the comma after them is added
        // here, so callers pass complete pairs without a trailing comma. With extra set to "link":
        // {} and no channels, the text ends in "version": 1, "link": {}, "channels": []}. An extra
        // that brings its own "version" repeats that key.
        return R"({"app": "Kestrava", "type": "session", "version": 1, )" + extra
               + (extra.empty() ? "" : ", ") + R"("channels": [)" + channels + "]}";
    }

    // An unknown name gives a default ChannelId instead of a failure. Two missing channels would
    // therefore compare equal, so check isValid first where that matters.
    ChannelId idOf (SessionRig& rig, const std::string& name)
    {
        auto* channel = rig.channelNamed (name);
        return channel != nullptr ? channel->id : ChannelId();
    }
}

// Gives the master, the channels and MIDI learn non-default state, clears, and then inspects the
// result through createDocument, so the checks cover what a save would write.
TEST (Session, aClearedSessionIsTheDefaultMasterAloneWithTheSettingsKept)
{
    SessionRig rig;
    rig.engine.transport.setTempo (133.0);
    const auto bus = rig.mixer.addChannel (ChannelKind::bus, "Reverb");
    const auto input = rig.mixer.addChannel (ChannelKind::input);
    rig.mixer.addSend (input, bus);
    rig.mixer.setOutput (rig.mixer.masterId, { OutputType::hardware, 4, {} });
    rig.mixer.setGainDb (rig.mixer.masterId, -12.0f);
    // The master sits last in the channel list, behind channels added later, so back() reaches it
    // here.
    rig.mixer.channels.back().rt->limiterEnabled = false;
    rig.midiLearn.setMappings ({ { { true, 1, 7 }, { MidiLearnTarget::Kind::fader, input }, 0 } });
    // Leaves learning in progress on top of an existing mapping; clearing has to end the first and
    // drop the second.
    rig.midiLearn.beginLearning ({ MidiLearnTarget::Kind::mute, bus });

    rig.session->clear();

    EXPECT_TRUE (rig.midiLearn.getMappings().empty());
    EXPECT_FALSE (rig.midiLearn.isLearning());

    ASSERT_EQ (rig.mixer.channels.size(), 1u);
    EXPECT_EQ (rig.engine.transport.getTempo(), 133.0);
    // The new bus lands in front of the master, which is why front() is the one to check. The
    // second clear removes it again, so the document below holds the master alone.
    rig.mixer.addChannel (ChannelKind::bus);
    EXPECT_EQ (rig.mixer.channels.front().name, "BUS 1") << "default names start from 1 again";
    rig.session->clear();

    const auto document = rig.session->createDocument();
    // The reference points into the array held by document, so document has to stay a named
    // variable for as long as channels is used.
    const auto& channels = *document["channels"].getArray();
    // Must stop the test on a wrong size, because getReference below needs a valid index.
    ASSERT_EQ (channels.size(), 1);
    const auto& master = channels.getReference (0);
    EXPECT_EQ (master["kind"].toString(), "master");
    EXPECT_EQ ((bool) master["limiter"], true);
    EXPECT_EQ ((double) master["gainDb"], 0.0);
    // Both sides pass through formatJson, so the spacing of the literal does not matter. The
    // hardware output moved to 4 above has to be back at 0.
    EXPECT_EQ (formatJson (master["output"]), formatJson (juce::JSON::parse (R"({"type": "hardware", "first": 0, "channel": 0})")));
    EXPECT_EQ (formatJson (master["midi"]),
               formatJson (juce::JSON::parse (R"({"enabled": false, "channel": 0, "source": 0, "toDevices": false})")));
    EXPECT_EQ (master["sends"].size(), 0);
    EXPECT_EQ (master["inserts"].size(), 0);
    EXPECT_EQ (document["midi"]["learn"].size(), 0);
}

// Sets a distinct value in nearly every area a session saves and compares the written file with a
// stored one as text. A change to key order, number formatting or escaping therefore fails here,
// even if loading would still accept it.
TEST (Session, writesTheGoldenDocumentOfASmallSession)
{
    SessionRig rig;
    auto& transport = rig.engine.transport;
    transport.setTempo (128.5);
    transport.numerator = 7;
    transport.denominator = 8;
    rig.engine.metronome.enabled = true;
    rig.engine.metronome.gain = 0.7f;
    transport.countInBars = 2;
    // The larger position goes in first, so the golden text also fixes the order in which a save
    // writes the two ends.
    transport.setPunchRange (12.0, 4.0);
    transport.punchEnabled = true;
    rig.engine.clockFollower.enabled = true;
    rig.engine.clockSendEnabled = false;
    // Out B is enabled before Out A, so the golden text also pins the order in which outputs are
    // listed.
    ASSERT_TRUE (rig.engine.midiOutput.setOutputEnabled ("Out B", true));
    ASSERT_TRUE (rig.engine.midiOutput.setOutputEnabled ("Out A", true));
    rig.engine.link.setStartStopSync (true);
    rig.engine.link.setEnabled (true);
    rig.recorder.format = 1;

    auto& mixer = rig.mixer;
    // The name mixes a character outside the basic plane, a non-ASCII letter and quotation marks,
    // so it covers both encoding and escaping. Building a std::string from a u8 literal relies on
    // that literal being plain char, as it is up to C++17.
    const auto voice = mixer.addChannel (ChannelKind::input, std::string (u8"Voce \U0001F3B8 \u0219i \"citat\""));
    const auto bus = mixer.addChannel (ChannelKind::bus);
    const auto group = mixer.addChannel (ChannelKind::group, "Tobe");
    const auto keys = mixer.addChannel (ChannelKind::input, "Clape");
    mixer.setInput (voice, { InputType::hardware, 2, true });
    mixer.setInput (keys, { InputType::loopback, 0, true });
    // Converts a linear 0.5 to about -6.02 dB, so the channel ends up at a gain of about one half.
    mixer.setGainDb (voice, 20.0f * std::log10 (0.5f));
    mixer.findChannel (voice)->rt->mute = true;
    mixer.setSolo (keys, true);
    mixer.findChannel (keys)->rt->recordArm = true;
    ChannelMidi midi { true, 3, keys };
    mixer.setMidi (voice, midi);
    mixer.setMidiToDevices (keys, true);
    mixer.setOutput (voice, { OutputType::channel, 0, group });
    mixer.setOutput (bus, { OutputType::none, 0, {} });
    mixer.setOutput (group, { OutputType::hardware, 2, {} });
    // The returned id is what setSendGainDb needs; the enabled flag is then reached through the
    // channel's only send.
    const auto send = mixer.addSend (voice, bus);
    mixer.setSendGainDb (voice, send, -12.0f);
    mixer.findChannel (voice)->sends.front().rt->enabled = false;
    mixer.findChannel (mixer.masterId)->rt->gain = 2.0f;
    mixer.findChannel (mixer.masterId)->rt->limiterEnabled = false;
    // The playStop target concerns no channel, so its channel id stays empty, while the fader
    // target carries the id of voice.
    rig.midiLearn.setMappings ({ { { true, 1, 7 }, { MidiLearnTarget::Kind::fader, voice }, 64 },
                                 { { false, 10, 36 }, { MidiLearnTarget::Kind::playStop, {} }, 127 } });
    // Only the path is assigned here; the file is written to the rig's own folder below. The
    // session's current path thus stays the same on each run, whatever that folder is called.
    rig.session->currentFile = juce::File ("/sets/Small.kestrava");

    // KESTRAVA_SOURCE_DIR has to be a string literal from the build, since it is joined to the
    // path by literal concatenation.
    const auto golden = juce::File (KESTRAVA_SOURCE_DIR "/tests/session/golden/small-session.kestrava");
    const auto written = rig.home.getFolder().getChildFile ("Small.kestrava");
    ASSERT_TRUE (writeJsonFile (written, rig.session->createDocument()));
    const auto bytes = written.loadFileAsString();
    // Line endings must be LF on each platform. The golden file needs them as well, because the
    // next check compares the text without normalising it.
    EXPECT_FALSE (bytes.containsChar ('\r'));
    EXPECT_EQ (bytes, golden.loadFileAsString()) << "written:\n" << bytes;
}

// Shows which bad values are clamped, which fall back to the default and which leave the current
// value alone.
TEST (Session, restoresTransportSettingsByTheirRules)
{
    // transport is the JSON value of the "transport" key; the remaining fields are the state
    // expected after the load.
    struct Case
    {
        const char* name;
        std::string transport;
        double tempo;
        int numerator, denominator;
        float metronomeGain;
        int countIn;
        double punchIn, punchOut;
    };
    // Tempo clamps to 20..999, but a value that is not finite keeps the current one. Denominators
    // drop to a power of two, at most 16: 12 gives 8, 3 gives 2 and 32 gives 16, while 0 gives the
    // default 4. Integers too large for int read as absent. Metronome gain clamps to 0..2 even
    // when infinite, and NaN gives 0. Punch ends are put in order and held at 0 or above, but one
    // end that is not finite discards both.
    const Case cases[] = {
        { "all defaults", "{}", 120.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "tempo below the range", R"({"tempo": 5})", 20.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "tempo above it", R"({"tempo": 1500})", 999.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "tempo as text", R"({"tempo": "140"})", 140.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "tempo not finite", R"({"tempo": "nan"})", 77.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "tempo overflowing", R"({"tempo": 1e999})", 77.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "denominator 12", R"({"denominator": 12})", 120.0, 4, 8, 0.5f, 0, 0.0, 16.0 },
        { "denominator 3", R"({"denominator": 3})", 120.0, 4, 2, 0.5f, 0, 0.0, 16.0 },
        { "denominator 32", R"({"denominator": 32})", 120.0, 4, 16, 0.5f, 0, 0.0, 16.0 },
        { "denominator 0", R"({"denominator": 0})", 120.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "numerator 0 and 40", R"({"numerator": 0})", 120.0, 1, 4, 0.5f, 0, 0.0, 16.0 },
        { "numerator 40", R"({"numerator": 40})", 120.0, 32, 4, 0.5f, 0, 0.0, 16.0 },
        { "numerator far out of int", R"({"numerator": 1e300})", 120.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "metronome gain 3", R"({"metronomeGain": 3})", 120.0, 4, 4, 2.0f, 0, 0.0, 16.0 },
        { "metronome gain -1", R"({"metronomeGain": -1})", 120.0, 4, 4, 0.0f, 0, 0.0, 16.0 },
        { "metronome gain beyond float", R"({"metronomeGain": 1e300})", 120.0, 4, 4, 2.0f, 0, 0.0, 16.0 },
        { "metronome gain overflowing", R"({"metronomeGain": 1e999})", 120.0, 4, 4, 2.0f, 0, 0.0, 16.0 },
        { "metronome gain overflowing downwards", R"({"metronomeGain": -1e999})", 120.0, 4, 4, 0.0f, 0, 0.0, 16.0 },
        { "metronome gain not a number", R"({"metronomeGain": "nan"})", 120.0, 4, 4, 0.0f, 0, 0.0, 16.0 },
        { "count-in 12", R"({"countInBars": 12})", 120.0, 4, 4, 0.5f, 8, 0.0, 16.0 },
        { "count-in of 30 digits", R"({"countInBars": 123456789012345678901234567890})", 120.0, 4, 4, 0.5f, 0, 0.0, 16.0 },
        { "punch reversed", R"({"punchIn": 20, "punchOut": 10})", 120.0, 4, 4, 0.5f, 0, 10.0, 20.0 },
        { "punch negative", R"({"punchIn": -4, "punchOut": 8})", 120.0, 4, 4, 0.5f, 0, 0.0, 8.0 },
        { "punch not finite", R"({"punchIn": "inf", "punchOut": 8})", 120.0, 4, 4, 0.5f, 0, 3.0, 5.0 },
        { "punch overflowing", R"({"punchIn": 1, "punchOut": 1e999})", 120.0, 4, 4, 0.5f, 0, 3.0, 5.0 },
    };

    // One rig serves all the cases, so each load also has to undo the one before. The count-in
    // case expects a gain of 0.5 right after a case that left it at 0.
    SessionRig rig;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto& t = rig.engine.transport;
        // These values differ from the defaults, so a kept setting can be told from a reset one: a
        // tempo of 77 means it was left alone, 120 means the default was applied.
        t.setTempo (77.0);
        t.setPunchRange (3.0, 5.0);
        t.playRequested = true;
        const auto result = rig.loadText (sessionText ("", R"("transport": )" + c.transport));
        ASSERT_TRUE (result.called && result.ok);
        EXPECT_EQ (t.getTempo(), c.tempo);
        EXPECT_EQ (t.numerator.load(), c.numerator);
        EXPECT_EQ (t.denominator.load(), c.denominator);
        EXPECT_EQ (rig.engine.metronome.gain.load(), c.metronomeGain);
        EXPECT_EQ (t.countInBars.load(), c.countIn);
        EXPECT_EQ (t.punchIn.load(), c.punchIn);
        EXPECT_EQ (t.punchOut.load(), c.punchOut);
        EXPECT_FALSE (t.playRequested.load());
        // A load also asks for a jump back to position 0, along with stopping playback.
        EXPECT_TRUE (t.locateRequested.load() && t.locateTarget.load() == 0.0);
    }

    // Without "transport" the tempo and signature stay, and the transport still stops.
    rig.engine.transport.setTempo (91.0);
    rig.engine.transport.numerator = 5;
    rig.engine.transport.playRequested = true;
    // Compare the first case above: an empty "transport" object resets to 120 and 4/4, while
    // leaving the key out keeps 91 and 5.
    ASSERT_TRUE (rig.loadText (sessionText ("")).ok);
    EXPECT_EQ (rig.engine.transport.getTempo(), 91.0);
    EXPECT_EQ (rig.engine.transport.numerator.load(), 5);
    EXPECT_FALSE (rig.engine.transport.playRequested.load());
}

TEST (Session, restoresTheRecordingFormat)
{
    struct Case
    {
        const char* recorder;
        int format;
    };
    // Only the exact lower-case "flac" selects format 1. Other text, a recorder that is not an
    // object and a missing recorder all give 0; the last case just repeats "version" so that no
    // recorder key is present.
    const Case cases[] = {
        { R"("recorder": {"format": "flac"})", 1 },
        { R"("recorder": {"format": "wav"})", 0 },
        { R"("recorder": {"format": "FLAC"})", 0 },
        { R"("recorder": ["flac"])", 0 },
        { R"("version": 1)", 0 },
    };

    SessionRig rig;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.recorder);
        // Starts from the opposite format, so a load that left the setting untouched would fail.
        rig.recorder.format = 1 - c.format;
        ASSERT_TRUE (rig.loadText (sessionText ("", c.recorder)).ok);
        EXPECT_EQ (rig.recorder.format, c.format);
        EXPECT_EQ (rig.session->createDocument()["recorder"]["format"].toString(), c.format == 1 ? "flac" : "wav");
    }
}

TEST (Session, restoresMidiAndLinkSettings)
{
    SessionRig rig;
    ASSERT_TRUE (rig.engine.midiOutput.setOutputEnabled ("Out A", true));
    rig.engine.clockSendEnabled = false;

    // "clockOutput" absent switches clock output on; an output that names no device is
    // skipped, and one open before the load stays open.
    const auto result = rig.loadText (sessionText ("", R"("midi": {"clockSync": true, "outputs": ["Gone", "Out B", "Out B"]},)"
                                                       R"( "link": {"enabled": true, "startStop": true})"));
    ASSERT_TRUE (result.ok);
    // The unknown device "Gone" is passed over without telling the user.
    EXPECT_TRUE (result.messages.isEmpty());
    EXPECT_TRUE (rig.engine.clockFollower.enabled.load());
    EXPECT_TRUE (rig.engine.clockSendEnabled.load());
    // "Out B" is named twice in the document but is listed once, next to the output that was
    // already open.
    EXPECT_EQ (rig.engine.midiOutput.getEnabledOutputIdentifiers(), juce::StringArray ({ "Out A", "Out B" }));
    // Checked on the engine and on rig.link, so the setting has to reach both.
    EXPECT_TRUE (rig.engine.link.isEnabled() && rig.link->enabled);
    EXPECT_TRUE (rig.engine.link.isStartStopSync() && rig.link->startStopSync);

    // "startStop" is absent here and reads as false, so this load also switches off what the first
    // one switched on.
    ASSERT_TRUE (rig.loadText (sessionText ("", R"("link": {"enabled": false})")).ok);
    EXPECT_FALSE (rig.engine.link.isEnabled());
    EXPECT_FALSE (rig.engine.link.isStartStopSync());
    EXPECT_EQ (rig.engine.link.getNumPeers(), 0);
}

TEST (Session, restoresChannelsAndTheirConnectionsThroughTheIdMap)
{
    SessionRig rig;
    rig.mixer.addChannel (ChannelKind::input, "Before");
    // Voce refers to 20, 30 and 50, which come later in the list, so connections can be resolved
    // only once the channels exist. Ids 99 and 77 match no entry and stand for broken references.
    const auto result = rig.loadText (sessionText (R"(
        {"id": 10, "kind": "input", "name": "Voce", "gainDb": -6, "mute": true, "solo": true, "recordArm": true,
         "input": {"type": "hardware", "first": 2, "stereo": true},
         "midi": {"enabled": true, "channel": 5, "source": 50, "toDevices": true},
         "output": {"type": "channel", "first": 0, "channel": 20},
         "sends": [{"target": 30, "gainDb": -12, "enabled": false}, {"target": 30}, {"target": 99}]},
        {"id": 20, "kind": "group", "name": "Grup", "output": {"type": "hardware", "first": 4}},
        {"id": 30, "kind": "bus", "name": "", "output": {"type": "none"}},
        {"id": 40, "kind": "input", "name": "Fara iesire", "input": {"type": "hardware", "first": -1}, "output": {"channel": 77}},
        {"id": 50, "kind": "input", "name": "Sistem", "input": {"type": "loopback", "first": 9, "stereo": false}, "output": {"type": "channel", "channel": 1}},
        {"id": 1, "kind": "master", "name": "ignored", "gainDb": -3, "limiter": false},
        {"id": 2, "kind": "master", "gainDb": 3},
        42, "junk", null)", R"("file": "/elsewhere/Other.kestrava", "version": 7)"));

    ASSERT_TRUE (result.called && result.ok);
    // One message for the send to 99 and one for the output to 77. Sistem's output to id 1 gives
    // none, so ids of master entries resolve too.
    EXPECT_EQ (result.messages.joinIntoString ("|"), "Voce: un send nu a putut fi refacut.|"
                                                     "Fara iesire: iesirea nu a putut fi refacuta; canalul a ramas in master.");
    // The path the document was loaded from wins over its own "file" entry, and a successful load
    // also records that path as the last session.
    EXPECT_EQ (rig.session->currentFile, rig.home.getFolder().getChildFile ("sets/Test.kestrava"));
    EXPECT_EQ (Session::getLastSessionListFile().loadFileAsString(), rig.session->currentFile.getFullPathName());

    // Five channels plus the master: both master entries share one channel, and 42, "junk" and
    // null add nothing.
    ASSERT_EQ (rig.mixer.channels.size(), 6u) << "the earlier channel is gone; list entries that are no objects make none";
    // The bus has an empty name in the document and takes the default one, hence "BUS 1".
    const auto voice = idOf (rig, "Voce"), group = idOf (rig, "Grup"), bus = idOf (rig, "BUS 1");
    ASSERT_TRUE (voice.isValid() && group.isValid() && bus.isValid());
    EXPECT_NE (voice.value, 10) << "new ids come from the mixer";

    const auto& v = *rig.mixer.findChannel (voice);
    // -6 dB is 10^(-6/20), about 0.501187; the send at -12 dB below is about 0.251189 in the same
    // way.
    EXPECT_NEAR (v.rt->gain.load(), 0.501187f, 1e-5f);
    EXPECT_TRUE (v.rt->mute && v.rt->solo && v.rt->recordArm);
    EXPECT_EQ (v.input, (ChannelInput { InputType::hardware, 2, true }));
    EXPECT_TRUE (v.midi.enabled);
    EXPECT_EQ (v.midi.channel, 5);
    EXPECT_EQ (v.midi.source, idOf (rig, "Sistem"));
    EXPECT_TRUE (v.midiToDevices);
    EXPECT_EQ (v.output, (ChannelOutput { OutputType::channel, 0, group }));
    // Of three sends, the one to 99 is dropped; two sends to the same bus are both kept.
    ASSERT_EQ (v.sends.size(), 2u);
    EXPECT_EQ (v.sends[0].target, bus);
    EXPECT_NEAR (v.sends[0].rt->gain.load(), 0.251189f, 1e-5f);
    EXPECT_FALSE (v.sends[0].rt->enabled.load());
    EXPECT_EQ (v.sends[1].rt->gain.load(), 1.0f) << "a send without gainDb restores at 0 dB";
    EXPECT_TRUE (v.sends[1].rt->enabled.load());

    EXPECT_EQ (rig.mixer.findChannel (group)->output, (ChannelOutput { OutputType::hardware, 4, {} }));
    EXPECT_EQ (rig.mixer.findChannel (bus)->output.type, OutputType::none);
    const auto& noOutput = *rig.channelNamed ("Fara iesire");
    EXPECT_EQ (noOutput.input.type, InputType::none) << "a negative first channel leaves no input, without a message";
    EXPECT_EQ (noOutput.output, (ChannelOutput { OutputType::channel, 0, rig.mixer.masterId }));
    // A loopback input comes back as first 0 and stereo, whatever the document says; it asked for
    // 9 and mono.
    EXPECT_EQ (rig.channelNamed ("Sistem")->input, (ChannelInput { InputType::loopback, 0, true }));

    // Both master entries land on the one master; the second wins where it says something.
    const auto& master = rig.mixer.channels.back();
    // The name in a master entry is not used. The gain is that of the second entry, +3 dB or about
    // 1.412538, not the -3 dB of the first.
    EXPECT_EQ (master.name, "MASTER");
    EXPECT_NEAR (master.rt->gain.load(), 1.412538f, 1e-5f);
    EXPECT_TRUE (master.rt->limiterEnabled.load()) << "the second entry's default";
    EXPECT_FALSE (rig.channelNamed ("Before"));
}

TEST (Session, restoresMidiLearnBindingsThroughTheIdMap)
{
    SessionRig rig;
    // This binding has to disappear on load; if it were merged, the count below would be five.
    rig.midiLearn.setMappings ({ { { true, 2, 3 }, { MidiLearnTarget::Kind::metronome, {} }, 0 } });

    // Voce gets a hardware output, which refers to no channel id, so the message list is not
    // affected by its connections.
    const auto result = rig.loadText (sessionText (R"({"id": 40, "kind": "input", "name": "Voce", "output": {"type": "hardware"}})",
                                                   R"("midi": {"learn": [
        {"controller": true, "midiChannel": 1, "number": 7, "target": 0, "channel": 40},
        {"controller": false, "midiChannel": 10, "number": 36, "target": 4, "channel": 0},
        {"controller": true, "midiChannel": 99, "number": 300, "target": 1, "channel": 40},
        {"controller": true, "midiChannel": 1, "number": 8, "target": 9, "channel": 40},
        {"controller": true, "midiChannel": 1, "number": 9, "target": 2, "channel": 42},
        {"controller": true, "midiChannel": 1, "number": 10, "target": 1e300, "channel": 40},
        "not an entry"]})"));
    ASSERT_TRUE (result.ok);
    EXPECT_TRUE (result.messages.isEmpty()) << "dropped bindings give no message";

    const auto voice = idOf (rig, "Voce");
    const auto& mappings = rig.midiLearn.getMappings();
    // Seven entries leave four: target 9 is out of range, channel 42 is not in the document and
    // the last entry is no object. The playStop entry stays although its channel 0 matches
    // nothing, because that target needs no channel.
    ASSERT_EQ (mappings.size(), 4u);
    EXPECT_EQ (mappings[0].source, (MidiLearnSource { true, 1, 7 }));
    EXPECT_EQ (mappings[0].target, (MidiLearnTarget { MidiLearnTarget::Kind::fader, voice }));
    EXPECT_EQ (mappings[1].source, (MidiLearnSource { false, 10, 36 }));
    EXPECT_EQ (mappings[1].target, (MidiLearnTarget { MidiLearnTarget::Kind::playStop, {} }));
    EXPECT_EQ (mappings[2].source, (MidiLearnSource { true, 99, 300 })) << "taken as they are";
    EXPECT_EQ (mappings[2].target, (MidiLearnTarget { MidiLearnTarget::Kind::mute, voice }));
    EXPECT_EQ (mappings[3].source.number, 10) << "a target that does not fit reads as absent: 0, the fader";
    EXPECT_EQ (mappings[3].target, (MidiLearnTarget { MidiLearnTarget::Kind::fader, voice }));
    for (const auto& m : mappings)
        EXPECT_EQ (m.lastValue, 0);

    // A document without bindings leaves none.
    ASSERT_TRUE (rig.loadText (sessionText ("")).ok);
    EXPECT_TRUE (rig.midiLearn.getMappings().empty());
}

TEST (Session, aNewSessionIsTheMasterAndOneMutedStereoInput)
{
    SessionRig rig;
    // Loading first creates the remembered-session file and a current path, so there is something
    // to forget.
    ASSERT_TRUE (rig.loadText (sessionText (R"({"id": 3, "kind": "bus", "name": "X"})")).ok);
    ASSERT_TRUE (Session::getLastSessionListFile().existsAsFile());
    const auto generation = rig.session->getGeneration();

    rig.session->newSessionAndForget();

    // Only an increase is required, since the number of steps one new session takes is not fixed
    // here.
    EXPECT_GT (rig.session->getGeneration(), generation);
    ASSERT_EQ (rig.mixer.channels.size(), 2u);
    const auto& input = rig.mixer.channels.front();
    EXPECT_EQ (input.name, "CHAN 1");
    EXPECT_EQ (input.kind, ChannelKind::input);
    EXPECT_TRUE (input.rt->mute.load());
    EXPECT_EQ (input.input, (ChannelInput { InputType::hardware, 0, true }));
    EXPECT_EQ (input.output, (ChannelOutput { OutputType::channel, 0, rig.mixer.masterId }));
    EXPECT_FALSE (Session::getLastSessionListFile().exists());
    EXPECT_EQ (rig.session->currentFile, juce::File());
    EXPECT_FALSE (rig.session->loadInProgress);

    // The remembered path is written without its CR characters and without a line break.
    Session::rememberLastSession (juce::File ("/sets/Live\r Set.kestrava"));
    EXPECT_EQ (Session::getLastSessionListFile().loadFileAsString(), "/sets/Live Set.kestrava");
}

TEST (Session, opensTheLastSessionAtStartUpOrANewOneWithTheReason)
{
    struct Case
    {
        const char* name;
        // %HOME% stands for the rig's folder, which is known only once the rig of the case exists.
        const char* lastSession; // null: no file
        // True places the start-up marker file beforehand, as if an earlier start had not
        // finished.
        bool marker;
        // False means a new session opens without the callback being run, so ok and message keep
        // their empty values.
        bool called;
        bool ok;
        juce::String message;
        bool restored;
        bool lastSessionKept;
    };
    // The marker matters only when a usable path is remembered: with no file or a relative path,
    // start-up stays silent. A missing file reports ok as true, but a file that is no session
    // reports false; both end in a new session. The remembered path is kept in each failing case,
    // and white space around it is trimmed, as the last case shows.
    const Case cases[] = {
        { "nothing remembered", nullptr, true, false, false, {}, false, false },
        { "only white space", "  \n ", false, false, false, {}, false, true },
        { "a relative path", "sets/Test.kestrava", true, false, false, {}, false, true },
        { "a missing file", "%HOME%/sets/Gone.kestrava", false, true, true,
          "Ultima sesiune nu a fost gasita: %HOME%/sets/Gone.kestrava", false, true },
        { "the previous start-up restore never finished", "%HOME%/sets/Test.kestrava", true, true, true,
          "Ultima sesiune (Test.kestrava) nu s-a incarcat pana la capat data trecuta, posibil din cauza unui plugin. "
          "Am pornit cu o sesiune noua; fisierul este neatins.", false, true },
        { "no session document", "%HOME%/sets/Notes.kestrava", false, true, false,
          "Fisierul nu este o sesiune Kestrava valida: Notes.kestrava", false, true },
        { "a session", "  %HOME%/sets/Test.kestrava\n", false, true, true, {}, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case needs its own rig, because the remembered path, the marker and the mixer would
        // otherwise carry over to the next.
        SessionRig rig;
        const auto home = rig.home.getFolder().getFullPathName();
        rig.writeDocument (sessionText (R"({"id": 5, "kind": "bus", "name": "Din fisier", "output": {"type": "hardware"}})"));
        rig.writeDocument ("not a session", "Notes.kestrava");
        rig.mixer.addChannel (ChannelKind::input, "Inainte");

        const auto listFile = Session::getLastSessionListFile();
        const auto marker = Session::getStartupMarkerFile();
        if (c.lastSession != nullptr)
        {
            ASSERT_TRUE (replaceFileText (listFile, juce::String (c.lastSession).replace ("%HOME%", home)));
        }
        if (c.marker)
        {
            ASSERT_TRUE (replaceFileText (marker, "startup"));
        }

        SessionRig::Result result;
        // The callback may run later from the message loop and writes to result by reference, so
        // result has to live until the pumping below is done.
        rig.session->openLastSession ([&result] (bool ok, const juce::StringArray& messages)
        {
            result = { true, ok, messages };
        });
        // Where no callback is expected the condition holds at once, so those cases do not wait
        // out the limit.
        test::pumpUntil ([&] { return result.called || ! c.called; }, 10000);

        EXPECT_EQ (result.called, c.called);
        EXPECT_EQ (result.ok, c.ok);
        EXPECT_EQ (result.messages.joinIntoString ("|"), juce::String (c.message).replace ("%HOME%", home));
        EXPECT_EQ (rig.channelNamed ("Din fisier") != nullptr, c.restored);
        EXPECT_EQ (rig.channelNamed ("Inainte"), nullptr) << "a new session or the restored one";
        EXPECT_EQ (rig.channelNamed ("CHAN 1") != nullptr, ! c.restored) << "the new session";
        EXPECT_EQ (listFile.existsAsFile(), c.lastSessionKept);
        EXPECT_FALSE (marker.exists()) << "no audio runs, so nothing is left to cover";
        EXPECT_FALSE (rig.session->isStartupMarkerPending());
    }
}

TEST (Session, aDocumentAskingForTooManyChannelsGetsTheFirstOnesAndAMessage)
{
    std::string channels;
    // Builds a chain in which bus i feeds bus i + 1, so cutting the list anywhere leaves exactly
    // one output without its target.
    for (int i = 1; i <= 100000; ++i)
        channels += (i > 1 ? "," : "") + std::string (R"({"id":)") + std::to_string (i) + R"(,"kind":"bus","output":{"type":"channel","channel":)"
                    + std::to_string (i + 1) + "}}";

    SessionRig rig;
    // The master comes after all 100000 buses, so reading must not simply stop at the channel
    // limit.
    const auto result = rig.loadText (sessionText (channels + R"(, {"id": 0, "kind": "master", "gainDb": -20})"));
    ASSERT_TRUE (result.ok);
    // The limit does not count the master, hence the extra one.
    EXPECT_EQ (rig.mixer.channels.size(), (size_t) Mixer::maxChannels + 1);
    EXPECT_EQ (result.messages[0], "Sesiunea cere prea multe canale; s-au refacut doar primele 1024.");
    // The last restored bus pointed at the first one left out.
    EXPECT_EQ (result.messages.size(), 2);
    EXPECT_NEAR (rig.mixer.channels.back().rt->gain.load(), 0.1f, 1e-6f) << "the master still restores";
    // The links inside the kept part survive with the new ids: the first bus still feeds the
    // second.
    EXPECT_EQ (rig.mixer.channels[0].output.channel, rig.mixer.channels[1].id);
}

TEST (Session, aMixerFilledUntilItRefusesSavesASessionThatOpensWhole)
{
    SessionRig rig;
    {
        const Mixer::ScopedBatch batch (rig.mixer);
        // Asks for one channel more than the limit. The total of maxChannels + 1 is therefore the
        // accepted channels plus the master, not the refused one.
        for (int i = 0; i <= Mixer::maxChannels; ++i)
            rig.mixer.addChannel (i % 2 == 0 ? ChannelKind::bus : ChannelKind::input);
    }
    ASSERT_EQ (rig.mixer.channels.size(), (size_t) Mixer::maxChannels + 1) << "the last one asked for is refused";

    // Names are copied now because the reset below replaces the channels; afterwards they can only
    // come back from the file.
    std::vector<std::string> names;
    for (const auto& c : rig.mixer.channels)
        names.push_back (c.name);

    const auto file = rig.home.getFolder().getChildFile ("sets/Plin.kestrava");
    ASSERT_TRUE (writeJsonFile (file, rig.session->createDocument()));
    rig.session->resetToDefault();
    const auto result = rig.load (file);
    ASSERT_TRUE (result.ok);
    // A mixer at its limit must not set off the too-many-channels message when its own save is
    // opened.
    EXPECT_TRUE (result.messages.isEmpty()) << result.messages.joinIntoString ("|");

    std::vector<std::string> restored;
    for (const auto& c : rig.mixer.channels)
        restored.push_back (c.name);
    // Compares order as well as names, with the master last in both lists.
    EXPECT_EQ (restored, names);
}

TEST (Session, restoresAndClearsWhileAnotherThreadRendersThePlans)
{
    // The restore writes transport, channel and send settings as plain values and swaps the
    // whole model while the audio thread renders whatever plan it has: under ThreadSanitizer
    // this shows the two meet only where they should.
    SessionRig rig;
    // Declared after the rig, so it is destroyed before the engine it refers to.
    test::FakeDriver driver (rig.engine, 48000.0);
    driver.start();

    const auto document = sessionText (R"(
        {"id": 1, "kind": "input", "name": "A", "gainDb": -6, "mute": true, "solo": true,
         "input": {"type": "hardware", "first": 0, "stereo": true}, "output": {"type": "channel", "channel": 2},
         "sends": [{"target": 3, "gainDb": -3, "enabled": false}], "midi": {"enabled": true, "source": 4}},
        {"id": 2, "kind": "group", "name": "G", "output": {"type": "hardware", "first": 0}},
        {"id": 3, "kind": "bus", "name": "B", "output": {"type": "none"}},
        {"id": 4, "kind": "input", "name": "K", "recordArm": true, "input": {"type": "hardware", "first": 1}},
        {"id": 9, "kind": "master", "gainDb": -1, "limiter": false})",
                                       R"("transport": {"tempo": 133, "numerator": 5, "metronome": true, "metronomeGain": 0.25},
                                          "midi": {"clockSync": true, "clockOutput": false})");

    // Each group of four rounds is load, load, clear, reset, so a load meets both a filled model
    // and a freshly reset one.
    for (int round = 0; round < 40; ++round)
    {
        // Read before the change, so blocks rendered while the model is being swapped count
        // towards the wait below.
        const auto blocks = driver.blocks.load();
        if (round % 4 == 3)
            rig.session->resetToDefault();
        else if (round % 4 == 2)
            rig.session->clear();
        else
            ASSERT_TRUE (rig.loadText (document).ok);
        ASSERT_TRUE (test::pumpUntil ([&] { return driver.blocks.load() > blocks + 2; }));
    }

    // The driver stops first, so it is no longer rendering when the retired plans are collected.
    driver.stop();
    rig.engine.planMailbox.collectRetired();
    // Round 38 clears and round 39 resets, so the tempo from the load in round 37 has survived
    // both.
    EXPECT_EQ (rig.engine.transport.getTempo(), 133.0);
    // Each round waits for at least three more blocks, so forty rounds give at least 120.
    EXPECT_GT (driver.blocks.load(), 80);
}

} // namespace kestrava
