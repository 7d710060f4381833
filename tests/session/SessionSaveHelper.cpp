// A child process for the save-safety tests: writes session documents through writeJsonFile.
//
//   kestrava_session_save_helper loop TARGET STATE_BYTES
//       Writes the two documents it saves in turn to TARGET.a and TARGET.b, prints "ready",
//       then replaces TARGET with them alternately until it is killed.
//   kestrava_session_save_helper once TARGET STATE_BYTES FILE_SIZE_LIMIT
//       One save under RLIMIT_FSIZE (0: none); exit status 0 when writeJsonFile returned true.

#include "session/DocumentFile.h"
#include "session/DocumentValues.h"
#include "session/JsonFormat.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace
{
    juce::var makeDocument (const char* which, int stateBytes, int seed)
    {
        juce::MemoryBlock state ((size_t) stateBytes);
        juce::Random random (seed);
        for (size_t i = 0; i < state.getSize(); ++i)
            state[i] = (char) random.nextInt (256);

        juce::var insert (new juce::DynamicObject());
        kestrava::setVarProperty (insert, "name", "Big");
        kestrava::setVarProperty (insert, "state", kestrava::DocumentValues::encodeState (state));

        juce::var document (new juce::DynamicObject());
        kestrava::setVarProperty (document, "app", "Kestrava");
        kestrava::setVarProperty (document, "type", "session");
        kestrava::setVarProperty (document, "version", 1);
        kestrava::setVarProperty (document, "file", which);
        juce::Array<juce::var> inserts;
        inserts.add (insert);
        juce::var channel (new juce::DynamicObject());
        kestrava::setVarProperty (channel, "inserts", inserts);
        juce::Array<juce::var> channels;
        channels.add (channel);
        kestrava::setVarProperty (document, "channels", channels);
        return document;
    }
}

int main (int argc, char** argv)
{
    if (argc < 4)
        return 2;

    const juce::String mode (argv[1]);
    const juce::File target { juce::String::fromUTF8 (argv[2]) };
    const auto stateBytes = juce::String (argv[3]).getIntValue();

    if (mode == "loop")
    {
        const auto a = makeDocument ("a", stateBytes, 1);
        const auto b = makeDocument ("b", stateBytes, 2);
        if (! kestrava::replaceFileText (target.getSiblingFile (target.getFileName() + ".a"), kestrava::formatJson (a))
            || ! kestrava::replaceFileText (target.getSiblingFile (target.getFileName() + ".b"), kestrava::formatJson (b))
            || ! kestrava::writeJsonFile (target, a))
            return 1;

        std::printf ("ready\n");
        std::fflush (stdout);
        for (int i = 0;; ++i)
            kestrava::writeJsonFile (target, (i & 1) != 0 ? a : b);
    }

    if (mode == "once" && argc >= 5)
    {
        const auto limit = juce::String (argv[4]).getLargeIntValue();
        if (limit > 0)
        {
            // Past the limit a write fails with EFBIG instead of ending the process.
            std::signal (SIGXFSZ, SIG_IGN);
            const rlimit value { (rlim_t) limit, (rlim_t) limit };
            if (setrlimit (RLIMIT_FSIZE, &value) != 0)
                return 2;
        }
        return kestrava::writeJsonFile (target, makeDocument ("new", stateBytes, 3)) ? 0 : 1;
    }

    return 2;
}
