/*
 * Converts between juce::var trees and JSON text. formatJson walks a tree recursively through
 * writeValue and collects the bytes in one std::string, while parseJson runs a recursive-descent
 * Parser over a byte range and hands out the tree only when the whole text was accepted. The
 * parsing methods share one cursor, p: one that succeeds leaves p just behind what it read, so the
 * order of the calls is the grammar. Depth, number of values and text size are bounded on the
 * reading side. Malformed UTF-8 and lone surrogates in strings become U+FFFD instead of failing
 * the document.
 */
#include "session/JsonFormat.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <new>
#include <string>

namespace kestrava
{

// Does nothing when object holds no DynamicObject, so a void var stays void. A DynamicObject is
// shared by reference count: other vars that refer to the same one see the new property too.
void setVarProperty (juce::var& object, const char* key, const juce::var& value)
{
    if (auto* dynamicObject = object.getDynamicObject())
        dynamicObject->setProperty (juce::Identifier (key), value);
}

//==============================================================================
namespace
{
    constexpr int indentSize = 2;

    // Appends one code point as one to four UTF-8 bytes: the lead byte carries the length and the
    // top bits, the following ones six bits each. For U+0103, 0x103 >> 6 is 4 and the low six bits
    // are 3, which gives c4 83. The function does not test for surrogates or values above
    // 0x10ffff, so callers must sort those out first.
    void appendUtf8 (std::string& out, juce::juce_wchar c)
    {
        const auto u = (std::uint32_t) c;
        if (u < 0x80)
        {
            out += (char) u;
        }
        else if (u < 0x800)
        {
            out += (char) (0xc0 | (u >> 6));
            out += (char) (0x80 | (u & 0x3f));
        }
        else if (u < 0x10000)
        {
            out += (char) (0xe0 | (u >> 12));
            out += (char) (0x80 | ((u >> 6) & 0x3f));
            out += (char) (0x80 | (u & 0x3f));
        }
        else
        {
            out += (char) (0xf0 | (u >> 18));
            out += (char) (0x80 | ((u >> 12) & 0x3f));
            out += (char) (0x80 | ((u >> 6) & 0x3f));
            out += (char) (0x80 | (u & 0x3f));
        }
    }

    void appendEscape (std::string& out, std::uint32_t unit)
    {
        static const char hex[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(unit >> shift) & 0xf];
    }

    void writeString (std::string& out, const juce::String& text)
    {
        out += '"';
        // getAndAdvance hands out whole code points and gives 0 at the end of the text, so the
        // zero case below is the only way out of this loop and also writes the closing quote.
        for (auto t = text.getCharPointer();;)
        {
            const auto c = t.getAndAdvance();
            switch (c)
            {
                case 0:    out += '"'; return;
                case '"':  out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                default:
                    // Control characters and lone surrogate halves (which no UTF-8 can carry)
                    // as escapes, the rest as it is.
                    if (c < 32 || c == 127 || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
                        appendEscape (out, (std::uint32_t) c & 0xffff);
                    else
                        appendUtf8 (out, c);
                    break;
            }
        }
    }

    // indent is the column of the line on which the value starts. The opening bracket is not
    // indented here, because the caller has already written the spaces or the name before it;
    // children go indentSize further in, and the closing bracket returns to indent. In an object
    // whose property a is [1], the 1 stands at column 4 and its closing bracket at column 2.
    void writeValue (std::string& out, const juce::var& v, int indent)
    {
        if (v.isString())
        {
            writeString (out, v.toString());
        }
        else if (v.isVoid() || v.isUndefined())
        {
            out += "null";
        }
        else if (v.isBool())
        {
            out += (bool) v ? "true" : "false";
        }
        else if (v.isDouble())
        {
            const auto d = (double) v;
            // JSON has no spelling for infinity or NaN. Written as null, such a value is read back
            // as a void var, so a reader with a default falls back to it.
            out += std::isfinite (d) ? v.toString().toStdString() : std::string ("null");
        }
        else if (v.isInt() || v.isInt64())
        {
            out += v.toString().toStdString();
        }
        else if (const auto* array = v.getArray())
        {
            out += '[';
            if (! array->isEmpty())
            {
                out += '\n';
                for (int i = 0; i < array->size(); ++i)
                {
                    out.append ((size_t) (indent + indentSize), ' ');
                    writeValue (out, array->getReference (i), indent + indentSize);
                    // The comma goes after each element but the last, so the output has no
                    // trailing comma even though the parser would take one.
                    out += i < array->size() - 1 ? ",\n" : "\n";
                }
                out.append ((size_t) indent, ' ');
            }
            out += ']';
        }
        else if (auto* object = v.getDynamicObject())
        {
            // An empty object still gets its line break, unlike an empty array, which is written
            // as [] on one line.
            out += "{\n";
            const auto& properties = object->getProperties();
            for (int i = 0; i < properties.size(); ++i)
            {
                out.append ((size_t) (indent + indentSize), ' ');
                writeString (out, properties.getName (i).toString());
                out += ": ";
                writeValue (out, properties.getValueAt (i), indent + indentSize);
                out += i < properties.size() - 1 ? ",\n" : "\n";
            }
            out.append ((size_t) indent, ' ');
            out += '}';
        }
        else
        {
            out += "null"; // methods and binary data have no JSON form
        }
    }
}

// Allocation failures leave this function as exceptions; writeJsonFile catches them and keeps the
// old file.
juce::String formatJson (const juce::var& document)
{
    std::string out;
    writeValue (out, document, 0);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

//==============================================================================
namespace
{
    /** A JSON parser that cannot be driven into deep recursion, huge allocations or overflowing
        arithmetic. Grammar as JUCE's (single-quoted string values, trailing commas and its
        escapes are accepted), with nothing but white space allowed after the root. */
    class Parser
    {
    public:
        // Keeps pointers into the caller's bytes, which must outlive the parser. The text needs no
        // terminating zero, so code that reads through p has to compare it with end first.
        Parser (const char* text, std::size_t size) : p (text), end (text + size) {}

        bool parseDocument (juce::var& result)
        {
            // Skips a UTF-8 byte-order mark, which would otherwise fail the test for an opening
            // bracket below.
            if (end - p >= 3 && (unsigned char) p[0] == 0xef && (unsigned char) p[1] == 0xbb && (unsigned char) p[2] == 0xbf)
                p += 3;

            skipWhitespace();
            if (p == end || (*p != '{' && *p != '['))
                return false;
            // The root is passed with depth 0 and parseValue adds one for each container, so the
            // root itself has depth 1 and exactly JsonLimits::maxDepth nested levels are accepted.
            if (! parseValue (result, 0))
                return false;
            skipWhitespace();
            return p == end;
        }

    private:
        // 4194304 values for one document, the root and the containers included. An array element
        // can take as little as two bytes of text, a digit and a comma, but becomes a whole
        // juce::var, so the limit on the text alone would not hold the memory down.
        static constexpr std::size_t maxValues = (std::size_t) 1 << 22;

        static bool isWhitespace (char c) noexcept
        {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }

        void skipWhitespace() noexcept
        {
            while (p != end && isWhitespace (*p))
                ++p;
        }

        // Checks the remaining length before comparing, so a text that stops after "tr" is refused
        // without reading past the end. What follows the word is not looked at here: in "truex"
        // the x is refused by afterElement.
        bool match (const char* literal) noexcept
        {
            const auto length = std::strlen (literal);
            if ((std::size_t) (end - p) < length || std::memcmp (p, literal, length) != 0)
                return false;
            p += length;
            return true;
        }

        // Dispatches on the first character after the white space. On failure result may hold a
        // partly built container; this does no harm because parseJson works on a local var and
        // drops it.
        bool parseValue (juce::var& result, int depth)
        {
            if (++valueCount > maxValues)
                return false;

            skipWhitespace();
            if (p == end)
                return false;

            switch (*p)
            {
                case '{': return parseObject (result, depth + 1);
                case '[': return parseArray (result, depth + 1);
                case '"':
                case '\'':
                {
                    std::string text;
                    if (! parseString (text))
                        return false;
                    result = juce::String::fromUTF8 (text.data(), (int) text.size());
                    return true;
                }
                case 't': if (! match ("true"))  return false; result = true;  return true;
                case 'f': if (! match ("false")) return false; result = false; return true;
                case 'n': if (! match ("null"))  return false; result = juce::var(); return true;
                default:
                    if (*p == '-' || (*p >= '0' && *p <= '9'))
                        return parseNumber (result);
                    return false;
            }
        }

        bool parseObject (juce::var& result, int depth)
        {
            if (depth > JsonLimits::maxDepth)
                return false;

            ++p; // '{'
            auto* object = new juce::DynamicObject();
            // The var takes ownership at once, so a return or an exception further down releases
            // the object. The reference to its properties stays valid because result is not
            // assigned again in this method.
            result = juce::var (object);
            auto& properties = object->getProperties();

            for (;;)
            {
                if (closesHere ('}'))
                    return true;
                // Names need double quotes; single quotes are accepted for string values only.
                if (p == end || *p != '"')
                    return false;

                std::string name;
                if (! parseString (name) || name.empty())
                    return false;

                skipWhitespace();
                if (p == end || *p != ':')
                    return false;
                ++p;

                juce::var value;
                if (! parseValue (value, depth))
                    return false;
                // Setting a name that is already there replaces its value, so of duplicate names
                // the last one counts.
                properties.set (juce::Identifier (juce::String::fromUTF8 (name.data(), (int) name.size())), std::move (value));

                // A comma goes round the loop again, where closesHere also accepts a closing
                // bracket. Otherwise the list has ended, and the result is true only if its own
                // bracket closed it.
                if (const auto next = afterElement ('}'); next != Next::element)
                    return next == Next::closed;
            }
        }

        bool parseArray (juce::var& result, int depth)
        {
            if (depth > JsonLimits::maxDepth)
                return false;

            ++p; // '['
            result = juce::var (juce::Array<juce::var>());
            // Points to the array inside result, so elements are added in place without copying
            // the array. Nested values are parsed into a separate var, which leaves this pointer
            // valid.
            auto* array = result.getArray();

            for (;;)
            {
                if (closesHere (']'))
                    return true;

                juce::var value;
                if (! parseValue (value, depth))
                    return false;
                array->add (std::move (value));

                if (const auto next = afterElement (']'); next != Next::element)
                    return next == Next::closed;
            }
        }

        /** Before an element: the closing bracket ends the list (an empty one, or one whose
            last element has a comma after it). Skips the white space either way. */
        bool closesHere (char close) noexcept
        {
            skipWhitespace();
            if (p == end || *p != close)
                return false;
            ++p;
            return true;
        }

        enum class Next { element, closed, invalid };

        /** After an element: a comma means another follows, the closing bracket ends the list. */
        Next afterElement (char close) noexcept
        {
            skipWhitespace();
            if (p == end)
                return Next::invalid;
            // The character is consumed in both cases. In "[1 2]" the 2 is neither a comma nor the
            // bracket, so the list is invalid.
            if (*p == ',' || *p == close)
                return *p++ == ',' ? Next::element : Next::closed;
            return Next::invalid;
        }

        static int hexValue (char c) noexcept
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }

        /** Reads four hex digits after "\u". */
        bool readEscapeUnit (std::uint32_t& unit) noexcept
        {
            // p moves on only after four valid digits. For 00e9 the unit grows 0, 0, 0xe, 0xe9; it
            // cannot exceed 0xffff.
            if (end - p < 4)
                return false;
            unit = 0;
            for (int i = 0; i < 4; ++i)
            {
                const auto digit = hexValue (p[i]);
                if (digit < 0)
                    return false;
                unit = (unit << 4) | (std::uint32_t) digit;
            }
            p += 4;
            return true;
        }

        /** Length of the valid UTF-8 sequence at p, 0 when it is not one. */
        std::size_t validSequenceLength() const noexcept
        {
            const auto b0 = (unsigned char) p[0];
            const auto available = (std::size_t) (end - p);
            std::size_t length = 0;
            std::uint32_t code = 0, minimum = 0;

            // Lead bytes c0 and c1 could only start overlong forms, and f5 upwards would lie
            // beyond U+10FFFF, so they are left out. minimum is the smallest code point that needs
            // the given length.
            if (b0 >= 0xc2 && b0 <= 0xdf)      { length = 2; code = b0 & 0x1f; minimum = 0x80; }
            else if (b0 >= 0xe0 && b0 <= 0xef) { length = 3; code = b0 & 0x0f; minimum = 0x800; }
            else if (b0 >= 0xf0 && b0 <= 0xf4) { length = 4; code = b0 & 0x07; minimum = 0x10000; }
            else return 0;

            if (available < length)
                return 0;
            for (std::size_t i = 1; i < length; ++i)
            {
                const auto b = (unsigned char) p[i];
                if ((b & 0xc0) != 0x80)
                    return 0;
                code = (code << 6) | (b & 0x3f);
            }
            // Catches what the lead byte alone cannot show: e0 80 80 decodes to 0, below the
            // minimum 0x800; ed a0 80 is the surrogate d800; f4 90 80 80 is 0x110000.
            if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return 0;
            return length;
        }

        // Expects p on the opening quote and collects the decoded text as UTF-8. The string ends
        // at the same kind of quote that opened it, so the other kind can stand inside it without
        // a backslash. A text that ends before the closing quote is refused. Raw line breaks and
        // tabs are taken as they are.
        bool parseString (std::string& out)
        {
            const auto quote = *p++;

            for (;;)
            {
                if (p == end)
                    return false;

                const auto c = *p;
                if (c == quote)
                {
                    ++p;
                    return true;
                }
                if (c == 0)
                    return false;

                if (c == '\\')
                {
                    ++p;
                    if (p == end)
                        return false;
                    const auto e = *p++;
                    switch (e)
                    {
                        case 'a': out += '\a'; break;
                        case 'b': out += '\b'; break;
                        case 'f': out += '\f'; break;
                        case 'n': out += '\n'; break;
                        case 'r': out += '\r'; break;
                        case 't': out += '\t'; break;
                        case 'u':
                        {
                            std::uint32_t unit = 0;
                            if (! readEscapeUnit (unit) || unit == 0)
                                return false;

                            if (unit >= 0xd800 && unit <= 0xdbff)
                            {
                                // A pair written as two escapes: join the halves.
                                std::uint32_t low = 0;
                                const auto mark = p;
                                if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && (p += 2, readEscapeUnit (low))
                                    && low >= 0xdc00 && low <= 0xdfff)
                                {
                                    appendUtf8 (out, (juce::juce_wchar) (0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00)));
                                }
                                else
                                {
                                    p = mark;
                                    appendUtf8 (out, 0xfffd);
                                }
                            }
                            else if (unit >= 0xdc00 && unit <= 0xdfff)
                            {
                                appendUtf8 (out, 0xfffd);
                            }
                            else
                            {
                                appendUtf8 (out, (juce::juce_wchar) unit);
                            }
                            break;
                        }
                        default:
                            if ((unsigned char) e < 0x80)
                                out += e; // '"', '\'', '\\', '/', and any other character as itself
                            else
                                --p; // the character after the backslash is read below
                            break;
                    }
                    continue;
                }

                if ((unsigned char) c < 0x80)
                {
                    out += c;
                    ++p;
                    continue;
                }

                if (const auto length = validSequenceLength())
                {
                    out.append (p, length);
                    p += length;
                }
                else
                {
                    // Only one byte is skipped, so reading picks up again at the next valid
                    // character: e2 followed by the letter A gives U+FFFD and then A.
                    appendUtf8 (out, 0xfffd);
                    ++p;
                }
            }
        }

        bool parseNumber (juce::var& result)
        {
            const auto start = p;
            const bool negative = *p == '-';
            if (negative)
                ++p;

            const auto digitsStart = p;
            while (p != end && *p >= '0' && *p <= '9')
                ++p;
            // At least one digit must come before any point, so "-" and "-.5" are refused. Leading
            // zeros pass, and so does a point with no digits after it.
            if (p == digitsStart)
                return false;

            bool isInteger = true;
            if (p != end && *p == '.')
            {
                isInteger = false;
                ++p;
                while (p != end && *p >= '0' && *p <= '9')
                    ++p;
            }
            if (p != end && (*p == 'e' || *p == 'E'))
            {
                isInteger = false;
                ++p;
                if (p != end && (*p == '+' || *p == '-'))
                    ++p;
                const auto exponentStart = p;
                while (p != end && *p >= '0' && *p <= '9')
                    ++p;
                if (p == exponentStart)
                    return false;
            }

            // A number must be followed by white space, a comma, a closing bracket or the end of
            // the text; "12abc" is refused here instead of being read as 12.
            if (p != end && ! isWhitespace (*p) && *p != ',' && *p != '}' && *p != ']')
                return false;

            if (isInteger)
            {
                std::uint64_t magnitude = 0;
                bool overflow = false;
                for (auto q = digitsStart; q != p; ++q)
                {
                    const auto digit = (std::uint64_t) (*q - '0');
                    // Tests before multiplying, since unsigned arithmetic would wrap silently. The
                    // largest value is 18446744073709551615: with 1844674407370955161 read so far,
                    // a next digit 5 still fits and a 6 does not.
                    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    {
                        overflow = true;
                        break;
                    }
                    magnitude = magnitude * 10 + digit;
                }

                constexpr auto int64Max = (std::uint64_t) std::numeric_limits<std::int64_t>::max();
                // Below 2^31 the value fits an int with either sign. -2147483648 has the magnitude
                // 2^31 and therefore goes to the 64-bit branch, although an int could hold it.
                if (! overflow && magnitude < ((std::uint64_t) 1 << 31))
                {
                    result = negative ? -(int) magnitude : (int) magnitude;
                    return true;
                }
                if (! overflow && (magnitude <= int64Max || (negative && magnitude == int64Max + 1)))
                {
                    // Negated while still unsigned: for the magnitude 2^63 this yields the bit
                    // pattern of the lowest int64, where negating a signed value would overflow.
                    result = negative ? (juce::int64) (0 - magnitude) : (juce::int64) magnitude;
                    return true;
                }
                // Beyond 64 bits: kept as the (approximate) double it stands for.
            }

            // strtod_l needs a terminating zero, which the input does not promise, hence the copy.
            // The grammar has been checked above, so the end pointer is not needed.
            const std::string token (start, p);
            // A host or library can change the process locale to one with a decimal comma, where
            // "1.5" would be read as 1; a C locale of its own rules that out. It is created once,
            // on first use, and kept. 1e999 gives infinity, which readNumber later treats as
            // absent.
            static const locale_t cLocale = newlocale (LC_ALL_MASK, "C", (locale_t) nullptr);
            result = strtod_l (token.c_str(), nullptr, cLocale);
            return true;
        }

        // The cursor, shared by all parsing methods. It moves forward, apart from the two short
        // steps back in parseString.
        const char* p;
        const char* const end;
        std::size_t valueCount = 0;
    };
}

bool parseJson (const char* text, std::size_t size, juce::var& result)
{
    // Cleared first, so the early returns and the exceptions below leave a void var and not the
    // caller's previous value.
    result = juce::var();
    if (text == nullptr || size > JsonLimits::maxBytes)
        return false;

    try
    {
        // Built aside and moved out only after the whole text was accepted, so a caller does not
        // see a half-read document.
        juce::var parsed;
        Parser parser (text, size);
        if (! parser.parseDocument (parsed))
            return false;
        result = std::move (parsed);
        return true;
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

} // namespace kestrava
