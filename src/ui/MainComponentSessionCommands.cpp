// The main component's document commands: the file chooser, saving and opening sessions, and
// the channel and plug-in preset commands of the strips.

#include "ui/MainComponent.h"

#include "session/DocumentFile.h"
#include "session/Session.h"

namespace kestrava
{

namespace
{
    /** Where the choosers start while the session has no file of its own. */
    juce::File defaultDocumentFolder()
    {
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Kestrava");
    }

    /** A failed save's message, with what made it fail when that is known: a plug-in, or the
        document's size. */
    juce::String withReason (const juce::String& message, const juce::String& stateError)
    {
        if (stateError.isEmpty())
            return message;
        return message + (message.endsWithChar ('.') ? " " : ". ") + stateError;
    }
}

//==============================================================================
void MainComponent::chooseFile (const juce::String& title, const juce::String& extension, bool save,
                                std::function<void (const juce::File&)> onChosen)
{
    const auto current = session.currentFile;
    const auto folder = current.getFullPathName().isNotEmpty() && current.existsAsFile() ? current.getParentDirectory()
                                                                                        : defaultDocumentFolder();
    folder.createDirectory(); // without it the chooser starts elsewhere, nothing worse

    replaceQuestion.reset();

    // JUCE's own dialog on Linux: the native one there is a zenity or kdialog child process,
    // which nothing can drive in a test and which changes this process's working folder.
#if JUCE_LINUX
    constexpr auto useNativeDialog = false;
#else
    constexpr auto useNativeDialog = true;
#endif
    fileChooser = std::make_unique<juce::FileChooser> (title, folder, "*" + extension, useNativeDialog);

    const auto mode = save ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting
                            : juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

    juce::Component::SafePointer<MainComponent> safe (this);
    fileChooser->launchAsync (mode, [safe, extension, save, onChosen = std::move (onChosen)] (const juce::FileChooser& chooser)
    {
        const auto chosen = chooser.getResult();
        if (safe == nullptr || chosen == juce::File())
            return;

        if (! save)
        {
            onChosen (chosen);
            return;
        }

        // The chooser asked only about the name as typed: "Demo" would replace an existing
        // "Demo.kestrava", and confirming "notes.txt" writes "notes.kestrava".
        const auto file = chosen.hasFileExtension (extension) ? chosen : chosen.withFileExtension (extension);
        if (file != chosen && file.exists())
            safe->askBeforeReplacing (file, onChosen);
        else
            onChosen (file);
    });
}

void MainComponent::askBeforeReplacing (const juce::File& file, std::function<void (const juce::File&)> onChosen)
{
    replaceQuestion = std::make_unique<juce::AlertWindow> ("Fisierul exista deja",
                                                           "Exista deja fisierul " + file.getFullPathName()
                                                               + ".\n\nIl inlocuiesti?",
                                                           juce::MessageBoxIconType::WarningIcon, this);
    replaceQuestion->addButton ("Inlocuieste", 1, juce::KeyPress (juce::KeyPress::returnKey));
    replaceQuestion->addButton ("Anuleaza", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    juce::Component::SafePointer<MainComponent> safe (this);
    juce::Component::SafePointer<juce::AlertWindow> question (replaceQuestion.get());
    replaceQuestion->enterModalState (true, juce::ModalCallbackFunction::create ([safe, question, file, onChosen] (int result)
    {
        if (safe == nullptr)
            return;
        // A newer command may have put its own question in its place.
        if (question != nullptr)
            safe->replaceQuestion.reset();
        if (result == 1)
            onChosen (file);
    }), false);
}

//==============================================================================
void MainComponent::saveSession (bool saveAs)
{
    if (! saveAs && session.currentFile.getFullPathName().isNotEmpty())
    {
        saveSessionToFile (session.currentFile);
        return;
    }

    chooseFile ("Salveaza sesiunea", ".kestrava", true, [this] (const juce::File& file) { saveSessionToFile (file); });
}

void MainComponent::saveSessionToFile (const juce::File& file)
{
    // While a load runs the model is half restored: a save would write that half.
    juce::String stateError;
    if (! session.loadInProgress)
    {
        const auto previous = session.currentFile;
        session.currentFile = file; // the document names the file it is saved to
        const auto document = session.createDocument (&stateError);
        if (writeJsonFile (file, document, &stateError))
        {
            Session::rememberLastSession (file);
            session.documentSaved (document);
            setStatus ("Sesiune salvata: " + file.getFileName(), false);
            return;
        }
        session.currentFile = previous;
    }

    setStatus (withReason ("Sesiunea nu a putut fi salvata in " + file.getFullPathName(), stateError), true);
}

void MainComponent::openSession()
{
    chooseFile ("Deschide o sesiune", ".kestrava", false, [this] (const juce::File& file) { loadSessionFile (file); });
}

void MainComponent::loadSessionFile (const juce::File& file)
{
    juce::Component::SafePointer<MainComponent> safe (this);
    session.loadFromFile (file, [safe, file] (bool ok, const juce::StringArray& messages)
    {
        if (safe != nullptr)
            safe->reportLoadResult ("Sesiune incarcata: " + file.getFileName(), ok, messages);
    });
}

//==============================================================================
void MainComponent::writeChannelPreset (ChannelId channel, const juce::File& file)
{
    juce::String stateError;
    if (writeJsonFile (file, session.createChannelPreset (channel, &stateError), &stateError))
        setStatus ("Preset de canal salvat: " + file.getFileName(), false);
    else
        setStatus (withReason ("Presetul de canal nu a putut fi salvat.", stateError), true);
}

void MainComponent::writePluginPreset (SlotId slot, const juce::File& file)
{
    juce::String stateError;
    if (session.savePluginPreset (slot, file, &stateError))
        setStatus ("Preset de plugin salvat: " + file.getFileName(), false);
    else
        setStatus (withReason ("Presetul de plugin nu a putut fi salvat.", stateError), true);
}

void MainComponent::addChannelFromPreset()
{
    chooseFile ("Adauga canal dintr-un preset", ".kestravachannel", false, [this] (const juce::File& file)
    {
        juce::Component::SafePointer<MainComponent> safe (this);
        session.loadChannelPreset (file, [safe, file] (bool ok, const juce::StringArray& messages)
        {
            if (safe != nullptr)
                safe->reportLoadResult ("Canal adaugat din presetul " + file.getFileName(), ok, messages);
        });
    });
}

void MainComponent::wirePresetCommands (ChannelStrip& strip)
{
    // The choosers call back only while this component exists, and the strips are its own.
    strip.onSaveChannelPreset = [this] (ChannelId channel)
    {
        chooseFile ("Salveaza presetul canalului", ".kestravachannel", true,
                    [this, channel] (const juce::File& file) { writeChannelPreset (channel, file); });
    };

    strip.onSavePluginPreset = [this] (SlotId slot)
    {
        chooseFile ("Salveaza presetul plugin-ului", ".kestravapreset", true,
                    [this, slot] (const juce::File& file) { writePluginPreset (slot, file); });
    };

    strip.onLoadPluginPreset = [this] (SlotId slot)
    {
        chooseFile ("Incarca un preset de plugin", ".kestravapreset", false, [this, slot] (const juce::File& file)
        {
            const auto error = session.loadPluginPreset (slot, file);
            if (error.isEmpty())
                setStatus ("Preset incarcat: " + file.getFileName(), false);
            else
                setStatus (error, true);
        });
    };
}

} // namespace kestrava
