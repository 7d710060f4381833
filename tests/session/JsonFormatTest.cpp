/*
 * Checks parseJson, formatJson and setVarProperty against fixed texts, against JUCE's own JSON
 * code and against each other. Fixed tables set out the layout, the limits and the texts that must
 * be refused, while seeded random trees are written, parsed and written again. Trees are compared
 * through their formatted text, because two vars that hold separate DynamicObjects are unequal
 * even when the contents match. The text also shows differences in number type and key order.
 */
#include "session/JsonFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrava
{

namespace
{
    // For texts that have to parse. A failure message quotes only the first 200 bytes, so a long
    // document does not flood the log.
    juce::var parsed (const std::string& text)
    {
        juce::var result;
        EXPECT_TRUE (parseJson (text.data(), text.size(), result)) << text.substr (0, 200);
        return result;
    }

    // The var holds a reference to the new DynamicObject, which is freed with the last var that
    // shares it. The order of the list becomes the order of the keys in the written text.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        juce::var o (new juce::DynamicObject());
        for (const auto& [key, value] : properties)
            setVarProperty (o, key, value);
        return o;
    }

    /** A string of code points from the whole of Unicode, surrogates excluded. */
    juce::String randomText (juce::Random& random)
    {
        juce::String text;
        // nextInt (12) gives 0 to 11, so empty texts occur as well.
        for (int i = random.nextInt (12); --i >= 0;)
        {
            juce::juce_wchar c = 0;
            // The four ranges are equally likely. A single draw over the whole of Unicode would
            // almost never give an ASCII character, and those include the quotes, backslashes and
            // control characters that need escaping.
            switch (random.nextInt (4))
            {
                // Starts at 1 because a NUL would end the string.
                case 0:  c = (juce::juce_wchar) (1 + random.nextInt (0x7f)); break;
                case 1:  c = (juce::juce_wchar) (0x80 + random.nextInt (0xd800 - 0x80)); break;
                case 2:  c = (juce::juce_wchar) (0xe000 + random.nextInt (0x10000 - 0xe000)); break;
                default: c = (juce::juce_wchar) (0x10000 + random.nextInt (0x110000 - 0x10000)); break;
            }
            text += juce::String::charToString (c);
        }
        return text;
    }

    // Beyond depth 3 only cases 0 to 5 can be drawn, which are scalars, and this ends the
    // recursion: a container at depth 3 can hold nothing but scalars at depth 4.
    juce::var randomValue (juce::Random& random, int depth)
    {
        switch (random.nextInt (depth > 3 ? 6 : 8))
        {
            case 0:  return {};
            case 1:  return random.nextInt();
            case 2:  return random.nextInt64();
            case 3:  return random.nextBool();
            case 4:  return random.nextDouble() * 1000.0 + 0.1;
            case 5:  return randomText (random);
            case 6:
            {
                juce::Array<juce::var> array;
                for (int i = random.nextInt (6); --i >= 0;)
                    array.add (randomValue (random, depth + 1));
                return array;
            }
            default:
            {
                juce::var o (new juce::DynamicObject());
                // The "k" prefix keeps the key from being empty, which parseJson refuses. The
                // temporary String lives until the call has returned, so the raw pointer stays
                // valid throughout it.
                for (int i = random.nextInt (6); --i >= 0;)
                    setVarProperty (o, ("k" + randomText (random)).toRawUTF8(), randomValue (random, depth + 1));
                return o;
            }
        }
    }
}

TEST (JsonFormat, writesJucesLayoutWithLineFeedsAndRawUtf8)
{
    juce::Array<juce::var> items;
    items.add (1);
    items.add (juce::var (0.5));
    // A float widened to double, as stored gains are, so the digits expected below are those of
    // the float.
    items.add ((double) -6.0206003f);
    // A whole double must be written as 1.0, because a plain 1 would read back as an int.
    items.add (juce::var (1.0));
    items.add (juce::var ((juce::int64) 12345678901234));
    const auto document = object ({
        { "app", "Kestrava" },
        { "name", juce::String (juce::CharPointer_UTF8 ("Voce \xc8\x99i chitar\xc4\x83 \xf0\x9f\x8e\xb8")) },
        { "escapes", juce::String ("quote\" backslash\\ tab\t cr\r lf\n bell\a del\x7f ctl\x01") },
        { "empty", object ({}) },
        { "none", juce::Array<juce::var>() },
        { "items", items },
        { "nested", object ({ { "on", true }, { "off", false }, { "null", juce::var() } }) },
    });

    const std::string expected =
        "{\n"
        "  \"app\": \"Kestrava\",\n"
        "  \"name\": \"Voce \xc8\x99i chitar\xc4\x83 \xf0\x9f\x8e\xb8\",\n"
        "  \"escapes\": \"quote\\\" backslash\\\\ tab\\t cr\\r lf\\n bell\\a del\\u007f ctl\\u0001\",\n"
        "  \"empty\": {\n"
        "  },\n"
        "  \"none\": [],\n"
        "  \"items\": [\n"
        "    1,\n"
        "    0.5,\n"
        "    -6.020600318908691,\n"
        "    1.0,\n"
        "    12345678901234\n"
        "  ],\n"
        "  \"nested\": {\n"
        "    \"on\": true,\n"
        "    \"off\": false,\n"
        "    \"null\": null\n"
        "  }\n"
        "}";
    EXPECT_EQ (formatJson (document).toStdString(), expected);

    // The same layout as JUCE's own writer, but for the line breaks and the raw characters.
    const auto asciiOnly = object ({ { "items", items }, { "empty", object ({}) }, { "escapes", "a\"b\\c\td" } });
    // JUCE ends its lines with CR LF, so removing each CR leaves the line feeds that formatJson
    // writes. The 15 is the number of decimal places.
    EXPECT_EQ (formatJson (asciiOnly), juce::JSON::toString (asciiOnly, false, 15).removeCharacters ("\r"));
}

TEST (JsonFormat, everyWrittenDocumentReadsBackAsItWas)
{
    juce::Random random (20240501);
    for (int i = 0; i < 300; ++i)
    {
        juce::Array<juce::var> root;
        // The random value may be a scalar, and parseJson accepts only an array or an object at
        // the top, so it is wrapped in an array.
        root.add (randomValue (random, 0));
        const auto text = formatJson (root);
        const auto utf8 = text.toStdString();
        juce::var back;
        ASSERT_TRUE (parseJson (utf8.data(), utf8.size(), back)) << utf8;
        // Comparing texts also catches a changed type: a double that came back as an int would
        // lose its ".0".
        ASSERT_EQ (formatJson (back), text);
    }
}

TEST (JsonFormat, readsWhatJucesParserReadsTheSame)
{
    // ASCII documents of JUCE's writer (characters of the Basic Multilingual Plane escaped):
    // both parsers must agree.
    juce::Random random (7);
    for (int i = 0; i < 200; ++i)
    {
        auto value = randomValue (random, 0);
        juce::Array<juce::var> root;
        root.add (value);
        // The random flag switches between one-line and indented output, so both layouts are
        // parsed.
        const auto text = juce::JSON::toString (root, random.nextBool(), 15);
        if (text.containsChar (0xd800) || text.contains ("\\ud"))
            continue; // pairs: JUCE's parser decodes each half alone
        const auto utf8 = text.toStdString();
        juce::var ours;
        ASSERT_TRUE (parseJson (utf8.data(), utf8.size(), ours));
        EXPECT_EQ (formatJson (ours), formatJson (juce::JSON::parse (text))) << utf8;
    }
}

TEST (JsonFormat, parsesHostileTextSafely)
{
    const std::string deep (1024 * 1024, '[');
    std::string atLimit, pastLimit;
    // Builds exactly maxDepth nested arrays, the deepest text that must still be accepted;
    // pastLimit wraps them in one more.
    for (int i = 0; i < JsonLimits::maxDepth; ++i)
        atLimit += "[";
    for (int i = 0; i < JsonLimits::maxDepth; ++i)
        atLimit += "]";
    pastLimit = "[" + atLimit + "]";
    // The loop adds 4194305 zeros and the closing piece one more, which makes 4194306 values in a
    // flat array, so nesting plays no part in the refusal.
    std::string manyValues = "[";
    for (int i = 0; i < (1 << 22) + 1; ++i)
        manyValues += "0,";
    manyValues += "0]";

    struct Case
    {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The raw NUL row passes its length of 12, since a plain literal would end at the NUL.
    // Trailing commas and single quotes go beyond strict JSON and are accepted on purpose of the
    // table, whereas text after the closing bracket is not.
    const Case cases[] = {
        { "a megabyte of [", deep, false },
        { "nesting at the limit", atLimit, true },
        { "one level past the limit", pastLimit, false },
        { "more values than a document holds", manyValues, false },
        { "not JSON", "Kestrava", false },
        { "empty", "", false },
        { "a bare value", "42", false },
        { "trailing garbage", "{} x", false },
        { "trailing white space", "{}\n \t", true },
        { "byte-order mark", "\xef\xbb\xbf{}", true },
        { "truncated object", "{\"a\": [1, 2", false },
        { "truncated string", "{\"a\": \"abc", false },
        { "escaped NUL", "{\"a\": \"x\\u0000y\"}", false },
        { "raw NUL", std::string ("{\"a\": \"x\0y\"}", 12), false },
        { "empty key", "{\"\": 1}", false },
        { "nan literal", "{\"a\": nan}", false },
        { "number glued to text", "{\"a\": 12abc}", false },
        { "bad escape digits", "{\"a\": \"\\u12g4\"}", false },
        { "trailing commas", "{\"a\": [1, 2,],}", true },
        { "single-quoted value", "{\"a\": 'x'}", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::var result;
        EXPECT_EQ (parseJson (c.text.data(), c.text.size(), result), c.accepted);
        // A refused text has to leave the result void, so that a caller cannot mistake a half-read
        // tree for a document. An accepted one is an array or an object and so is not void.
        EXPECT_EQ (result.isVoid(), ! c.accepted);
    }

    juce::var result;
    // Only the size is meant to count here. The buffer holds 1048576 bytes whatever maxBytes is,
    // so the limit must be compared before any byte is read.
    EXPECT_FALSE (parseJson (deep.data(), JsonLimits::maxBytes + 1, result)) << "refused by size before it is read";
}

TEST (JsonFormat, readsNumbersWithoutOverflow)
{
    const auto values = parsed ("[2147483647, 2147483648, -2147483648, -2147483649, 9223372036854775807,"
                                " -9223372036854775808, 123456789012345678901234567890, -99999999999999999999,"
                                " 1e999, -1e999, 1e300, 1e-400, 0.5, 7]");
    ASSERT_TRUE (values.isArray());
    ASSERT_EQ (values.size(), 14);

    // The type follows the size of the number: int up to 2147483647, then int64, then double once
    // 64 bits are not enough. Nothing may wrap round on the way.
    EXPECT_TRUE (values[0].isInt());
    EXPECT_EQ ((int) values[0], 2147483647);
    EXPECT_TRUE (values[1].isInt64());
    EXPECT_EQ ((juce::int64) values[1], (juce::int64) 2147483648LL);
    EXPECT_TRUE (values[2].isInt64()) << "as JUCE's parser has it";
    EXPECT_EQ ((juce::int64) values[3], (juce::int64) -2147483649LL);
    EXPECT_EQ ((juce::int64) values[4], std::numeric_limits<juce::int64>::max());
    EXPECT_EQ ((juce::int64) values[5], std::numeric_limits<juce::int64>::min());
    EXPECT_TRUE (values[6].isDouble()) << "beyond 64 bits";
    EXPECT_DOUBLE_EQ ((double) values[6], 1.2345678901234568e29);
    // Twenty nines have no exact double, and the nearest one is -1e20.
    EXPECT_DOUBLE_EQ ((double) values[7], -1.0e20);
    // The parser keeps an overflow as infinity. Turning it into an absent value is left to
    // DocumentValues::readNumber.
    EXPECT_TRUE (std::isinf ((double) values[8]) && (double) values[8] > 0);
    EXPECT_TRUE (std::isinf ((double) values[9]) && (double) values[9] < 0);
    EXPECT_EQ ((double) values[10], 1.0e300);
    // Too small for a double, so it underflows to zero and is not an error.
    EXPECT_EQ ((double) values[11], 0.0);
    EXPECT_EQ ((double) values[12], 0.5);
    EXPECT_TRUE (values[13].isInt());
}

TEST (JsonFormat, joinsEscapedSurrogatePairsAndReplacesWhatIsNoCharacter)
{
    // The guitar is U+1F3B8. Its escaped halves join as 0x10000 + 0x3c * 0x400 + 0x3b8 = 0x1f3b8.
    const auto guitar = juce::String (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xb8"));
    const auto replacement = juce::String (juce::CharPointer_UTF8 ("\xef\xbf\xbd"));

    struct Case
    {
        const char* name;
        std::string json;
        juce::String expected;
    };
    // Broken UTF-8 gives one replacement character for each byte in these rows: two for c0 af,
    // three for ed a0 bd. A lone high half is replaced without swallowing what follows, so the "A"
    // after it survives. The literal after \xff is split because "b" would otherwise count as
    // another hex digit.
    const Case cases[] = {
        { "a pair as JUCE's writer escapes it", "[\"Voce \\ud83c\\udfb8\"]", "Voce " + guitar },
        { "upper-case hex", "[\"\\uD83C\\uDFB8\"]", guitar },
        { "raw UTF-8", "[\"\xf0\x9f\x8e\xb8\"]", guitar },
        { "a lone high half", "[\"a\\ud83cb\"]", "a" + replacement + "b" },
        { "a high half before another escape", "[\"\\ud83c\\u0041\"]", replacement + "A" },
        { "a lone low half", "[\"\\udfb8\"]", replacement },
        { "invalid UTF-8 byte", "[\"a\xff" "b\"]", "a" + replacement + "b" },
        { "overlong encoding", "[\"\xc0\xaf\"]", replacement + replacement },
        { "encoded surrogate", "[\"\xed\xa0\xbd\"]", replacement + replacement + replacement },
        { "truncated sequence", "[\"\xe2\x82\"]", replacement + replacement },
        { "BMP escape", "[\"\\u0219\"]", juce::String::charToString (0x219) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto value = parsed (c.json);
        EXPECT_EQ (value[0].toString(), c.expected);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (value[0].toString().toRawUTF8(), (int) value[0].toString().getNumBytesAsUTF8()));
    }

    // What comes back is written as the same raw text: an emoji in a name survives any number
    // of saves.
    const auto name = parsed ("[\"\\ud83c\\udfb8 Chitara\"]");
    EXPECT_EQ (formatJson (name).toStdString(), "[\n  \"\xf0\x9f\x8e\xb8 Chitara\"\n]");
}

TEST (JsonFormat, keepsKeyOrderAndTheLaterOfTwoEqualKeys)
{
    // The second "b" overwrites the value but keeps the place of the first, so the order is b, a
    // with b equal to 3.
    const auto o = parsed ("{\"b\": 1, \"a\": 2, \"b\": 3}");
    ASSERT_TRUE (o.isObject());
    const auto& properties = o.getDynamicObject()->getProperties();
    ASSERT_EQ (properties.size(), 2);
    EXPECT_EQ (properties.getName (0).toString(), "b");
    EXPECT_EQ ((int) properties.getValueAt (0), 3);
    EXPECT_EQ (properties.getName (1).toString(), "a");

    auto target = object ({ { "first", 1 } });
    setVarProperty (target, "second", 2);
    // Setting an existing key changes its value in place; it does not move behind "second".
    setVarProperty (target, "first", 10);
    EXPECT_EQ (formatJson (target).toStdString(), "{\n  \"first\": 10,\n  \"second\": 2\n}");

    // On a var that holds no object the call must do nothing, and the 5 stays as it is.
    juce::var notAnObject (5);
    setVarProperty (notAnObject, "x", 1);
    EXPECT_EQ ((int) notAnObject, 5);
}

} // namespace kestrava
