// Saving and opening sessions through JUCE's own file chooser, driven with real input on the
// test's display, into real files under the test's home.

#include "ui/MainComponent.h"

#include "session/Session.h"
#include "ChooserInput.h"
#include "MainWindowFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace kestrava
{

namespace
{
    // The folder a first save should start in, looked up through JUCE like any other user
    // documents path. The first test compares it with the fixture's home before saving, so a
    // lookup that pointed elsewhere stops the test there.
    juce::File documentsKestrava()
    {
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Kestrava");
    }

    /** Clicks the open chooser's Cancel button. */
    void cancelChooser (test::XTestInput& input, juce::FileChooserDialogBox& chooser)
    {
        juce::TextButton* cancel = nullptr;
        // A std::function, because a plain lambda cannot call itself by name. The walk covers the
        // whole component tree, since the button may be nested at any depth, and a later match
        // replaces an earlier one.
        std::function<void (juce::Component&)> find = [&] (juce::Component& c)
        {
            if (auto* b = dynamic_cast<juce::TextButton*> (&c); b != nullptr && b->getButtonText() == "Cancel")
                cancel = b;
            for (auto* child : c.getChildren())
                find (*child);
        };
        find (chooser);
        // A fatal assertion returns from this helper only, not from the test that called it.
        // Callers wait for the modal state to end next, which is where a chooser left open would
        // show.
        ASSERT_NE (cancel, nullptr);
        input.click (test::XTestInput::centreOf (*cancel));
    }

    // Tells a written session from the placeholder text "old". Text that does not parse gives a
    // void var, whose properties read as empty strings, so such a file, like a missing one, yields
    // false instead of an error.
    bool isSessionDocument (const juce::File& file)
    {
        const auto document = juce::JSON::parse (file);
        return document["app"].toString() == "Kestrava" && document["type"].toString() == "session";
    }
}

TEST (SessionCommandsGui, saveAsStartsInDocumentsKestravaAndCtrlSThenSavesStraightToTheFile)
{
    // The keys and clicks are real input, so the test stops here when it has no display of its own
    // to send them to.
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    const auto folder = documentsKestrava();
    ASSERT_EQ (folder, s.core.home.getFolder().getChildFile ("Documents/Kestrava"));
    // The folder must be absent now, or the later check that opening the chooser creates it would
    // prove nothing.
    ASSERT_FALSE (folder.exists());
    const auto voice = s.addChannelAndWait (ChannelKind::input, "Voce");

    s.input.key ("s", { "Control_L", "Shift_L" });
    auto* chooser = test::waitForChooser();
    ASSERT_NE (chooser, nullptr);
    EXPECT_EQ (chooser->getName(), "Salveaza sesiunea");
    EXPECT_TRUE (folder.isDirectory()) << "the start folder is made";
    EXPECT_EQ (test::chooserFolder (*chooser), folder);
    test::saveScreenshot (*chooser, "save-session-chooser");

    test::typeIntoChooser (s.input, *chooser, "Concert");
    const auto file = folder.getChildFile ("Concert.kestrava");
    // The chooser answers through the message loop, so the result is polled for. The status names
    // Concert.kestrava although only "Concert" was typed, which shows that the extension was
    // added.
    ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage() == "Sesiune salvata: Concert.kestrava"; }))
        << main.getStatusMessage();
    EXPECT_FALSE (main.isStatusError());
    EXPECT_EQ (s.core.session.currentFile, file);
    EXPECT_EQ (Session::getLastSessionListFile().loadFileAsString(), file.getFullPathName());
    const auto saved = juce::JSON::parse (file);
    EXPECT_EQ (saved["file"].toString(), file.getFullPathName()) << "a saved session names its own file";
    EXPECT_EQ (saved["channels"][0]["name"].toString(), "Voce");

    // With a file, Ctrl+S writes it at once.
    ASSERT_TRUE (test::waitUntilNoModal (main));
    // A changed gain tells the second write from the first, since the file name and the status
    // text are the same for both.
    s.core.mixer.setGainDb (voice, -12.0f);
    // The message expected next is the one already showing. Without clearing it, the wait below
    // would succeed at once, before the shortcut had done anything.
    main.setStatus ({}, false);
    s.input.key ("s", { "Control_L" });
    ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage() == "Sesiune salvata: Concert.kestrava"; }));
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "no chooser came";
    // The gain passes from float through JSON text to double, so it is compared with a small
    // tolerance.
    EXPECT_NEAR ((double) juce::JSON::parse (file)["channels"][0]["gainDb"], -12.0, 1e-4);

    // The next chooser starts where the session is.
    main.openSession();
    chooser = test::waitForChooser();
    ASSERT_NE (chooser, nullptr);
    EXPECT_EQ (chooser->getName(), "Deschide o sesiune");
    EXPECT_EQ (test::chooserFolder (*chooser), folder);
    cancelChooser (s.input, *chooser);
    ASSERT_TRUE (test::waitUntilNoModal (main));
    // Lets callbacks still queued from the cancelled chooser run, so that a late change to the
    // status would be seen by the check below.
    test::drainMessages();
    EXPECT_EQ (main.getStatusMessage(), "Sesiune salvata: Concert.kestrava") << "a cancelled chooser leaves no trace";
}

TEST (SessionCommandsGui, aTypedNameNeverReplacesAnotherFileWithoutAQuestion)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    s.addChannelAndWait (ChannelKind::bus, "Reverb");

    // The chooser starts in the current session's folder.
    const auto folder = s.core.home.getFolder().getChildFile ("sets");
    const auto start = folder.getChildFile ("Start.kestrava");
    ASSERT_TRUE (s.core.saveSessionAs (start));

    // The titles tell the two questions apart. JUCE asks about the name exactly as typed, ours
    // about the name after its extension was adjusted. With both files present, typing "notes.txt"
    // brings JUCE's question for notes.txt and then ours for notes.kestrava.
    const juce::String jucesQuestion = "File already exists", ourQuestion = "Fisierul exista deja";
    struct Answer
    {
        juce::String question;
        bool replace;
    };
    // One name typed into the save chooser, with the files already there and the questions
    // expected in order. A null written means the save was refused and the current file must stay
    // as it was.
    struct Case
    {
        const char* name;
        const char* typed;
        std::vector<const char*> existing;
        std::vector<Answer> answers;
        const char* written; // the file that holds the session afterwards, or none
    };
    // Typing "idei.txt" when only idei.kestrava exists gives JUCE nothing to ask about, so ours is
    // the only question. "Mare.KESTRAVA" already counts as having the right extension, so its name
    // is kept and JUCE's question is the only one.
    const Case cases[] = {
        { "no extension, a new name", "Nou", {}, {}, "Nou.kestrava" },
        { "no extension, the name with it taken, kept", "Demo", { "Demo.kestrava" }, { { ourQuestion, false } }, nullptr },
        { "no extension, the name with it taken, replaced", "Demo", { "Demo.kestrava" }, { { ourQuestion, true } },
          "Demo.kestrava" },
        { "a name without extension that exists itself", "Demo", { "Demo", "Demo.kestrava" },
          { { jucesQuestion, true }, { ourQuestion, false } }, nullptr },
        { "another extension, both taken", "notes.txt", { "notes.txt", "notes.kestrava" },
          { { jucesQuestion, true }, { ourQuestion, false } }, nullptr },
        { "another extension, only the typed file there", "notes.txt", { "notes.txt" }, { { jucesQuestion, true } },
          "notes.kestrava" },
        { "another extension, only the adjusted file there", "idei.txt", { "idei.kestrava" }, { { ourQuestion, true } },
          "idei.kestrava" },
        { "upper-case extension, replaced as typed", "Mare.KESTRAVA", { "Mare.KESTRAVA" }, { { jucesQuestion, true } },
          "Mare.KESTRAVA" },
        { "upper-case extension, kept", "Mare.KESTRAVA", { "Mare.KESTRAVA" }, { { jucesQuestion, false } }, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // All cases share one window and one folder, so what an earlier case left is removed
        // first. The start file stays, because it is the current session each case begins from.
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
            if (file != start)
                file.deleteFile();
        for (const auto* name : c.existing)
            ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("old"));
        // A case that saved has moved the current file. Putting it back gives each case the same
        // starting folder and a known value to compare with when nothing is written.
        s.core.session.currentFile = start;
        main.setStatus ({}, false);

        // The current file is set, so a plain save would write straight to it; true asks for the
        // chooser anyway.
        main.saveSession (true);
        auto* chooser = test::waitForChooser();
        ASSERT_NE (chooser, nullptr);
        ASSERT_EQ (test::chooserFolder (*chooser), folder);
        test::typeIntoChooser (s.input, *chooser, c.typed);

        for (const auto& answer : c.answers)
        {
            auto* question = test::waitForQuestion();
            ASSERT_NE (question, nullptr) << "no question about " << answer.question;
            EXPECT_EQ (question->getName(), answer.question);
            if (answer.question == ourQuestion)
                test::saveScreenshot (*question, "replace-question");
            // Answered, it goes (JUCE's and ours alike); the next one may take its address.
            juce::Component::SafePointer<juce::AlertWindow> asked (question);
            // Return accepts the replacement and Escape refuses it.
            s.input.key (answer.replace ? "Return" : "Escape");
            // The answered question must be gone before the loop looks for the next one, or the
            // wait could find the old window again.
            ASSERT_TRUE (test::pumpUntil ([&] { return asked == nullptr; }));
        }

        // Keeping the file after JUCE's own question goes back to the chooser.
        if (! c.answers.empty() && c.answers.back().question == jucesQuestion && ! c.answers.back().replace)
        {
            // Only the last case gets here. A no to our own question ends the save instead, so
            // those cases expect no further chooser.
            chooser = test::waitForChooser();
            ASSERT_NE (chooser, nullptr);
            cancelChooser (s.input, *chooser);
        }

        ASSERT_TRUE (test::waitUntilNoModal (main));
        if (c.written != nullptr)
        {
            // The dialogs can be gone before the save has reported, so a case that writes waits
            // for its message. A refused save has no such signal and relies on the drain below.
            ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage().startsWith ("Sesiune salvata: "); }));
        }
        test::drainMessages();

        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
        {
            if (file == start)
                continue;
            SCOPED_TRACE (file.getFileName());
            // Saying yes to JUCE's question does not make the typed file the target. With only
            // notes.txt there, the session goes to notes.kestrava and notes.txt must still read
            // "old".
            const auto isWritten = c.written != nullptr && file.getFileName() == c.written;
            EXPECT_EQ (isSessionDocument (file), isWritten);
            if (! isWritten)
            {
                EXPECT_EQ (file.loadFileAsString(), "old") << "no file was replaced without a yes";
            }
        }
        if (c.written != nullptr)
        {
            const auto file = folder.getChildFile (c.written);
            // The loop above sees only files that exist, so a session that was never written would
            // pass it unnoticed. This check catches that.
            EXPECT_TRUE (isSessionDocument (file));
            EXPECT_EQ (main.getStatusMessage(), "Sesiune salvata: " + juce::String (c.written));
            EXPECT_EQ (s.core.session.currentFile, file);
        }
        else
        {
            EXPECT_EQ (main.getStatusMessage(), "") << "a save answered no leaves no trace";
            EXPECT_EQ (s.core.session.currentFile, start);
        }
    }
}

TEST (SessionCommandsGui, aFolderNobodyMayWriteGivesTheErrorAndKeepsTheCurrentFile)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    const auto start = s.core.home.getFolder().getChildFile ("sets/Start.kestrava");
    // Saves without a chooser, so that there is a current file and a last-session record for the
    // failed save to leave alone.
    main.saveSessionToFile (start);
    ASSERT_EQ (main.getStatusMessage(), "Sesiune salvata: Start.kestrava");

    // /proc takes no new files, from root neither.
    main.saveSession (true);
    auto* chooser = test::waitForChooser();
    ASSERT_NE (chooser, nullptr);
    test::typeIntoChooser (s.input, *chooser, "/proc/Concert", 2);
    ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage().startsWith ("Sesiunea nu a putut"); }))
        << main.getStatusMessage();
    // The path in the message already carries the extension, so the name is completed before the
    // write is tried.
    EXPECT_EQ (main.getStatusMessage(), "Sesiunea nu a putut fi salvata in /proc/Concert.kestrava");
    EXPECT_TRUE (main.isStatusError());
    // A failed save must move neither the current file nor the last-session record, so the next
    // plain save still goes to the file that worked.
    EXPECT_EQ (s.core.session.currentFile, start);
    EXPECT_EQ (Session::getLastSessionListFile().loadFileAsString(), start.getFullPathName());
}

TEST (SessionCommandsGui, openingReportsSuccessWarningsAndFailureInOneMessage)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    test::MainOnScreen s;
    ASSERT_TRUE (s.show());
    auto& main = *s.main;
    const auto folder = s.core.home.getFolder().getChildFile ("sets");
    ASSERT_TRUE (folder.createDirectory());

    // Writes a session file around the given channel text, which goes unchecked into the array.
    // The assertion leaves only this lambda when it fails.
    const auto write = [&] (const char* name, const std::string& channels)
    {
        ASSERT_TRUE (folder.getChildFile (name).replaceWithText (
            R"({"app": "Kestrava", "type": "session", "version": 1, "channels": [)" + channels + "]}"));
    };
    write ("Curat.kestrava", R"({"id": 1, "kind": "bus", "name": "Curat", "output": {"type": "hardware"}})");
    // Channel 9 does not exist in this file, so the output cannot be restored and gives one
    // warning. The next file adds a send to the missing channel 8 and gives two.
    write ("Unul.kestrava", R"({"id": 1, "kind": "input", "name": "A", "output": {"type": "channel", "channel": 9}})");
    write ("Doua.kestrava", R"({"id": 1, "kind": "input", "name": "B", "output": {"type": "channel", "channel": 9},
                                "sends": [{"target": 8}]})");
    write ("notes.txt", R"({"id": 1, "kind": "bus", "name": "Din text", "output": {"type": "hardware"}})");
    ASSERT_TRUE (folder.getChildFile ("Stricat.kestrava").replaceWithText ("{\"app\": \"Kestrava\", "));
    // The chooser starts in the current session's folder, so the bare file names typed below are
    // found there.
    s.core.session.currentFile = folder.getChildFile ("Curat.kestrava");

    // The error flag is also expected for a session that loads with warnings, not only for one
    // that fails to load.
    struct Case
    {
        const char* typed;
        const char* status;
        bool error;
        const char* channel; // the first strip's name afterwards
    };
    // The order matters. Stricat.kestrava cannot be read, so the strip must still be "B" from the
    // case before it.
    const Case cases[] = {
        { "Curat.kestrava", "Sesiune incarcata: Curat.kestrava", false, "Curat" },
        { "Unul.kestrava",
          "Sesiune incarcata: Unul.kestrava, cu 1 avertisment: A: iesirea nu a putut fi refacuta; canalul a ramas in master.",
          true, "A" },
        { "Doua.kestrava",
          "Sesiune incarcata: Doua.kestrava, cu 2 avertismente: B: iesirea nu a putut fi refacuta; canalul a ramas in "
          "master.  |  B: un send nu a putut fi refacut.",
          true, "B" },
        { "Stricat.kestrava", "Fisierul nu este o sesiune Kestrava valida: Stricat.kestrava", true, "B" },
        { "notes.txt", "Sesiune incarcata: notes.txt", false, "Din text" },
    };

    bool first = true;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        // The wait below accepts any message that is not empty, so the previous case's text has to
        // go first.
        main.setStatus ({}, false);
        // Only the first case opens through Ctrl+O; the others call the command directly. The
        // shortcut needs the keyboard focus in the main component or one of its children, hence
        // the wait.
        if (std::exchange (first, false))
        {
            ASSERT_TRUE (test::pumpUntil ([&] { return main.hasKeyboardFocus (true); }));
            s.input.key ("o", { "Control_L" });
        }
        else
            main.openSession();

        auto* chooser = test::waitForChooser();
        ASSERT_NE (chooser, nullptr);
        test::typeIntoChooser (s.input, *chooser, c.typed);
        ASSERT_TRUE (test::pumpUntil ([&] { return main.getStatusMessage().isNotEmpty(); }));
        EXPECT_EQ (main.getStatusMessage(), c.status);
        EXPECT_EQ (main.isStatusError(), c.error);
        // The strips are polled as well, so the test does not depend on their being rebuilt by the
        // time the status appears.
        ASSERT_TRUE (test::pumpUntil ([&] { return ! main.strips.empty() && main.strips.front()->nameLabel.getText() == c.channel; }));
        ASSERT_TRUE (test::waitUntilNoModal (main));
    }
    EXPECT_EQ (s.core.session.currentFile, folder.getChildFile ("notes.txt"));
}

TEST (SessionCommandsGui, closingTheWindowWithAChooserOrAQuestionOpenLeavesNothingToAnswer)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);

    enum class Open { saveChooser, openChooser, ourQuestion, jucesQuestion };
    struct Case
    {
        const char* name;
        Open open;
    };
    for (const auto& c : { Case { "the save chooser", Open::saveChooser }, Case { "the open chooser", Open::openChooser },
                           Case { "the question after the extension", Open::ourQuestion },
                           Case { "JUCE's own question", Open::jucesQuestion } })
    {
        SCOPED_TRACE (c.name);
        // A new fixture for each case, because the case destroys its window.
        test::MainOnScreen s;
        ASSERT_TRUE (s.show());
        const auto folder = s.core.home.getFolder().getChildFile ("sets");
        const auto start = folder.getChildFile ("Start.kestrava");
        ASSERT_TRUE (s.core.saveSessionAs (start));
        ASSERT_TRUE (folder.getChildFile ("Demo").replaceWithText ("old"));
        ASSERT_TRUE (folder.getChildFile ("Demo.kestrava").replaceWithText ("old"));

        if (c.open == Open::openChooser)
            s.main->openSession();
        else
            s.main->saveSession (true);
        auto* chooser = test::waitForChooser();
        ASSERT_NE (chooser, nullptr);
        // Becomes null if the dialog is deleted, so the code after the window is gone can tell
        // whether there is anything left to answer.
        juce::Component::SafePointer<juce::Component> open (chooser);
        if (c.open == Open::ourQuestion)
        {
            // With Demo gone, JUCE has nothing to ask about the typed name, and Demo.kestrava
            // brings up our question. In the other question case Demo stays, so JUCE asks first.
            ASSERT_TRUE (folder.getChildFile ("Demo").deleteFile());
            test::typeIntoChooser (s.input, *chooser, "Demo");
        }
        else if (c.open == Open::jucesQuestion)
            test::typeIntoChooser (s.input, *chooser, "Demo");
        if (c.open == Open::ourQuestion || c.open == Open::jucesQuestion)
        {
            auto* question = test::waitForQuestion();
            ASSERT_NE (question, nullptr);
            open = question;
        }

        // The window goes first; an answer that comes afterwards finds nobody to act for.
        s.window.reset();
        // A dialog that outlived the window is given a nonzero result, since zero is what JUCE
        // reports for a dismissed one. The answer therefore really tries to carry on with the
        // command.
        if (open != nullptr)
            open->exitModalState (1);
        test::drainMessages();
        ASSERT_TRUE (test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
        // Drained again, because a dialog leaving its modal state can queue further callbacks, and
        // these must have run before the files are checked.
        test::drainMessages();
        // The late answer must not have replaced Demo.kestrava, and the session saved at the start
        // must still be whole.
        EXPECT_EQ (folder.getChildFile ("Demo.kestrava").loadFileAsString(), "old");
        EXPECT_TRUE (isSessionDocument (start));
    }
}

} // namespace kestrava
