// Broken, hostile and foreign documents, each with the outcome it must have. Runs under
// AddressSanitizer and UndefinedBehaviorSanitizer in the test command; the plug-ins it loads
// are Debian's zam-plugins.

#include "session/Session.h"

#include "session/DocumentValues.h"
#include "SessionRig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrava
{

using test::SessionRig;

namespace
{
    // VST3 plug-ins are bundles, that is directories, which is why the test below asks isDirectory
    // and copies a whole tree.
    const juce::File zamComp ("/usr/lib/vst3/ZamComp.vst3");
    const juce::File zamEq ("/usr/lib/vst3/ZamEQ2.vst3");

    // The order of the list is the order of the keys in the file. Copies of the returned var share
    // one object, so a later setVarProperty on one copy shows in the others.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        juce::var o (new juce::DynamicObject());
        for (const auto& [key, value] : properties)
            setVarProperty (o, key, value);
        return o;
    }

    juce::var list (std::initializer_list<juce::var> items)
    {
        juce::Array<juce::var> array;
        for (const auto& item : items)
            array.add (item);
        return array;
    }

    // Goes through formatJson, so that quotes and line breaks in a plug-in's XML are escaped
    // correctly. Use it for documents whose JSON is sound and whose content is the subject.
    std::string sessionWith (const juce::var& channels)
    {
        return formatJson (object ({ { "app", "Kestrava" }, { "type", "session" }, { "version", 1 }, { "channels", channels } }))
            .toStdString();
    }

    // Pastes raw JSON without checking it, which allows numbers such as 1e999, lone surrogate
    // escapes and brackets that never close. The extra text is a list of members without a comma
    // at its end and goes before "channels". No version is written, and such documents are still
    // expected to load.
    std::string sessionText (const std::string& channels, const std::string& extra = {})
    {
        return R"({"app": "Kestrava", "type": "session", )" + extra + (extra.empty() ? "" : ", ") + R"("channels": [)"
               + channels + "]}";
    }

    // A void state leaves the member out altogether, which differs from "0.", the text of an empty
    // state. Neither may produce a message about an unreadable state. The sidechain is an id from
    // the document: the 55 passed further down belongs to no channel there, so that link cannot be
    // restored.
    juce::var insert (const juce::String& name, const juce::String& description, const juce::var& state, int sidechain = 0)
    {
        auto o = object ({ { "name", name }, { "description", description } });
        if (! state.isVoid())
            setVarProperty (o, "state", state);
        setVarProperty (o, "bypassed", false);
        setVarProperty (o, "sidechain", sidechain);
        return o;
    }

    // The id is fixed at 7, so a document can hold only one such channel if its ids are to stay
    // distinct.
    juce::var channelWithInserts (const juce::String& name, const juce::var& inserts)
    {
        return object ({ { "id", 7 }, { "kind", "input" }, { "name", name }, { "output", object ({ { "type", "hardware" } }) },
                         { "inserts", inserts } });
    }

    juce::String descriptionText (const juce::PluginDescription& description)
    {
        return description.createXml()->toString();
    }

    // On Linux this file lists what is mapped into the process, so a loaded shared library appears
    // there with its path. The search is for a substring, and the path of a bundle therefore
    // matches the binary inside it. It tells what is mapped now, not what was loaded and released
    // earlier.
    bool mappedIntoThisProcess (const juce::String& path)
    {
        std::ifstream maps ("/proc/self/maps");
        std::string line;
        while (std::getline (maps, line))
            if (line.find (path.toStdString()) != std::string::npos)
                return true;
        return false;
    }

    // Reports the files of the plug-ins that are actually running, not the paths the document
    // named. An unknown channel gives an empty list, just like a channel without inserts, so an
    // expectation of "empty" does not prove that the channel exists.
    std::vector<juce::String> insertFiles (SessionRig& rig, const std::string& channel)
    {
        std::vector<juce::String> files;
        if (auto* c = rig.channelNamed (channel))
            for (const auto& info : rig.host.listInserts (c->id))
                files.push_back (rig.host.findInsert (info.slot)->getDescription().fileOrIdentifier);
        return files;
    }

    bool isValidUtf8 (const std::string& text)
    {
        return juce::CharPointer_UTF8::isValidString (text.data(), (int) text.size());
    }
}

// One rig serves all the rows. Before each row the baseline session is loaded and the engine
// settings are moved off their defaults, then the row's file is loaded and its result, messages
// and effects are compared.
TEST (SessionHostile, everyBrokenOrHostileDocumentGetsItsOutcome)
{
    ASSERT_TRUE (zamComp.isDirectory() && zamEq.isDirectory()) << "zam-plugins must be installed";

    SessionRig rig;
    juce::PluginDescription comp;
    // Fills in comp with the description of the real plug-in. The three descriptions below are
    // variations of it.
    ASSERT_TRUE (rig.addToCatalogue (zamComp, comp));

    // Blacklisted: the scan of its file failed, so the catalogue holds no entry for it.
    auto eq = comp;
    eq.name = "ZamEQ2";
    eq.fileOrIdentifier = zamEq.getFullPathName();
    // An id of its own, so that this description cannot be taken for the catalogued plug-in.
    eq.uniqueId = comp.uniqueId + 7;
    rig.catalogue.addToBlacklist (eq.fileOrIdentifier);

    // A copy of a catalogued plug-in elsewhere: the document names it, the catalogue does not.
    const auto elsewhere = rig.home.getFolder().getChildFile ("elsewhere");
    ASSERT_TRUE (zamComp.copyDirectoryTo (elsewhere.getChildFile ("ZamComp.vst3")));
    auto copy = comp;
    // Only the path differs and the id is still that of the catalogued plug-in. The insert is
    // expected to load, but from the catalogue's file and not from this one.
    copy.fileOrIdentifier = elsewhere.getChildFile ("ZamComp.vst3").getFullPathName();

    // A file that exists and is executable but is no plug-in, under an id the catalogue does not
    // hold. It must be turned down by the lookup, before anything opens it.
    auto foreign = comp;
    foreign.fileOrIdentifier = "/bin/ls";
    foreign.uniqueId = comp.uniqueId + 1;
    foreign.name = "Ls";

    // The tag is the one real descriptions use, so a check of the element's name alone would let
    // this through.
    const auto deepXml = juce::String::repeatedString ("<PLUGIN>", 200000);

    // Buses without id or name, joined by commas; the comma is left out before the first so that
    // the array stays well formed.
    std::string manyChannels;
    for (int i = 0; i < 100000; ++i)
        manyChannels += (i > 0 ? "," : "") + std::string (R"({"kind":"bus","output":{"type":"none"}})");

    // The message carries the file's name, so each refused row has to use exactly this name, the
    // missing file included.
    const juce::String refused = "Fisierul nu este o sesiune Kestrava valida: Hostile.kestrava";
    // A session with one channel whose name no row uses. Finding it after a refused load shows
    // that the mixer was not touched.
    const std::string baseline = sessionText (R"({"id": 1, "kind": "bus", "name": "Baseline", "output": {"type": "none"}})");

    struct Case
    {
        const char* name;
        // Run only when the row's turn comes. The rows share one file name, so writing them all
        // while the table is built would leave just the last text on disk.
        std::function<juce::File()> write;
        bool ok;
        // The order counts too: the messages are joined in the order in which the load reported
        // them.
        juce::String messages; // joined with "|"
        // May be empty, and the loop tests for that before calling it. Refused rows leave it out
        // because the loop has a common check for them.
        std::function<void()> check;
    };

    // The returned function runs long after this call has ended, so it takes its own copy of the
    // text. The rig is held by reference and outlives the table.
    const auto document = [&rig] (std::string text)
    {
        return [&rig, text] { return rig.writeDocument (text, "Hostile.kestrava"); };
    };

    const Case cases[] = {
        { "not JSON", document ("Kestrava session"), false, refused, {} },
        { "empty file", document (""), false, refused, {} },
        { "a missing file",
          [&] {
              // Deletes whatever may be at this path, so that the load is certain to meet a file
              // that does not exist.
              const auto file = rig.home.getFolder().getChildFile ("sets/Hostile.kestrava");
              file.deleteFile();
              return file;
          },
          false, refused, {} },
        { "another program's document", document (R"({"app": "Other", "type": "session", "channels": []})"), false, refused, {} },
        { "app as a number", document (R"({"app": 5, "type": "session", "channels": []})"), false, refused, {} },
        { "a channel preset", document (R"({"app": "Kestrava", "type": "channel", "channels": []})"), false, refused, {} },
        { "channels as an object", document (R"({"app": "Kestrava", "type": "session", "channels": {}})"), false, refused, {} },
        { "no channels", document (R"({"app": "Kestrava", "type": "session"})"), false, refused, {} },
        { "an array at the top", document (R"([{"app": "Kestrava", "type": "session", "channels": []}])"), false, refused, {} },
        { "a megabyte of nesting", document (R"({"app": "Kestrava", "type": "session", "channels": [)" + std::string (1 << 20, '[')),
          false, refused, {} },
        { "larger than any document",
          [&] {
              // Begins as a valid session, which truncate then lengthens with zero bytes to one
              // byte over the limit. The refusal can therefore be put down to size or to the
              // zeros, but not to the session text itself.
              const auto file = rig.writeDocument (sessionText (""), "Hostile.kestrava");
              truncate (file.getFullPathName().toRawUTF8(), (off_t) JsonLimits::maxBytes + 1);
              return file;
          },
          false, refused, {} },
        { "numbers that are not finite or do not fit",
          document (sessionText (R"({"id": 1e300, "kind": "input", "name": "N", "gainDb": 1e999,
                                     "input": {"type": "hardware", "first": 1e300, "stereo": true},
                                     "midi": {"enabled": true, "channel": 123456789012345678901234567890},
                                     "output": {"type": "hardware", "first": -1e300},
                                     "sends": [{"target": 1e300, "gainDb": "nan"}]},
                                    {"id": 2, "kind": "bus", "name": "Loud", "gainDb": -1e300, "output": {"type": "none"}})",
                                 R"("transport": {"tempo": "nan", "numerator": 1e300, "denominator": -1e300,
                                    "metronomeGain": 1e300, "countInBars": 99999999999999999999999999999,
                                    "punchIn": "inf", "punchOut": -1e999})")),
          true, "N: un send nu a putut fi refacut.",
          [&] {
              // Numbers that cannot be read must not cost the rest of the channel: it is still
              // created, and its "stereo" and output type are taken from the document.
              const auto& n = *rig.channelNamed ("N");
              EXPECT_EQ (n.rt->gain.load(), 1.0f) << "1e999 dB reads as absent: 0 dB";
              // 1e300 is finite but does not fit an int, so the first input falls back to 0.
              EXPECT_EQ (n.input, (ChannelInput { InputType::hardware, 0, true }));
              EXPECT_EQ (n.midi.channel, 0);
              EXPECT_EQ (n.output, (ChannelOutput { OutputType::hardware, 0, {} }));
              // -1e300 is finite, so it is not treated as absent like 1e999 above. It lies far
              // below the -100 dB floor and gives silence.
              EXPECT_EQ (rig.channelNamed ("Loud")->rt->gain.load(), 0.0f);
              auto& t = rig.engine.transport;
              EXPECT_EQ (t.getTempo(), 77.0) << "a tempo that is not finite leaves the tempo as it was";
              // The loop had set 7 before the load, so a 4 here is a reset. In a transport section
              // that is present, an unreadable time signature returns to 4/4, while an unreadable
              // tempo stays at 77.
              EXPECT_EQ (t.numerator.load(), 4);
              EXPECT_EQ (t.denominator.load(), 4);
              EXPECT_EQ (t.countInBars.load(), 0);
              // The gain is held within 0 to 2, so a huge finite value ends at the top.
              EXPECT_EQ (rig.engine.metronome.gain.load(), 2.0f);
              EXPECT_EQ (t.punchIn.load(), 3.0) << "a punch position that is not finite leaves both as they were";
              EXPECT_EQ (t.punchOut.load(), 5.0);
          } },
        { "transport numbers that overflow",
          document (sessionText ("", R"("transport": {"tempo": 1e999, "metronomeGain": 1e999, "punchIn": 4, "punchOut": 1e999})")),
          true, {},
          [&] {
              EXPECT_EQ (rig.engine.transport.getTempo(), 77.0);
              // An infinite metronome gain is clamped like any large number, unlike a channel's
              // gainDb, where 1e999 counts as absent.
              EXPECT_EQ (rig.engine.metronome.gain.load(), 2.0f) << "above 2 gives 2";
              EXPECT_EQ (rig.engine.transport.punchIn.load(), 3.0) << "the finite one does not move alone";
              EXPECT_EQ (rig.engine.transport.punchOut.load(), 5.0);
          } },
        { "transport numbers that overflow downwards, and a gain that is no number",
          document (sessionText ("", R"("transport": {"tempo": -1e999, "metronomeGain": "nan", "punchIn": -1e999})")),
          true, {},
          [&] {
              EXPECT_EQ (rig.engine.transport.getTempo(), 77.0);
              EXPECT_EQ (rig.engine.metronome.gain.load(), 0.0f) << "not-a-number gives 0";
              // The document gives no punchOut here, and its punchIn is infinite, so the range
              // from 3 to 5 has to stay as a whole.
              EXPECT_EQ (rig.engine.transport.punchIn.load(), 3.0);
              EXPECT_EQ (rig.engine.transport.punchOut.load(), 5.0);
          } },
        { "sections that are arrays",
          document (sessionText ("", R"("transport": [120, 4], "midi": [], "link": [true])")), true, {},
          [&] {
              // A section that is not an object counts as absent, even when the array has
              // plausible contents such as [120, 4]. The values expected here are therefore the
              // ones the loop set before loading: 77, 7, 0.25 and the range from 3 to 5.
              auto& t = rig.engine.transport;
              EXPECT_EQ (t.getTempo(), 77.0);
              EXPECT_EQ (t.numerator.load(), 7);
              EXPECT_EQ (rig.engine.metronome.gain.load(), 0.25f);
              EXPECT_EQ (t.punchIn.load(), 3.0);
              EXPECT_EQ (t.punchOut.load(), 5.0);
              EXPECT_TRUE (rig.engine.clockFollower.enabled.load());
              EXPECT_FALSE (rig.engine.clockSendEnabled.load()) << "its default, on, would come only from an object";
              EXPECT_TRUE (rig.engine.link.isEnabled());
              EXPECT_TRUE (rig.engine.link.isStartStopSync());
          } },
        { "learn entries that are arrays",
          document (sessionText ("", R"("midi": {"learn": [[], [4], {"controller": true, "midiChannel": 2, "number": 7, "target": 4}]})")),
          true, {},
          [&] {
              // Of the three entries only the last is an object. The empty array and [4] are
              // passed over without a message, and they do not stop the entry after them from
              // loading.
              const auto mappings = rig.midiLearn.getMappings();
              ASSERT_EQ (mappings.size(), 1u) << "an array is no learn entry";
              EXPECT_EQ (mappings[0].target.kind, MidiLearnTarget::Kind::playStop);
              EXPECT_EQ (mappings[0].source.number, 7);
          } },
        { "surrogate pairs and lone halves in names",
          document (sessionText (R"({"id": 1, "kind": "bus", "name": "Chitara \ud83c\udfb8", "output": {"type": "none"}},
                                    {"id": 2, "kind": "bus", "name": "Rupt \ud83c", "output": {"type": "none"}})")),
          true, {},
          [&] {
              // The escaped pair becomes one character and the lone half becomes U+FFFD, so both
              // names can be looked up as ordinary UTF-8.
              EXPECT_NE (rig.channelNamed ("Chitara \xf0\x9f\x8e\xb8"), nullptr);
              EXPECT_NE (rig.channelNamed ("Rupt \xef\xbf\xbd"), nullptr);
              // Covers the master as well, since it is kept in the same list.
              for (const auto& c : rig.mixer.channels)
                  EXPECT_TRUE (isValidUtf8 (c.name)) << c.name;
          } },
        { "references to ids the document lacks",
          document (sessionText (R"({"id": 1, "kind": "input", "name": "A", "output": {"type": "channel", "channel": 99},
                                     "sends": [{"target": 98}], "midi": {"enabled": true, "channel": 2, "source": 97}})")),
          true, "A: iesirea nu a putut fi refacuta; canalul a ramas in master.|A: un send nu a putut fi refacut.",
          [&] {
              // Each broken reference has its own fallback: the output goes to the master with a
              // message, the send is left out with a message, and the MIDI source is cleared
              // without one, while the other MIDI settings are kept.
              const auto& a = *rig.channelNamed ("A");
              EXPECT_EQ (a.output.channel, rig.mixer.masterId);
              EXPECT_TRUE (a.sends.empty());
              EXPECT_TRUE (a.midi.enabled && a.midi.channel == 2 && ! a.midi.source.isValid()) << "the source is dropped silently";
          } },
        { "cycles through outputs, sends and MIDI",
          document (sessionText (R"({"id": 1, "kind": "bus", "name": "A", "output": {"type": "channel", "channel": 2},
                                     "midi": {"source": 3}},
                                    {"id": 2, "kind": "bus", "name": "B", "output": {"type": "channel", "channel": 1},
                                     "sends": [{"target": 1}]},
                                    {"id": 3, "kind": "bus", "name": "C", "output": {"type": "none"}, "midi": {"source": 1}})")),
          true,
          "B: iesirea nu a putut fi refacuta; canalul a ramas in master.|B: un send nu a putut fi refacut."
          "|O legatura MIDI intre canale nu a putut fi refacuta.",
          [&] {
              // The link of the earlier channel stands and the one that would close the loop is
              // given up. A feeds B, so B cannot feed A and goes to the master; its send to A
              // would close the same loop and is dropped.
              EXPECT_EQ (rig.channelNamed ("A")->output.channel, rig.channelNamed ("B")->id);
              EXPECT_EQ (rig.channelNamed ("B")->output.channel, rig.mixer.masterId);
              // The same holds for MIDI: A takes its notes from C, so C may not take its own from
              // A.
              EXPECT_EQ (rig.channelNamed ("A")->midi.source, rig.channelNamed ("C")->id);
              EXPECT_FALSE (rig.channelNamed ("C")->midi.source.isValid());
          } },
        { "keys of the wrong type",
          document (sessionText (R"({"id": "1", "kind": ["bus"], "name": 42, "gainDb": "loud", "mute": "yes", "solo": {},
                                     "input": 5, "midi": [], "output": "master", "sends": {}, "inserts": "none"}, 17, "x", [])",
                                 R"("transport": [], "midi": "none", "link": 1, "recorder": [])")),
          true, "42: iesirea nu a putut fi refacuta; canalul a ramas in master.",
          [&] {
              // One channel and the master. The 17, the "x" and the empty array in the channel
              // list are skipped, and none of them adds a message.
              ASSERT_EQ (rig.mixer.channels.size(), 2u);
              const auto& c = rig.mixer.channels.front();
              // The kind is an array here, not a text, so the channel becomes an input even though
              // the array contains "bus".
              EXPECT_EQ (c.kind, ChannelKind::input);
              // A number in place of a name is taken as its digits, and the message above uses the
              // same name.
              EXPECT_EQ (c.name, "42");
              EXPECT_EQ (c.rt->gain.load(), 1.0f) << "a text that is no number reads as 0 dB";
              EXPECT_TRUE (c.rt->mute.load()) << "juce::var reads \"yes\" as true";
          } },
        { "a hundred thousand channels", document (sessionText (manyChannels)), true,
          "Sesiunea cere prea multe canale; s-au refacut doar primele 1024.",
          [&] { EXPECT_EQ (rig.mixer.channels.size(), (size_t) Mixer::maxChannels + 1); } },
        { "descriptions that are no XML, or nest deeply",
          document (sessionWith (list ({ channelWithInserts ("P", list ({ insert ("Text", "not xml", "0."),
                                                                            insert ("Adanc", deepXml, "0."),
                                                                            insert ("Fara", {}, "0.") })) }))),
          true,
          "Text: descrierea plugin-ului din fisier nu poate fi citita.|Adanc: descrierea plugin-ului din fisier nu poate fi "
          "citita.|Fara: descrierea plugin-ului din fisier nu poate fi citita.",
          [&] { EXPECT_EQ (rig.lookups, 0); } },
        { "a plug-in outside the catalogue, and a copy of a catalogued one elsewhere",
          document (sessionWith (list ({ channelWithInserts ("P", list ({ insert ("Ls", descriptionText (foreign), "0."),
                                                                            insert ("ZamComp", descriptionText (copy), {}) })) }))),
          true, "Ls: plugin-ul nu este in catalog; scanati plugin-urile, apoi deschideti din nou sesiunea.",
          [&] {
              EXPECT_EQ (insertFiles (rig, "P"), std::vector<juce::String> ({ zamComp.getFullPathName() }))
                  << "the catalogue's own entry loads";
              // The path in the list is not proof enough: a file could have been opened and then
              // not used. Neither the copy nor the foreign file may be mapped into the process.
              EXPECT_FALSE (mappedIntoThisProcess (elsewhere.getFullPathName()));
              EXPECT_FALSE (mappedIntoThisProcess ("/bin/ls"));
          } },
        { "a blacklisted plug-in",
          document (sessionWith (list ({ channelWithInserts ("P", list ({ insert ("ZamEQ2", descriptionText (eq), "0.") })) }))),
          true, "ZamEQ2: plugin-ul este pe lista neagra a catalogului; scanati-l din nou, apoi deschideti din nou sesiunea.",
          [&] {
              // The message alone does not show that the plug-in was kept out, so both the channel
              // and the process's mappings are checked.
              EXPECT_TRUE (insertFiles (rig, "P").empty());
              EXPECT_FALSE (mappedIntoThisProcess (zamEq.getFullPathName()));
          } },
        { "state texts that do not decode",
          document (sessionWith (list ({ channelWithInserts ("P", list ({ insert ("Minus", descriptionText (comp), "-1."),
                                                                            insert ("Mult", descriptionText (comp), "2000000000."),
                                                                            insert ("Scurt", descriptionText (comp), "10.AAAA"),
                                                                            insert ("Text", descriptionText (comp), "hello"),
                                                                            insert ("Gol", descriptionText (comp), "0."),
                                                                            insert ("Lipsa", descriptionText (comp), {}, 55) })) }))),
          true,
          "Minus: starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita."
          "|Mult: starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita."
          "|Scurt: starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita."
          "|Text: starea plugin-ului din fisier nu poate fi citita; plugin-ul a pornit cu starea implicita."
          "|Un sidechain nu a putut fi refacut.",
          [&] { EXPECT_EQ (insertFiles (rig, "P").size(), 6u) << "each one keeps its default state"; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Replaces whatever the previous row left in the mixer. If even this fails, no later
        // result would mean anything, so the whole test stops.
        ASSERT_TRUE (rig.loadText (baseline).ok);
        const auto before = rig.session->currentFile;
        // Counted afresh for each row. The row with unreadable descriptions expects 0, which means
        // they are turned down before the catalogue is asked.
        rig.lookups = 0;

        // No setting at its default: one left as it was and one reset show apart.
        auto& transport = rig.engine.transport;
        // The tempo and the punch range are set through the transport's own setters, and the time
        // signature directly. The checks above rely on exactly these numbers, so a change here has
        // to be carried over to them.
        transport.setTempo (77.0);
        transport.numerator = 7;
        transport.setPunchRange (3.0, 5.0);
        rig.engine.metronome.gain = 0.25f;
        rig.engine.clockFollower.enabled = true;
        rig.engine.clockSendEnabled = false;
        rig.engine.link.setStartStopSync (true);
        rig.engine.link.setEnabled (true);

        // The file is written only now, after the baseline load and the settings, so the load
        // under test is the last thing to act on the rig.
        const auto result = rig.load (c.write());
        // Asserted before the rest, because ok and messages say nothing until the load has
        // reported back.
        ASSERT_TRUE (result.called);
        EXPECT_EQ (result.ok, c.ok);
        EXPECT_EQ (result.messages.joinIntoString ("|"), c.messages);
        // Must hold after a refusal as well as after a success.
        EXPECT_FALSE (rig.session->loadInProgress);

        if (! c.ok)
        {
            // Both the mixer and the current file must be as before. If a refused load changed the
            // current file, the session would be tied to a document it does not contain.
            EXPECT_NE (rig.channelNamed ("Baseline"), nullptr) << "a refused file changes nothing";
            EXPECT_EQ (rig.session->currentFile, before);
        }
        if (c.check)
            c.check();
    }
}

TEST (SessionHostile, aRealSessionTruncatedAnywhereIsRefusedAndChangesNothing)
{
    SessionRig rig;
    juce::PluginDescription comp;
    ASSERT_TRUE (rig.addToCatalogue (zamComp, comp));
    // The dash takes three bytes in UTF-8, so a cut can fall in the middle of a character as well
    // as between two.
    const auto bus = rig.mixer.addChannel (ChannelKind::bus, "Reverb \xe2\x80\x94 lung");
    const auto voice = rig.mixer.addChannel (ChannelKind::input, "Voce");
    // A send, a stereo input and a plug-in with its state give the document several kinds of
    // section, nested to different depths, in which a cut can fall.
    rig.mixer.addSend (voice, bus);
    rig.mixer.setInput (voice, { InputType::hardware, 0, true });
    SlotId slot;
    // The slot arrives through a callback, so it is written by reference and awaited below.
    // Building the document before that could leave the plug-in out.
    rig.host.insertPlugin (voice, comp, -1, [&slot] (SlotId s, const juce::String&) { slot = s; });
    ASSERT_TRUE (test::pumpUntil ([&] { return slot.isValid(); }));

    const auto text = formatJson (rig.session->createDocument()).toStdString();
    // A very short text would give few places to cut, and the plug-in's part would probably be
    // missing from it.
    ASSERT_GT (text.size(), 2000u);
    const auto saved = rig.writeDocument (text, "Saved.kestrava");
    // Loading the complete text first proves that it is valid, so the refusals below come from the
    // cut. It also makes this file the current one, which is compared at the end.
    ASSERT_TRUE (rig.load (saved).ok);
    ASSERT_NE (rig.channelNamed ("Voce"), nullptr);

    // Gives about 300 cuts whatever the length: a text of 2500 bytes is cut every 8 bytes. The
    // lower bound of 1 keeps the loop moving even for a text shorter than 300 bytes.
    const auto step = std::max<size_t> (1, text.size() / 300);
    int refusedCount = 0;
    // Starts with the empty file and stops short of the full length, so each text tried lacks at
    // least the closing brace.
    for (size_t length = 0; length < text.size(); length += step)
    {
        const auto result = rig.load (rig.writeDocument (text.substr (0, length), "Cut.kestrava"));
        ASSERT_TRUE (result.called) << length;
        if (! result.ok)
            ++refusedCount;
    }
    // The number of cuts, which is the size divided by the step and rounded up: for 2500 bytes and
    // a step of 8, (2500 + 7) / 8 = 313, the lengths from 0 to 2496. All of them have to be
    // refused.
    EXPECT_EQ (refusedCount, (int) ((text.size() + step - 1) / step));
    EXPECT_EQ (rig.session->currentFile, saved);
    // Looked up by name, because the ids held in bus and voice date from before the load of the
    // saved file.
    EXPECT_NE (rig.channelNamed ("Voce"), nullptr);
    // The running plug-in must survive as well, not just the channel that carries it.
    EXPECT_EQ (rig.host.listInserts (rig.channelNamed ("Voce")->id).size(), 1u);
}

} // namespace kestrava
