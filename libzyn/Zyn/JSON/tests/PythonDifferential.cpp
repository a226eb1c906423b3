// Differential tests against Python's json module: documents written here
// must read the same in Python, and Python's output must read the same here.
// Values cross as a simple token form that both sides write independently of
// JSON: Z T F N<decimal> S<hex utf-8> A<count> O<count> K<hex utf-8 key>.

#include "Zyn/Exception/YError.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/JSON/YObject.h"
#include "Zyn/JSON/YValue.h"

#include "ZynTest/RunProgram.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Zyn::YString;
using Zyn::JSON::YArray;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;
typedef boost::shared_ptr<YValue> ValuePtr;

// The identity tests for True and False must stay ahead of the int test: a Python bool is also an
// int, so True would otherwise come out as N1 instead of T. A float matches no branch and raises
// TypeError. An empty text gives a bare S or K with no digits.
const char kTokenWriter[] = R"PY(
def enc(v, out):
    if v is None: out.append('Z')
    elif v is True: out.append('T')
    elif v is False: out.append('F')
    elif isinstance(v, int): out.append('N%d' % v)
    elif isinstance(v, str): out.append('S' + v.encode('utf-8').hex())
    elif isinstance(v, list):
        out.append('A%d' % len(v))
        for x in v: enc(x, out)
    elif isinstance(v, dict):
        out.append('O%d' % len(v))
        for k, x in v.items():
            out.append('K' + k.encode('utf-8').hex())
            enc(x, out)
    else: raise TypeError(type(v))
def tokens(v):
    out = []
    enc(v, out)
    return ' '.join(out)
)PY";

// Python reads hex-encoded documents, one per line, and writes their tokens.
const std::string kReadScript = std::string(kTokenWriter) + R"PY(
import sys, json
for line in sys.stdin:
    print(tokens(json.loads(bytes.fromhex(line.strip()).decode('ascii'))))
)PY";

// Python makes random documents and writes each as its compact JSON (hex)
// and its tokens.
const std::string kWriteScript = std::string(kTokenWriter) + R"PY(
import sys, json, random
rng = random.Random(int(sys.argv[1]))
def text():
    out = []
    for _ in range(rng.randrange(0, 12)):
        kind = rng.randrange(6)
        if kind == 0: cp = rng.randrange(1, 0x20)
        elif kind == 1: cp = rng.choice([0x22, 0x5c, 0x2f, 0x7f])
        elif kind == 2: cp = rng.randrange(0x20, 0x7f)
        elif kind == 3: cp = rng.randrange(0x80, 0x800)
        elif kind == 4:
            cp = rng.randrange(0x800, 0x10000)
            if 0xd800 <= cp <= 0xdfff: cp = 0x41
        else: cp = rng.randrange(0x10000, 0x110000)
        out.append(chr(cp))
    return ''.join(out)
def value(depth):
    kind = rng.randrange(7 if depth < 6 else 5)
    if kind == 0: return None
    if kind == 1: return rng.random() < 0.5
    if kind == 2: return rng.choice([0, 1, 2**32, 2**64 - 1, rng.randrange(2**64)])
    if kind == 3: return text()
    if kind == 4: return rng.randrange(10**6)
    if kind == 5: return [value(depth + 1) for _ in range(rng.randrange(5))]
    return {text(): value(depth + 1) for _ in range(rng.randrange(5))}
count = int(sys.argv[2])
for i in range(count):
    v = value(0)
    if i % 10 == 0:
        doc = json.dumps(v, indent=rng.choice([None, 1, '\t']))
    else:
        doc = json.dumps(v, separators=(',', ':'))
    print(doc.encode('ascii').hex())
    print(tokens(v))
)PY";

// Two lower-case digits per byte, so the newlines and control characters of a document cannot
// break the one-record-per-line exchange with Python. The digits must stay lower case, because one
// test compares them directly with the output of Python's hex().
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give an index within the table:
    // 0xE9 gives 14 and 9, written "e9". As a signed char it would be negative, and so would the
    // index.
    for (unsigned char c : bytes)
    {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string Unhex(const std::string& hex)
{
    std::string out;
    // Writing the bound as i + 1 < size keeps an empty input from wrapping below zero and leaves
    // an odd last digit unread. std::stoi throws if a pair does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds a value from tokens, independently of the JSON code under test.
ValuePtr FromTokens(std::istringstream& in)
{
    // Each call takes one token, and a container calls back here for its elements, so the counts
    // alone carry the nesting and no end marker is needed. "A2 N1 A0" reads as [1, []]: A2 asks
    // for two values, N1 is the first, and A0 is the second and reads nothing more.
    std::string token;
    in >> token;
    if (token.empty())
        throw std::runtime_error("missing token");
    const std::string rest = token.substr(1);
    switch (token[0])
    {
    case 'Z':
        return boost::make_shared<YValue>();
    case 'T':
        return YValue::Create<bool>(true);
    case 'F':
        return YValue::Create<bool>(false);
    case 'N':
        // Numbers go through unsigned long long so that 18446744073709551615, which both
        // generators produce, survives exactly. A larger number makes std::stoull throw.
        return YValue::Create<unsigned long long>(std::stoull(rest));
    case 'S':
        return YValue::Create<YString>(YString(Unhex(rest)));
    case 'A':
    {
        YArray elements;
        for (int i = std::stoi(rest); i > 0; --i)
            elements.push_back(FromTokens(in));
        return YValue::Create<YArray>(elements);
    }
    case 'O':
    {
        YObject object;
        for (int i = std::stoi(rest); i > 0; --i)
        {
            // The key is read in its own statement before the call to Put. Both reads move the
            // same stream, and C++ does not fix the order in which arguments are evaluated.
            std::string key;
            in >> key;
            object.Put(YString(Unhex(key.substr(1))), FromTokens(in));
        }
        return YValue::Create<YObject>(object);
    }
    default:
        throw std::runtime_error("bad token " + token);
    }
}

bool Equal(const YValue& a, const YValue& b)
{
    // The types must agree before any value is read, since the cases below use the accessor of a's
    // type on both values.
    if (a.GetType() != b.GetType())
        return false;
    switch (a.GetType())
    {
    case Zyn::JSON::Null:
        return true;
    case Zyn::JSON::Bool:
        return a.AsBool() == b.AsBool();
    case Zyn::JSON::Number:
        return a.AsNumber() == b.AsNumber();
    case Zyn::JSON::String:
        // The casts make this a std::string comparison, byte for byte and with the length
        // included.
        return static_cast<const std::string&>(a.AsString()) ==
               static_cast<const std::string&>(b.AsString());
    case Zyn::JSON::Array:
    {
        const YArray& x = a.AsArray();
        const YArray& y = b.AsArray();
        // Equal sizes are what make y[i] valid for each i of the loop below.
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!Equal(*x[i], *y[i]))
                return false;
        return true;
    }
    case Zyn::JSON::Object:
    {
        const YObject::Members& x = a.AsObject().GetMembers();
        const YObject::Members& y = b.AsObject().GetMembers();
        if (x.size() != y.size())
            return false;
        // Members are paired by position, so both objects must hand them out in the same order to
        // count as equal. Only x's end is tested; the size check above keeps j within y.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (static_cast<const std::string&>(i->first) !=
                    static_cast<const std::string&>(j->first) ||
                !Equal(*i->second, *j->second))
                return false;
        return true;
    }
    }
    // Reached only by a type that has no case above; two such values count as unequal.
    return false;
}

// Makes nested values from one random engine that every draw advances, so adding, removing or
// moving a draw changes all the documents that follow it.
class RandomDocuments
{
public:
    explicit RandomDocuments(unsigned int seed)
        : m_rng(seed)
    {
    }

    ValuePtr Value(int depth)
    {
        // Kinds 5 and 6 are the containers and are offered only below depth 6. A value at depth 6
        // is therefore a scalar, which bounds the recursion to six nested containers.
        switch (Pick(depth < 6 ? 7 : 5))
        {
        case 0:
            return boost::make_shared<YValue>();
        case 1:
            return YValue::Create<bool>(Pick(2) == 1);
        case 2:
        {
            // Both sides of the 32-bit limit and the ends of the 64-bit range, values that plain
            // random draws would hardly ever hit. About half of the numbers come from here.
            const unsigned long long edges[] = {0, 1, 4294967295ull, 4294967296ull,
                                                18446744073709551615ull};
            return YValue::Create<unsigned long long>(Pick(2) ? m_rng() : edges[Pick(5)]);
        }
        case 3:
        // Two of the kinds lead to text, so strings come up twice as often as any other single
        // kind.
        case 4:
            return YValue::Create<YString>(Text());
        case 5:
        {
            YArray elements;
            for (unsigned int i = Pick(5); i > 0; --i)
                elements.push_back(Value(depth + 1));
            return YValue::Create<YArray>(elements);
        }
        default:
        {
            YObject object;
            // Both arguments draw from m_rng and C++ leaves their order open, so another compiler
            // may build different documents from the same seed.
            for (unsigned int i = Pick(5); i > 0; --i)
                object.Put(Text(), Value(depth + 1));
            return YValue::Create<YObject>(object);
        }
        }
    }

private:
    // n must not be zero. The result runs from 0 to n - 1, so Pick(5) gives 0 to 4.
    unsigned int Pick(unsigned int n) { return static_cast<unsigned int>(m_rng() % n); }

    // Valid UTF-8 without NUL: controls, characters the writer escapes, and
    // characters of every encoded length.
    YString Text()
    {
        std::string out;
        for (unsigned int i = Pick(12); i > 0; --i)
        {
            unsigned long cp;
            switch (Pick(6))
            {
            case 0:
                // Pick(0x1F) ends at 0x1E, so this covers 0x01 to 0x1F and never gives NUL.
                cp = 1 + Pick(0x1F);
                break;
            case 1:
            {
                const unsigned long special[] = {0x22, 0x5C, 0x2F, 0x7F, 0x09};
                cp = special[Pick(5)];
                break;
            }
            case 2:
                cp = 0x20 + Pick(0x5F);
                break;
            case 3:
                // 0x80 to 0x7FF, the code points that take two bytes.
                cp = 0x80 + Pick(0x780);
                break;
            case 4:
                cp = 0x800 + Pick(0xF800);
                // Surrogates have no valid UTF-8 form, and Python's strict encode in the token
                // writer would raise on a lone one, so they are replaced by an ordinary three-byte
                // character.
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    cp = 0x4E2D;
                break;
            default:
                // 0x10000 to 0x10FFFF, the four-byte range up to the last Unicode code point.
                cp = 0x10000 + Pick(0x100000);
                break;
            }
            Append(out, cp);
        }
        return YString(out);
    }

    // Encodes one code point as UTF-8; surrogates must be kept out by the caller. 0x20AC takes the
    // three-byte branch: its top four bits give E2, the next six 82 and the last six AC.
    static void Append(std::string& out, unsigned long cp)
    {
        if (cp < 0x80)
        {
            out.push_back(static_cast<char>(cp));
        }
        else if (cp < 0x800)
        {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::mt19937_64 m_rng;
};

TEST(JSONPythonDifferential, PythonReadsOurDocumentsAsWritten)
{
    const int count = 3000;
    RandomDocuments random(20240611);
    std::vector<ValuePtr> documents;
    std::string input;
    for (int i = 0; i < count; ++i)
    {
        documents.push_back(random.Value(0));
        // Every seventh document is written with the other setting of Stringify, so Python reads
        // both forms.
        const YString text = documents.back()->Stringify(i % 7 == 0);
        // The script decodes each line as ASCII, so a raw byte above 0x7F in the written text
        // would make it fail rather than pass unnoticed.
        input += Hex(text) + "\n";
    }
    std::string output;
    ASSERT_NO_THROW(output = ZynTest::RunPython(kReadScript, input));
    std::istringstream lines(output);
    std::string line;
    int index = 0;
    while (std::getline(lines, line))
    {
        // Surplus output lines stop the test here, before documents[index] could be read past its
        // end.
        ASSERT_LT(index, count);
        std::istringstream tokens(line);
        const ValuePtr expected = FromTokens(tokens);
        // Output line n belongs to document n, since the script answers each input line with
        // exactly one line, in order.
        EXPECT_TRUE(Equal(*expected, *documents[index])) << documents[index]->Stringify(false);
        ++index;
    }
    // Catches output that ended early, which the loop alone would accept.
    EXPECT_EQ(index, count);
}

// Names that are not UTF-8 travel in the form Python gives them: json.dumps
// of the name decoded with "surrogateescape" writes what we write (Python's
// hex digits are lower case, ours upper case), and json.loads of our text,
// encoded back with "surrogateescape", gives the original bytes.
const char kNameScript[] = R"PY(
import sys, json
for line in sys.stdin:
    name_hex, ours_hex = line.split()
    name = bytes.fromhex(name_hex).decode('utf-8', 'surrogateescape')
    back = json.loads(bytes.fromhex(ours_hex).decode('ascii')).encode('utf-8', 'surrogateescape')
    print(json.dumps(name).encode('ascii').hex(), back.hex())
)PY";

// Lower-cases the hex digits of every \u escape of a JSON text.
std::string LowerEscapeDigits(std::string text)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
    {
        if (text[i] != '\\')
            continue;
        if (text[i + 1] == 'u')
        {
            // Covers the four digits at i + 2 to i + 5, or fewer if the text ends first. The cast
            // is needed because std::tolower is undefined for negative values other than EOF.
            for (std::size_t j = i + 2; j < i + 6 && j < text.size(); ++j)
                text[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
        }
        ++i; // the escaped character is never the start of another escape
    }
    return text;
}

TEST(JSONPythonDifferential, NamesThatAreNotUtf8MatchPythonsSurrogateEscape)
{
    // Bytes of a Linux file name: anything but NUL and "/". "/" and DEL are
    // left out too: we write them as "\/" and a raw DEL, Python as "/" and
    // "\u007f", and both forms read back the same. Whole UTF-8 characters are
    // mixed in, and a few names are chosen for their cut, overlong and
    // encoded-surrogate sequences.
    std::vector<std::string> names = {"\x80",
                                      "caf\xE9.txt",
                                      "\xC3",
                                      "\xC3\xA9\xC3",
                                      "\xE2\x82",
                                      "\xE2\x82\xF0\x9F\x98\x80",
                                      "\xC0\xAF",
                                      "\xED\xA0\xBD\xED\xB8\x80",
                                      "\xF4\x90\x80\x80",
                                      "\xF8\x88\x80\x80\x80",
                                      "\xFF\xFE\x01\x1F\"\\ \t"};
    std::mt19937 rng(17);
    const auto pick = [&rng](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
    const char* const characters[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a"};
    for (int i = 0; i < 2000; ++i)
    {
        std::string name;
        // At least one piece, so no name is empty: an empty hex field would vanish in the script's
        // line.split() and leave one value where it unpacks two.
        for (unsigned int n = 1 + pick(24); n > 0; --n)
        {
            if (pick(3) == 0)
            {
                name += characters[pick(4)];
                continue;
            }
            // 1 to 255, which leaves out NUL.
            char c = static_cast<char>(1 + pick(255));
            if (c == '/' || c == '\x7F')
                c = '\xAA';
            name.push_back(c);
        }
        names.push_back(name);
    }

    std::vector<std::string> written;
    std::string input;
    for (const std::string& name : names)
    {
        written.push_back(YValue::StringifyString(YString(name)));
        input += Hex(name) + " " + Hex(written.back()) + "\n";
    }
    std::string output;
    ASSERT_NO_THROW(output = ZynTest::RunPython(kNameScript, input));
    std::istringstream lines(output);
    std::size_t index = 0;
    std::string pythonHex;
    std::string backHex;
    // Neither field can contain a space, so reading by whitespace recovers the pair that the
    // script printed on one line.
    while (lines >> pythonHex >> backHex)
    {
        ASSERT_LT(index, names.size());
        const std::string& name = names[index];
        const std::string pythonText = Unhex(pythonHex);
        SCOPED_TRACE(written[index]);
        EXPECT_EQ(LowerEscapeDigits(written[index]), pythonText);
        EXPECT_EQ(backHex, Hex(name));
        // Python's form reads back here to the same bytes.
        std::string parsed;
        // If parsing throws, parsed stays empty and the next check fails too, since no name is
        // empty.
        EXPECT_NO_THROW(parsed = Zyn::JSON::Parse(pythonText.c_str())->AsString());
        EXPECT_EQ(parsed, name);
        ++index;
    }
    EXPECT_EQ(index, names.size());
}

TEST(JSONPythonDifferential, WeReadPythonsDocumentsAsWritten)
{
    const int count = 3000;
    std::string output;
    // The script takes its seed and then the number of documents as arguments; count is also what
    // the final check expects.
    ASSERT_NO_THROW(
        output = ZynTest::RunPython(kWriteScript, std::string(), {"7", std::to_string(count)}));
    std::istringstream lines(output);
    std::string hex;
    std::string line;
    int index = 0;
    // Each document takes two lines, its hex text and then its tokens, so both must be read for
    // the pairs to stay in step.
    while (std::getline(lines, hex) && std::getline(lines, line))
    {
        const std::string text = Unhex(hex);
        std::istringstream tokens(line);
        const ValuePtr expected = FromTokens(tokens);
        ValuePtr parsed;
        // A rejected document is reported with its code and text and the loop goes on, so one run
        // shows every document that fails this way.
        try
        {
            parsed = Zyn::JSON::Parse(text.c_str());
        }
        catch (const Zyn::Exception::YError& e)
        {
            ADD_FAILURE() << "code " << e.GetCcode() << " for " << text;
            // Skips the increment, so index counts only the documents that parsed. The final check
            // then falls short both for rejected documents and for missing output.
            continue;
        }
        EXPECT_TRUE(Equal(*expected, *parsed)) << text;
        ++index;
    }
    EXPECT_EQ(index, count);
}

} // namespace
