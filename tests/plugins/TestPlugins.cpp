/*
 * Finds, creates, edits and copies plug-in bundles for the tests, and lists this process's scan
 * children from /proc. Creating an instance starts with describePlugin, and restoring a state
 * builds on that creation; the edits and the restore share findParameter. Lookups and edits report
 * failure by false, null or -1, so callers have to check the result.
 */
#include "TestPlugins.h"

#include <dirent.h>
#include <dlfcn.h>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kestrava::test
{

bool describePlugin (juce::AudioPluginFormatManager& formats, const juce::File& bundle,
                     juce::PluginDescription& description)
{
    // The first format that finds anything wins and only its first description is copied out,
    // since the array deletes its entries at the end of the pass. On false, description is left as
    // it was.
    for (auto* format : formats.getFormats())
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, bundle.getFullPathName());
        if (! found.isEmpty())
        {
            description = *found.getFirst();
            return true;
        }
    }
    return false;
}

std::unique_ptr<juce::AudioPluginInstance> createPluginInstance (juce::AudioPluginFormatManager& formats,
                                                                 const juce::File& bundle, double sampleRate,
                                                                 int blockSize, juce::PluginDescription& description,
                                                                 juce::String& error)
{
    // The bundle is scanned anew on each call, and description stays filled in even when creating
    // the instance fails afterwards.
    if (! describePlugin (formats, bundle, description))
    {
        error = "no plug-in in " + bundle.getFullPathName();
        return nullptr;
    }
    return formats.createPluginInstance (description, sampleRate, blockSize, error);
}

bool replaceInPluginState (juce::AudioPluginInstance& instance, const juce::String& from, const juce::String& to)
{
    // The bytes are overwritten in place, so another length would run into what follows or leave a
    // remainder. The count excludes the terminator, which is therefore neither searched for nor
    // written.
    jassert (from.getNumBytesAsUTF8() == to.getNumBytesAsUTF8());
    juce::MemoryBlock saved;
    instance.getStateInformation (saved);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    if (xml == nullptr)
        return false;

    bool replaced = false;
    for (auto* element : xml->getChildIterator())
    {
        juce::MemoryBlock data;
        // An element whose text is not Base64 keeps its content and does not count as a failure.
        if (! data.fromBase64Encoding (element->getAllSubText().trim()))
            continue;

        auto* bytes = static_cast<char*> (data.getData());
        const auto size = data.getSize();
        const auto length = from.getNumBytesAsUTF8();
        // Adding on the left avoids an unsigned wrap: with 3 bytes of data and a text of 5, size -
        // length would be huge, whereas 0 + 5 <= 3 ends the loop at once.
        for (size_t i = 0; i + length <= size; ++i)
        {
            if (std::memcmp (bytes + i, from.toRawUTF8(), length) == 0)
            {
                std::memcpy (bytes + i, to.toRawUTF8(), length);
                replaced = true;
            }
        }
        // addTextElement appends, so the old text has to go first or both encodings would stand
        // side by side.
        element->deleteAllTextElements();
        element->addTextElement (data.toBase64Encoding());
    }

    // Returns before the instance is touched, so a text that was not found leaves the plug-in's
    // state alone.
    if (! replaced)
        return false;

    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*xml, edited);
    instance.setStateInformation (edited.getData(), (int) edited.getSize());
    return true;
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (256) == name)
            return parameter;
    return nullptr;
}

bool editThroughComponentHandler (const juce::File& bundle, juce::AudioPluginInstance& instance,
                                  const juce::String& name, float normalisedValue)
{
    // Only the hosted type gives access to the parameter's ID. The cast passes null through, so
    // one check covers an unknown name as well as another type.
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (findParameter (instance, name));
    if (hosted == nullptr)
        return false;

    // The library is loaded already; this only finds it.
    void* handle = nullptr;
    for (const auto& entry : juce::RangedDirectoryIterator (bundle.getChildFile ("Contents"), false, "*-linux",
                                                            juce::File::findDirectories))
    {
        const auto library = entry.getFile().getChildFile (bundle.getFileNameWithoutExtension() + ".so");
        // RTLD_NOLOAD gives a handle only for a library already in the process. It still raises
        // the reference count, which the dlclose below takes back without unloading the plug-in.
        if ((handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD)) != nullptr)
            break;
    }
    if (handle == nullptr)
        return false;

    using Edit = int (*) (unsigned int, double);
    const auto edit = reinterpret_cast<Edit> (dlsym (handle, "kestravaTestPluginEdit"));
    // The ID is text and is parsed as 64 bits, because VST3 IDs use the full unsigned 32-bit
    // range: 3000000000 would not fit an int. A missing symbol or a result of zero or less counts
    // as no edit.
    const auto edited = edit != nullptr && edit ((unsigned int) hosted->getParameterID().getLargeIntValue(), normalisedValue) > 0;
    dlclose (handle);
    return edited;
}

bool editAsTheGenericEditorDoes (juce::AudioPluginInstance& instance, const juce::String& name, float normalisedValue)
{
    auto* parameter = findParameter (instance, name);
    if (parameter == nullptr)
        return false;
    parameter->beginChangeGesture();
    // Unlike setValue, this also tells the parameter's listeners, and it has to fall between the
    // begin and the end of the gesture.
    parameter->setValueNotifyingHost (normalisedValue);
    parameter->endChangeGesture();
    return true;
}

float parameterAfterRestoring (juce::AudioPluginFormatManager& formats, const juce::File& bundle,
                               const juce::MemoryBlock& state, const juce::String& name)
{
    juce::PluginDescription description;
    juce::String error;
    auto instance = createPluginInstance (formats, bundle, 48000.0, 512, description, error);
    if (instance == nullptr)
        return -1.0f;
    // Nothing is processed between this call and the reading, so the value comes from the state
    // alone.
    instance->setStateInformation (state.getData(), (int) state.getSize());
    const auto* parameter = findParameter (*instance, name);
    return parameter != nullptr ? parameter->getValue() : -1.0f;
}

bool copyBundle (const juce::File& bundle, const juce::File& folder, const juce::String& newName)
{
    const auto target = folder.getChildFile (newName + ".vst3");
    for (const auto& entry : juce::RangedDirectoryIterator (bundle.getChildFile ("Contents"), false, "*-linux",
                                                            juce::File::findDirectories))
    {
        const auto arch = entry.getFile().getFileName();
        const auto library = entry.getFile().getChildFile (bundle.getFileNameWithoutExtension() + ".so");
        const auto destination = target.getChildFile ("Contents").getChildFile (arch);
        // The library has to bear the bundle's name to be found: a copy named B becomes
        // B.vst3/Contents/<arch>/B.so. Only the first architecture folder is copied, and nothing
        // but its library.
        return destination.createDirectory() && library.copyFileTo (destination.getChildFile (newName + ".so"));
    }
    return false;
}

std::set<pid_t> scanChildrenOfThisProcess()
{
    std::set<pid_t> children;
    auto* dir = opendir ("/proc");
    if (dir == nullptr)
        return children;

    while (auto* entry = readdir (dir))
    {
        const std::string name (entry->d_name);
        // Processes are the entries made of digits only; others, such as "self" or "meminfo", are
        // passed over.
        if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
            continue;

        std::ifstream statFile ("/proc/" + name + "/stat");
        std::string stat;
        std::getline (statFile, stat);
        const auto close = stat.rfind (')');
        char state = 0;
        long parent = -1;
        // Reading on after the last ')' copes with names that hold spaces or brackets: "57 (my
        // app) S 41" gives state S and parent 41. A process that ended since readdir leaves an
        // empty line and is skipped.
        if (close == std::string::npos
            || std::sscanf (stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2
            || parent != getpid())
            continue;

        // A zombie has no command line left: count every child that is not ours otherwise.
        std::ifstream cmdlineFile ("/proc/" + name + "/cmdline", std::ios::binary);
        // The arguments are separated by null bytes, so the whole file goes into a string that
        // keeps them and find can look past the program name. The extra brackets stop the line
        // from being parsed as a function declaration.
        const std::string cmdline ((std::istreambuf_iterator<char> (cmdlineFile)), std::istreambuf_iterator<char>());
        if (state == 'Z' || cmdline.find ("--kestravapluginscan:") != std::string::npos)
            children.insert ((pid_t) std::stol (name));
    }

    closedir (dir);
    return children;
}

} // namespace kestrava::test
