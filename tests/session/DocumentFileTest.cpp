/*
 * Checks that saving a JSON document replaces the target whole or leaves it untouched, and that
 * loading turns away what is not a regular file of acceptable size. Each test works in a temporary
 * folder of its own, saves small documents there and compares the target's text or bytes before
 * and after, usually also looking for leftover temporaries. Saves that must hit a full disk or be
 * killed run in a separate helper program, so the limit or signal strikes that process and not the
 * test runner. Its exit code, its output and the files it leaves behind are the evidence.
 */
#include "session/DocumentFile.h"

#include "session/JsonFormat.h"
#include "fixtures/ChildProcessRunner.h"
#include "fixtures/TestFolders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

namespace kestrava
{

namespace
{
    // Owns a scratch folder for one test. The destructor removes the whole tree, also when a
    // failed ASSERT returns early from the test. The process id in the name keeps test processes
    // that run side by side apart, and getNonexistentChildFile picks another name if that one is
    // taken.
    class TemporaryFolder final
    {
    public:
        TemporaryFolder()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("kestrava-documents-" + juce::String ((int) getpid()), {}, false))
        {
            folder.createDirectory();
        }

        ~TemporaryFolder() { folder.deleteRecursively(); }

        const juce::File folder;
    };

    // The description holds CR LF on purpose, so that a save has line endings inside a string to
    // escape. Only the "file" value varies, which lets tests tell documents apart or pad one to a
    // chosen size.
    juce::var smallDocument (const juce::String& file)
    {
        juce::var document (new juce::DynamicObject());
        setVarProperty (document, "app", "Kestrava");
        setVarProperty (document, "file", file);
        setVarProperty (document, "description", "<?xml?>\r\n<PLUGIN/>\r\n");
        return document;
    }

    /** Names of the writer's temporary files in folder, sorted: the order of a folder's
        entries is the file system's own. */
    juce::StringArray temporaries (const juce::File& folder)
    {
        juce::StringArray names;
        // Does not descend into subfolders. Hidden files are listed too, which matters because the
        // temporaries' names begin with a dot.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
            if (entry.getFile().getFileName().contains (".tmp-"))
                names.add (entry.getFile().getFileName());
        names.sort (false);
        return names;
    }

    // The path comes from a macro that the build must define.
    std::string helperPath()
    {
        return juce::File (KESTRAVA_SAVE_HELPER).getFullPathName().toStdString();
    }
}

TEST (DocumentFile, writesLfOnlyTextCreatesTheFolderAndClearsLeftoversOfItsOwnTarget)
{
    TemporaryFolder temp;
    // The parent folder does not exist yet, so the first save has to create it.
    const auto target = temp.folder.getChildFile ("new folder/Set.kestrava");
    ASSERT_TRUE (writeJsonFile (target, smallDocument ("first")));

    const auto text = target.loadFileAsString();
    EXPECT_FALSE (text.containsChar ('\r'));
    EXPECT_TRUE (text.contains ("\\r\\n")) << "CR LF inside a string only as escapes";
    EXPECT_EQ (text, formatJson (smallDocument ("first")));

    // What a killed save leaves beside the target, and files that only look alike.
    const auto folder = target.getParentDirectory();
    // Only this one has both the target's own name and eight hexadecimal digits after ".tmp-". The
    // next two differ in one respect each: another target's name, or eight characters that are not
    // all hexadecimal. The last follows the naming of JUCE's own temporary files.
    const auto leftover = folder.getChildFile (".Set.kestrava.tmp-0badc0de");
    const auto otherTargets = folder.getChildFile (".Other.kestrava.tmp-0badc0de");
    const auto notOurs = folder.getChildFile (".Set.kestrava.tmp-notours1");
    const auto jucesName = folder.getChildFile ("Set_temp1234abcd.kestrava");
    for (const auto& f : { leftover, otherTargets, notOurs, jucesName })
        ASSERT_TRUE (f.replaceWithText ("x"));

    ASSERT_TRUE (writeJsonFile (target, smallDocument ("second")));
    EXPECT_EQ (target.loadFileAsString(), formatJson (smallDocument ("second")));
    EXPECT_FALSE (leftover.exists());
    EXPECT_TRUE (otherTargets.exists() && notOurs.exists() && jucesName.exists());
    // temporaries() matches ".tmp-" anywhere in a name, so the two lookalikes that must survive
    // are still listed here.
    EXPECT_EQ (temporaries (folder), juce::StringArray ({ ".Other.kestrava.tmp-0badc0de", ".Set.kestrava.tmp-notours1" }));
}

TEST (DocumentFile, aTargetThatCannotBeWrittenFailsAndStaysAsItWas)
{
    TemporaryFolder temp;
    const auto aFile = temp.folder.getChildFile ("plain");
    ASSERT_TRUE (aFile.replaceWithText ("old"));
    const auto aFolder = temp.folder.getChildFile ("Folder.kestrava");
    ASSERT_TRUE (aFolder.createDirectory());

    EXPECT_FALSE (writeJsonFile (aFile.getChildFile ("Set.kestrava"), smallDocument ("x"))) << "its folder is a file";
    EXPECT_FALSE (writeJsonFile (aFolder, smallDocument ("x"))) << "the target is a folder";
    // A void var must be refused before the target is touched: "plain" is an ordinary writable
    // file, and its text is compared below.
    EXPECT_FALSE (writeJsonFile (aFile, juce::var())) << "no document: one that could not be built";
    EXPECT_TRUE (aFolder.isDirectory());
    EXPECT_EQ (aFile.loadFileAsString(), "old");
    EXPECT_TRUE (temporaries (temp.folder).isEmpty());
}

TEST (DocumentFile, aSaveOnAFullFilesystemReturnsFalseAndLeavesTheOldFileByteForByte)
{
    TemporaryFolder temp;
    const auto target = temp.folder.getChildFile ("Full.kestrava");
    const juce::String old = "{\n  \"app\": \"Kestrava\",\n  \"old\": true\n}";
    // Written as raw text instead of through writeJsonFile, so the bytes to preserve are known
    // exactly.
    ASSERT_TRUE (replaceFileText (target, old));

    // A file-size limit: the write stops part-way with EFBIG.
    std::string output;
    EXPECT_EQ (test::runCommand ({ helperPath(), "once", target.getFullPathName().toStdString(), "1000000", "65536" }, output), 1);
    EXPECT_TRUE (target.loadFileAsString() == old) << "the target now holds " << target.getSize() << " bytes";
    EXPECT_TRUE (temporaries (temp.folder).isEmpty());

    // A tiny tmpfs in a private mount namespace: the disk runs out while the data is written.
    const auto mountPoint = temp.folder.getChildFile ("tiny");
    ASSERT_TRUE (mountPoint.createDirectory());
    const auto d = mountPoint.getFullPathName().toStdString();
    // The tmpfs is visible only inside the namespace, so the script itself must compare the files
    // and count leftovers, and reports through its output. The reference copy is made before the
    // save. Exit code 3 is kept for a refused mount, and "ls -a" is needed to see names that begin
    // with a dot. Paths stand in single quotes, so they must not contain one.
    const std::string script =
        "mount -t tmpfs -o size=256k kestrava-full '" + d + "' || exit 3\n"
        "printf '%s' '{\"old\": true}' > '" + d + "/Full.kestrava'\n"
        "cp '" + d + "/Full.kestrava' '" + d + "/expected'\n"
        "'" + helperPath() + "' once '" + d + "/Full.kestrava' 1000000 0\n"
        "echo \"rc=$?\"\n"
        "cmp -s '" + d + "/Full.kestrava' '" + d + "/expected' && echo same\n"
        "echo \"leftovers=$(ls -a '" + d + "' | grep -c tmp-)\"\n";
    // Mapping the user to root inside a new user namespace permits the mount without real root
    // rights; private propagation keeps it from showing outside.
    const auto status = test::runCommand ({ "unshare", "--user", "--map-root-user", "--mount", "--propagation", "private",
                                            "sh", "-c", script }, output);
    // Without "rc=" the script never got past the save, for example because unshare itself was
    // refused. The skip leaves the test here, so the check with room below does not run either.
    if (status == 3 || output.find ("rc=") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here (" << output << ")";
    EXPECT_NE (output.find ("rc=1"), std::string::npos) << output;
    EXPECT_NE (output.find ("same"), std::string::npos) << output;
    EXPECT_NE (output.find ("leftovers=0"), std::string::npos) << output;

    // With room, the same helper saves: the failures above were the disk's.
    EXPECT_EQ (test::runCommand ({ helperPath(), "once", target.getFullPathName().toStdString(), "1000000", "0" }, output), 0);
    EXPECT_NE (target.loadFileAsString(), old);
}

TEST (DocumentFile, aSaveKilledAtAnyMomentLeavesTheCompleteOldOrTheCompleteNewDocument)
{
    TemporaryFolder temp;
    const auto target = temp.folder.getChildFile ("Killed.kestrava");
    const auto targetPath = target.getFullPathName().toStdString();
    const auto log = temp.folder.getChildFile ("helper.log");

    // True when a temporary of at least the given size exists. A file that vanishes between
    // readdir and stat makes stat fail and simply does not count.
    const auto hasTemporary = [&] (juce::int64 atLeast)
    {
        // readdir and stat: cheap enough to poll without a pause, so no moment is skipped.
        bool found = false;
        if (auto* dir = opendir (temp.folder.getFullPathName().toRawUTF8()))
        {
            while (auto* entry = readdir (dir))
            {
                const std::string name (entry->d_name);
                struct stat info {};
                if (name.find (".tmp-") != std::string::npos
                    && stat ((temp.folder.getFullPathName().toStdString() + "/" + name).c_str(), &info) == 0
                    && info.st_size >= atLeast)
                    found = true;
            }
            closedir (dir);
        }
        return found;
    };
    // Renaming another file over the target gives its path a new inode, while rewriting it in
    // place would not, so a changed number marks a replacement. 0 stands for a target that cannot
    // be examined.
    const auto inodeOf = [&]
    {
        struct stat info {};
        return stat (targetPath.c_str(), &info) == 0 ? info.st_ino : (ino_t) 0;
    };

    juce::int64 fullSize = 0;
    struct Moment
    {
        const char* name;
        int delayMicroseconds; // after "ready"; -1 for an event instead
        int event;             // 0 temporary appears, 1 temporary half written, 2 target replaced
    };
    // Entries with a delay of 0 or more ignore the event field.
    const Moment moments[] = {
        { "at once", 0, 0 },
        { "after 200 us", 200, 0 },
        { "after 1 ms", 1000, 0 },
        { "after 3 ms", 3000, 0 },
        { "after 10 ms", 10000, 0 },
        { "after 30 ms", 30000, 0 },
        { "when a temporary file appears", -1, 0 },
        { "when a temporary file is half written", -1, 1 },
        { "right after the target was replaced", -1, 2 },
    };

    int kills = 0;
    for (int round = 0; round < 6; ++round)
    {
        for (const auto& moment : moments)
        {
            SCOPED_TRACE (juce::String (moment.name) + ", round " + juce::String (round));
            // A log from the previous round would already contain "ready" and end the wait below
            // too early.
            log.deleteFile();
            test::ChildProcessRunner helper;
            ASSERT_TRUE (helper.start ({ helperPath(), "loop", targetPath, "1000000" }, {}, log.getFullPathName().toStdString()));
            const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds (20);
            while (! log.loadFileAsString().contains ("ready") && std::chrono::steady_clock::now() < readyBy)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            ASSERT_TRUE (log.loadFileAsString().contains ("ready"));
            // Measured once, from the first target with a size, to give the half-written event its
            // threshold: at 1,000,000 bytes it would fire from 500,000.
            if (fullSize == 0)
                fullSize = target.getSize();

            if (moment.delayMicroseconds >= 0)
            {
                std::this_thread::sleep_for (std::chrono::microseconds (moment.delayMicroseconds));
            }
            else
            {
                // Taken while the helper is already saving in a loop, so the event is the next
                // replacement after this point.
                const auto before = inodeOf();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
                // Polls without sleeping so that the kill follows the event closely. If the
                // deadline passes first, the helper is killed anyway and the content check still
                // applies.
                while (std::chrono::steady_clock::now() < deadline)
                {
                    if ((moment.event == 0 && hasTemporary (0)) || (moment.event == 1 && hasTemporary (fullSize / 2))
                        || (moment.event == 2 && inodeOf() != before))
                        break;
                }
            }

            ::kill (helper.getPid(), SIGKILL);
            int status = 0;
            // The helper must be gone before the files are read, or the target could change
            // between the reads.
            ASSERT_TRUE (helper.waitForExit (20000, status));
            ++kills;

            // The siblings ending in ".a" and ".b" hold the two complete documents. The target
            // must equal one of them entirely; a mixture or a shortened text matches neither.
            const auto text = target.loadFileAsString();
            const auto a = target.getSiblingFile (target.getFileName() + ".a").loadFileAsString();
            const auto b = target.getSiblingFile (target.getFileName() + ".b").loadFileAsString();
            ASSERT_TRUE (text == a || text == b) << "the target holds " << text.length() << " characters of a "
                                                 << a.length() << "-character document";
        }
    }
    // 6 rounds of 9 moments.
    EXPECT_EQ (kills, 54);

    // The next save of that target clears whatever the kills left.
    std::string output;
    ASSERT_EQ (test::runCommand ({ helperPath(), "once", targetPath, "1000", "0" }, output), 0);
    EXPECT_TRUE (temporaries (temp.folder).isEmpty()) << temporaries (temp.folder).joinIntoString (", ");
}

TEST (DocumentFile, aDocumentAsLongAsTheReaderTakesIsSavedButOneByteMoreFailsAndLeavesTheOldFile)
{
    TemporaryFolder temp;
    const auto target = temp.folder.getChildFile ("Limit.kestrava");
    ASSERT_TRUE (writeJsonFile (target, smallDocument ("old")));
    juce::MemoryBlock old;
    ASSERT_TRUE (target.loadFileAsData (old));

    // One long string brings the document's text to exactly the size asked for.
    const auto documentOf = [] (std::size_t bytes)
    {
        auto document = smallDocument ({});
        // Measured with an empty "file" string, whose quotes are thus already counted. Each 'k'
        // then adds exactly one byte, being ASCII that needs no escape: with an overhead of 100,
        // asking for 1000 bytes gives 900 letters. The size asked for must not be below the
        // overhead, since the subtraction is unsigned.
        const auto overhead = formatJson (document).getNumBytesAsUTF8();
        setVarProperty (document, "file", juce::String (std::string (bytes - overhead, 'k')));
        return document;
    };

    juce::String why;
    EXPECT_FALSE (writeJsonFile (target, documentOf (JsonLimits::maxBytes + 1), &why));
    EXPECT_EQ (why, "Documentul ar depasi cei 256 MiB pe care Kestrava ii poate deschide.");
    juce::MemoryBlock after;
    ASSERT_TRUE (target.loadFileAsData (after));
    EXPECT_TRUE (after == old) << "the target now holds " << after.getSize() << " bytes";
    EXPECT_TRUE (temporaries (temp.folder).isEmpty());

    ASSERT_TRUE (writeJsonFile (target, documentOf (JsonLimits::maxBytes)));
    EXPECT_EQ (target.getSize(), (juce::int64) JsonLimits::maxBytes);
    juce::var back;
    ASSERT_TRUE (readJsonFile (target, back)) << "what was saved opens again";
    EXPECT_EQ (back["app"].toString(), "Kestrava");
    // Characters equal bytes here because the padding is ASCII, so the length read back is the
    // limit minus the same overhead.
    EXPECT_EQ (back["file"].toString().length(), (int) (JsonLimits::maxBytes - formatJson (smallDocument ({})).getNumBytesAsUTF8()));
}

TEST (DocumentFile, readsOnlyRegularFilesOfASaneSize)
{
    TemporaryFolder temp;
    const auto good = temp.folder.getChildFile ("Good.kestrava");
    ASSERT_TRUE (writeJsonFile (good, smallDocument ("x")));
    juce::var document;
    EXPECT_TRUE (readJsonFile (good, document));
    EXPECT_EQ (document["file"].toString(), "x");

    // Sparse: it takes no room, but says it is larger than any document.
    const auto huge = temp.folder.getChildFile ("Huge.kestrava");
    ASSERT_TRUE (huge.replaceWithText ("{"));
    // Extends the file to one byte over the limit without writing data.
    ASSERT_EQ (truncate (huge.getFullPathName().toRawUTF8(), (off_t) JsonLimits::maxBytes + 1), 0);

    const auto fifo = temp.folder.getChildFile ("Fifo.kestrava");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that simply opened it would hang the test.
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    for (const auto& file : { huge, fifo, temp.folder.getChildFile ("Missing.kestrava"), temp.folder })
    {
        SCOPED_TRACE (file.getFileName());
        EXPECT_FALSE (readJsonFile (file, document));
        // The variable still holds the good document when the loop starts, so a failed read has to
        // clear it, not merely leave it alone.
        EXPECT_TRUE (document.isVoid());
    }
}

} // namespace kestrava
