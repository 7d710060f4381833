#include "session/DocumentFile.h"

#include "session/JsonFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <stdexcept>

namespace kestrava
{

namespace
{
    const char* const temporaryMark = ".tmp-";

    juce::String temporaryPrefix (const juce::File& target)
    {
        return "." + target.getFileName() + temporaryMark;
    }

    /** Leftovers of a write that was killed between creating its temporary file and renaming
        it: exactly the prefix followed by the eight hex digits that the writer appends. */
    void removeLeftoverTemporaries (const juce::File& target)
    {
        const auto prefix = temporaryPrefix (target);
        for (const auto& entry : juce::RangedDirectoryIterator (target.getParentDirectory(), false, "*",
                                                                juce::File::findFiles))
        {
            const auto name = entry.getFile().getFileName();
            if (! name.startsWith (prefix))
                continue;
            const auto suffix = name.substring (prefix.length());
            if (suffix.length() == 8 && suffix.containsOnly ("0123456789abcdef"))
                entry.getFile().deleteFile();
        }
    }

    /** fsync through a descriptor of its own: JUCE's streams cannot sync. */
    bool syncPath (const juce::File& file, bool isFolder)
    {
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), (isFolder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const auto ok = ::fsync (fd) == 0;
        ::close (fd);
        return ok;
    }
}

bool replaceFileContent (const juce::File& target, const void* data, std::size_t size)
{
    if (target == juce::File() || target.isDirectory())
        return false;

    const auto folder = target.getParentDirectory();
    if (! folder.createDirectory())
        return false;

    removeLeftoverTemporaries (target);

    juce::File temporaryPath;
    for (int attempt = 0; attempt < 16 && temporaryPath == juce::File(); ++attempt)
    {
        const auto candidate = folder.getChildFile (temporaryPrefix (target)
                                                    + juce::String::toHexString (juce::Random::getSystemRandom().nextInt()).paddedLeft ('0', 8));
        if (! candidate.exists())
            temporaryPath = candidate;
    }
    if (temporaryPath == juce::File())
        return false;

    // Deletes the temporary file on every path that does not rename it.
    const juce::TemporaryFile temporary (target, temporaryPath);

    {
        juce::FileOutputStream out (temporaryPath);
        if (! out.openedOk())
            return false;

        // JUCE's stream reports a short write only through write()'s result and keeps a failed
        // final flush to itself, so each step is checked here and the size on disk below.
        if (size > 0 && ! out.write (data, size))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }

    if (temporaryPath.getSize() != (juce::int64) size)
        return false;

    if (! syncPath (temporaryPath, false))
        return false;

    if (! temporary.overwriteTargetFileWithTemporary())
        return false;

    // The rename itself lasts only once the folder is synced; the content is complete either way.
    syncPath (folder, true);
    return true;
}

bool replaceFileText (const juce::File& target, const juce::String& text)
{
    return replaceFileContent (target, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

bool writeJsonFile (const juce::File& file, const juce::var& document, juce::String* tooLarge)
{
    // Every document is an object; anything else is one that could not be built, and must not
    // take the place of a file that holds one.
    if (document.getDynamicObject() == nullptr)
        return false;

    try
    {
        // A document the reader would refuse is not saved: the file keeps one that opens.
        const auto text = formatJson (document);
        if (text.getNumBytesAsUTF8() > JsonLimits::maxBytes)
        {
            if (tooLarge != nullptr)
                *tooLarge = "Documentul ar depasi cei " + juce::String ((int) (JsonLimits::maxBytes / (1024 * 1024)))
                            + " MiB pe care Kestrava ii poate deschide.";
            return false;
        }
        return replaceFileText (file, text);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    catch (const std::length_error&)
    {
        return false;
    }
}

bool readJsonFile (const juce::File& file, juce::var& result)
{
    result = juce::var();

    // Only a regular file: a FIFO or a device under a document's name would block or never end.
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode)
        || (std::uint64_t) info.st_size > JsonLimits::maxBytes)
        return false;

    try
    {
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return false;

        juce::MemoryBlock bytes;
        // A file that grew after the size check is still read no further than the limit.
        if (in.readIntoMemoryBlock (bytes, (::ssize_t) JsonLimits::maxBytes + 1) > JsonLimits::maxBytes)
            return false;

        return parseJson (static_cast<const char*> (bytes.getData()), bytes.getSize(), result);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

} // namespace kestrava
