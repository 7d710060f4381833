/*
 * Checks when unsaved changes are kept in a recovery document, when that document is removed, and
 * how the next start uses it. The first tests drive SessionRecovery alone, with a session reduced
 * to one number: a reference is set with sessionUnchanged or sessionRestored, the number changes,
 * and the file is read back. The later ones use a full session and compare the file with what
 * createDocument gives. Since files may be written on another thread, a test waits for the writer
 * or writes at once before it looks at the file.
 */
#include "session/SessionRecovery.h"

#include "engine/MidiLearn.h"
#include "session/DocumentValues.h"
#include "SessionRig.h"

#include <gtest/gtest.h>

namespace kestrava
{

using test::SessionRig;

namespace
{
    /** A stand-in for the session's document: one number that edits change. */
    juce::var documentSaying (int value)
    {
        // Creates a new object on each call, so two documents with the same number are equal by
        // content and never by being the same object.
        juce::var document (new juce::DynamicObject());
        setVarProperty (document, "value", value);
        return document;
    }

    /** What the recovery document holds: its number, or -1 when there is none. */
    int recoveryValue (const juce::File& file)
    {
        juce::var document;
        if (! file.existsAsFile())
            return -1;
        // -2 stands for a file that exists but cannot be read, so a damaged document is not
        // mistaken for a missing one.
        return readJsonFile (file, document) ? (int) document["value"] : -2;
    }

    /** A recovery document whose session is one number, checked only when asked (or on the
        timer, given an interval). */
    struct Recovery
    {
        // The default interval of an hour keeps the timer out of the way, so that writes happen
        // when a test asks for them. A negative value makes the callback return a void var, which
        // is how a session says that it has no document to give just now.
        explicit Recovery (int intervalMs = 3600 * 1000)
            : recovery (home.getFolder().getChildFile ("Recovery.kestrava"), [this]
              {
                  ++documentsAsked;
                  return value >= 0 ? documentSaying (value) : juce::var();
              }, intervalMs)
        {
        }

        /** The session becomes value; at quit, if written. */
        int writeNowWith (int newValue)
        {
            // The value has to be set first, because writeNow asks for the document through the
            // callback. The result is what the file holds afterwards, which may be an older number
            // or -1.
            value = newValue;
            recovery.writeNow();
            return recoveryValue (recovery.getFile());
        }

        test::TemporaryHome home;
        int value = 0; // -1: a load is running
        int documentsAsked = 0;
        // Declared last because its constructor needs the folder from home and its callback uses
        // the two counters. Members are destroyed in reverse order, so it also goes before the
        // things it refers to.
        SessionRecovery recovery;
    };
}

// Walks one recovery object through a sequence of edits, saves and opens. The steps build on each
// other and cannot be reordered.
TEST (SessionRecovery, holdsTheSessionOnlyWhileItDiffersFromWhatWasLastSavedOrOpened)
{
    Recovery r;
    EXPECT_EQ (r.writeNowWith (7), -1) << "nothing to compare with before the first save or open";
    EXPECT_EQ (r.documentsAsked, 0) << "nor a document asked for";

    // Each step: what the session is when the recovery document is due, and what that holds.
    struct Step
    {
        const char* name;
        int saved; // -1: no save or open before this step
        int session;
        int recovered;
    };
    // After an open at 1, the values 2 and 3 are written because they differ from it. During a
    // load the file keeps 3, and going back to 1 removes it. Saving at 4 moves the reference, so 4
    // then counts as unchanged and 5 as an edit.
    const Step steps[] = {
        { "opened: nothing unsaved", 1, 1, -1 },
        { "an edit", -1, 2, 2 },
        { "another edit", -1, 3, 3 },
        { "a load running: the half-built session is not kept", -1, -1, 3 },
        { "edited back to what was opened: nothing unsaved", -1, 1, -1 },
        { "an edit again", -1, 4, 4 },
        { "saved", 4, 4, -1 },
        { "an edit after the save", -1, 5, 5 },
        { "another file opened", 9, 9, -1 },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        // The reference changes before the write, as after a real save or open, so the write
        // compares the session with the new one.
        if (s.saved >= 0)
            r.recovery.sessionUnchanged (documentSaying (s.saved));
        EXPECT_EQ (r.writeNowWith (s.session), s.recovered);
    }
}

TEST (SessionRecovery, anEarlierRunsDocumentStaysUntilThisRunHasChangesOfItsOwn)
{
    Recovery r;
    const auto& file = r.recovery.getFile();
    ASSERT_TRUE (writeJsonFile (file, documentSaying (42)));

    // The start-up skipped it once (its restore took the last start down).
    r.recovery.sessionUnchanged (documentSaying (1), false);
    EXPECT_EQ (r.writeNowWith (1), 42) << "no change: the next start tries it again";
    EXPECT_EQ (r.writeNowWith (2), 2) << "this run's own changes take its place";
    // The same value gave 42 two lines above. The difference is that the file now holds this run's
    // own changes, so being back at 1 removes it.
    EXPECT_EQ (r.writeNowWith (1), -1) << "and go when they are undone";
}

// A restored session matches the file on disk but is still unsaved. Equality with the restored
// document must therefore not remove the file, as it would after an ordinary open.
TEST (SessionRecovery, aRestoredSessionKeepsItsDocumentUntilSaved)
{
    Recovery r;
    const auto& file = r.recovery.getFile();
    ASSERT_TRUE (writeJsonFile (file, documentSaying (5)));
    // Remembered to tell a file that was left alone from one rewritten with the same content,
    // which reading it back could not show.
    const auto written = file.getLastModificationTime();

    r.recovery.sessionRestored (documentSaying (5));
    EXPECT_EQ (r.writeNowWith (5), 5);
    EXPECT_EQ (file.getLastModificationTime(), written) << "what it holds is not written again";
    EXPECT_EQ (r.writeNowWith (6), 6);
    EXPECT_EQ (r.writeNowWith (5), 5) << "still unsaved: back to the restored changes, not to nothing";
    r.recovery.sessionUnchanged (documentSaying (5));
    EXPECT_EQ (r.writeNowWith (5), -1) << "saved";
}

TEST (SessionRecovery, theTimerWritesAChangeWithinAnIntervalAndNothingWithout)
{
    Recovery r (50);
    r.recovery.sessionUnchanged (documentSaying (1));
    r.value = 1;
    const auto& file = r.recovery.getFile();

    // Several intervals without a change: the document is asked for and nothing is written.
    ASSERT_TRUE (test::pumpUntil ([&] { return r.documentsAsked >= 4; }));
    r.recovery.waitUntilWritten();
    EXPECT_FALSE (file.exists());

    r.value = 2;
    EXPECT_TRUE (test::pumpUntil ([&] { return recoveryValue (file) == 2; })) << "the timer writes the change";
}

//==============================================================================
TEST (SessionRecovery, everyEditASaveWouldWriteIsKeptAndAnOpenOrANewSessionRemovesIt)
{
    SessionRig rig;
    rig.session->keepRecoveryDocument (3600 * 1000);
    const auto file = Session::getRecoveryFile();
    rig.session->resetToDefault();
    // The document for the "an open" case. Opening it replaces the channels, so an edit made
    // before is gone.
    const auto other = rig.writeDocument (R"({"app": "Kestrava", "type": "session", "channels": [{"id": 1, "name": "Alt"}]})",
                                          "Other.kestrava");

    // Each edit changes what it touches from whatever it is, so that it is an edit every time.
    const auto channel = [&rig] { return rig.mixer.channels.front().id; };
    struct Edit
    {
        const char* name;
        std::function<void()> make;
    };
    // Each edit is relative to the present value: one dB lower, one beat per minute more, the
    // other of two formats, a controller number that grows with the list. A fixed value could
    // match what is already there and would then be no edit.
    const Edit edits[] = {
        { "a channel", [&] { rig.mixer.addChannel (ChannelKind::bus, "Efecte"); } },
        { "a fader", [&] { rig.mixer.setGainDb (channel(), rig.mixer.getGainDb (channel()) - 1.0f); } },
        { "routing", [&] {
              const auto* c = rig.mixer.findChannel (channel());
              rig.mixer.setOutput (channel(), { c->output.type == OutputType::none ? OutputType::hardware : OutputType::none, 0, {} });
          } },
        { "the tempo", [&] { rig.engine.transport.setTempo (rig.engine.transport.getTempo() + 1.0); } },
        { "the recording format", [&] { rig.recorder.format = 1 - rig.recorder.format; } },
        { "a learn binding", [&] {
              MidiLearnMapping mapping;
              mapping.source = { true, 1, 7 + (int) rig.midiLearn.getMappings().size() };
              mapping.target = { MidiLearnTarget::Kind::fader, channel() };
              auto mappings = rig.midiLearn.getMappings();
              mappings.push_back (mapping);
              rig.midiLearn.setMappings (mappings);
          } },
    };

    struct Undo
    {
        const char* name;
        std::function<void()> run;
    };
    const Undo undos[] = {
        { "an open", [&] { ASSERT_TRUE (rig.load (other).ok); } },
        { "a new session", [&] { rig.session->newSessionAndForget(); } },
    };

    // Two ways to undo times six edits give twelve rounds on one session. The check at the start
    // of a round also shows that the round before left nothing unsaved behind.
    for (const auto& undo : undos)
        for (const auto& edit : edits)
        {
            SCOPED_TRACE (juce::String (edit.name) + ", then " + undo.name);
            rig.session->writeRecoveryNow();
            ASSERT_FALSE (file.exists()) << "no change, no recovery document";

            edit.make();
            rig.session->writeRecoveryNow();
            ASSERT_TRUE (file.existsAsFile());
            juce::var recovered;
            ASSERT_TRUE (readJsonFile (file, recovered));
            EXPECT_EQ (formatJson (recovered), formatJson (rig.session->createDocument())) << "what a save would write";

            undo.run();
            // The removal may still be waiting on the writer's thread, so the file is looked at
            // after that has finished.
            rig.session->getRecovery()->waitUntilWritten();
            EXPECT_FALSE (file.exists());
        }
}

TEST (SessionRecovery, documentsGoToAnotherThreadWhileTheSessionKeepsChanging)
{
    // Under ThreadSanitizer: the message thread builds documents and edits the model while the
    // writer formats and writes the ones it was given; the last word is the last document.
    SessionRig rig;
    // With an interval of one millisecond, timer writes fall between and around the edits in the
    // loop.
    rig.session->keepRecoveryDocument (1);
    rig.session->resetToDefault();
    for (int i = 0; i < 60; ++i)
    {
        const auto id = rig.mixer.addChannel (i % 2 == 0 ? ChannelKind::bus : ChannelKind::input, "C" + std::to_string (i));
        rig.mixer.setGainDb (id, (float) -i);
        // The condition is never true, so this just handles messages for about two milliseconds
        // and gives the timer a chance to run between edits.
        test::pumpUntil ([] { return false; }, 2);
    }
    // Comes after the last edit, so the file has to match the final model, and no older document
    // still with the writer may overwrite it.
    rig.session->writeRecoveryNow();

    juce::var recovered;
    ASSERT_TRUE (readJsonFile (Session::getRecoveryFile(), recovered));
    EXPECT_EQ (formatJson (recovered), formatJson (rig.session->createDocument()));
}

// Sets up the files that an earlier run could have left behind, runs the start-up, and checks
// which session came up, what was reported and which files remain. A last check makes sure that
// recovery goes on working afterwards.
TEST (SessionRecovery, theStartUpOpensItInsteadOfTheLastSessionUnderTheSessionsOwnFile)
{
    struct Case
    {
        const char* name;
        const char* recovery; // the recovery document's text; "%FILE%" the session's own file
        const char* ownFile;  // under sets/, empty for a new session
        bool marker;
        bool lastSession;
        const char* message;  // "%KEPT%" the unreadable document's new name
        const char* channel;  // the one channel the start-up left besides the master
        bool recovered;
    };
    const char* unsaved = R"({"app": "Kestrava", "type": "session", "file": "%FILE%",
                              "channels": [{"id": 3, "kind": "input", "name": "Nesalvat", "output": {"type": "hardware"}}]})";
    // The rows choose between three outcomes. A readable document is opened, even though a last
    // session exists. With the start-up marker present it is skipped once in favour of a new
    // session. An unreadable one is renamed, and the last session opens if there is one, otherwise
    // a new session.
    const Case cases[] = {
        { "a saved session's changes", unsaved, "Demo.kestrava", false, true, "", "Nesalvat", true },
        { "a new session's changes", unsaved, "", false, true, "", "Nesalvat", true },
        { "its restore took the last start down", unsaved, "Demo.kestrava", true, true,
          "Sesiunea recuperata (modificarile nesalvate ale Demo.kestrava) nu s-a incarcat pana la capat data trecuta, "
          "posibil din cauza unui plugin. Am pornit cu o sesiune noua; recuperarea se reia la pornirea urmatoare.",
          "CHAN 1", false },
        { "unreadable: kept aside, then the last session", "{ \"app\": \"Kes", "", false, true,
          "Modificarile nesalvate de data trecuta nu au putut fi citite; fisierul a fost pastrat: %KEPT%", "Din fisier", false },
        { "unreadable, and no last session", "not a document", "", false, false,
          "Modificarile nesalvate de data trecuta nu au putut fi citite; fisierul a fost pastrat: %KEPT%", "CHAN 1", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SessionRig rig;
        rig.session->keepRecoveryDocument (3600 * 1000);
        const auto sets = rig.home.getFolder().getChildFile ("sets");
        const auto last = rig.writeDocument (R"({"app": "Kestrava", "type": "session", "channels": [{"id": 5, "name": "Din fisier", "output": {"type": "hardware"}}]})");
        // An empty juce::File stands for a session that was never saved. Its path is an empty
        // string, which then takes the place of %FILE% in the document.
        const auto ownFile = juce::String (c.ownFile).isEmpty() ? juce::File() : sets.getChildFile (c.ownFile);
        if (c.lastSession)
            Session::rememberLastSession (last);
        // Read before the start-up, to show that opening a recovered session does not change the
        // list of last sessions.
        const auto lastSessionText = Session::getLastSessionListFile().loadFileAsString();
        const auto file = Session::getRecoveryFile();
        const auto kept = file.getSiblingFile ("Recovery.kestrava.unreadable");
        ASSERT_TRUE (replaceFileText (file, juce::String (c.recovery).replace ("%FILE%", ownFile.getFullPathName())));
        const auto recoveryText = file.loadFileAsString();
        if (c.marker)
        {
            // The marker's presence is what makes the start-up believe that the previous restore
            // did not finish.
            ASSERT_TRUE (replaceFileText (Session::getStartupMarkerFile(), "startup"));
        }

        SessionRig::Result result;
        rig.session->openLastSession ([&result] (bool ok, const juce::StringArray& messages) { result = { true, ok, messages }; });
        ASSERT_TRUE (test::pumpUntil ([&] { return result.called; }));

        EXPECT_TRUE (result.ok);
        EXPECT_EQ (result.messages.joinIntoString ("|"), juce::String (c.message).replace ("%KEPT%", kept.getFullPathName()));
        ASSERT_EQ (rig.mixer.channels.size(), (size_t) 2);
        EXPECT_EQ (rig.mixer.channels.front().name, c.channel);
        EXPECT_EQ (rig.session->holdsRecoveredChanges(), c.recovered);
        if (c.recovered)
        {
            EXPECT_EQ (rig.session->currentFile, ownFile) << "a save goes to the session's own file";
        }
        EXPECT_EQ (Session::getLastSessionListFile().loadFileAsString(), lastSessionText);
        EXPECT_FALSE (Session::getStartupMarkerFile().exists()) << "no audio runs, so nothing is left to cover";

        // Quitting with no change since: the recovery document stays as it was, for the changes
        // are still unsaved, or for the next start to try again.
        rig.session->writeRecoveryNow();
        // Just the two unreadable cases have a message that starts this way. Their document now
        // lies under the .unreadable name with its text intact. In the other three the original
        // file must be unchanged to the byte.
        if (juce::String (c.message).startsWith ("Modificarile"))
        {
            EXPECT_FALSE (file.exists());
            EXPECT_EQ (kept.loadFileAsString(), recoveryText);
        }
        else
        {
            EXPECT_EQ (file.loadFileAsString(), recoveryText);
        }

        // Whatever came back, the changes made from here on are kept.
        rig.mixer.addChannel (ChannelKind::group, "Dupa pornire");
        rig.session->writeRecoveryNow();
        juce::var recovered;
        ASSERT_TRUE (readJsonFile (file, recovered));
        EXPECT_EQ (formatJson (recovered), formatJson (rig.session->createDocument()));
    }
}

} // namespace kestrava
