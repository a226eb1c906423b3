// Object documents (building, legacy XML, the reply's text and digest) and
// the object options of the object base.
#include <gtest/gtest.h>

#include <tinyxml.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Object/ObjectDocument.h"
#include "Corvane/Object/tests/LeafObjectSupport.h"
#include "Zyn/JSON/Writer.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Thread/TaskLayer.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

namespace
{
using namespace JobTest;
using namespace LeafTest;

// A chain of depth nested elements around the object's valid path.
std::string NestedXml(unsigned int depth)
{
    // The path is a sibling of the chain and comes before it, so the converter finds it on the
    // second level whatever depth is asked for. The quoted > in each d tag is legal inside an
    // attribute value and does not end the tag. Both loops start at 1, so depth 64 gives 63 d
    // elements inside Obj.
    std::string text = "<?xml version=\"1.0\"?><Obj name=\"n\" restoreOrder=\"1\">"
                       "<ObjectPath><C classId=\"1815\" subClassId=\"60\" name=\"Plain\"/>"
                       "</ObjectPath>";
    // The document element is the first level.
    for (unsigned int i = 1; i < depth; ++i)
        text += "<d a='>'>";
    for (unsigned int i = 1; i < depth; ++i)
        text += "</d>";
    return text + "</Obj>";
}

std::string Canonical(const std::string& json)
{
    return std::string(Zyn::JSON::YObject(Zyn::YString(json)).AsString(false));
}

// The document travels as a string inside the parameters, not as a nested object, so its quotes
// are escaped once more: {"mine":1} becomes {"object_doc":"{\"mine\":1}"}. The same wrapping
// carries XML text, which lets a test send legacy documents through the same option.
std::string ParamsWithDoc(const std::string& doc)
{
    Zyn::JSON::YObject params;
    params.Set<Zyn::YString>("object_doc", Zyn::YString(doc));
    return std::string(params.AsString(false));
}

TEST(Documents, InitializeGenerateAndReplyWithTheDigestPythonComputes)
{
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    const boost::shared_ptr<YPlainObject> object = PlainOf(job);
    // The bytes are UTF-8 for an accented display name. It becomes the object's name in the
    // document and the display_name of the path component, while the component's own name stays
    // Plain.
    object->SetDisplayName("Plain \xC3\xA9t\xC3\xA9");

    object->LoadObjectJson();
    EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)),
              Canonical("{\"version\":\"1.0\",\"encoding\":\"utf-8\","
                        "\"object\":{\"name\":\"Plain \\u00e9t\\u00e9\"}}"));

    // A received document stays through a load; a generated one leaves it.
    Command options = MakeCommand("object_options_set", ParamsWithDoc("{\"mine\":[1,2]}"));
    object->SetOptions(options.request, options.reply);
    object->LoadObjectJson();
    EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)), "{\"mine\":[1,2]}");
    object->AddDescriptor(Backup::File::YSelectionPathDescriptor(
        Zyn::File::YPath(Zyn::YString("/srv/\xC3\xA9")), Zyn::Match::AnyDescriptor(),
        Backup::File::YSelectionDescriptor::RECURSION_TREE,
        Backup::File::YSelectionDescriptor::SELECTION_INCLUDE, true));
    // Returns a new document and leaves the stored one alone, unlike PopulateObjectJson at the end
    // of the test, which writes into the stored document.
    const Zyn::JSON::YObject generated = object->GenerateObjectDoc();
    EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)), "{\"mine\":[1,2]}");

    const Zyn::JSON::YObject& described = generated.Get<Zyn::JSON::YObject>("object", 15);
    EXPECT_EQ(described.Get<unsigned int>("restoreOrder", 15), 15000u);
    EXPECT_EQ(std::string(described.Get<Zyn::YString>("name", 15)), "Plain \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(std::string(described.FindOpt("objectPath")->Stringify(false)),
              Canonical("{\"components\":[{\"class_id\":1815,\"subclass_id\":60,"
                        "\"name\":\"Plain\",\"display_name\":\"Plain \\u00e9t\\u00e9\"}]}"));
    const std::string selections = generated.FindOpt("selectionsUsedForBackup")->Stringify(false);
    EXPECT_NE(selections.find("\"path\":\"\\/srv\\/\\u00E9\""), std::string::npos) << selections;

    Command close = MakeCommand("object_close");
    // The close command is not dispatched here; its reply just serves as the place where
    // SetReplyObjectDoc puts the text and the digest. The digest covers the exact bytes of
    // AsString(false), so a client can hash object_doc as received, without parsing it first.
    object->SetReplyObjectDoc(close.reply, generated);
    const std::string text = close.reply->GetReplyResult<Zyn::YString>("object_doc");
    const std::string digest = close.reply->GetReplyResult<Zyn::YString>("object_doc_sha1");
    EXPECT_EQ(text, std::string(generated.AsString(false)));
    EXPECT_EQ(digest.size(), 40u);
    EXPECT_EQ(digest + "\n",
              ZynTest::RunPython("import hashlib,sys\n"
                                 "print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())",
                                 text));
    // The text is JSON that Python reads back to the same document.
    EXPECT_EQ(ZynTest::RunPython("import json,sys\n"
                                 "d=json.loads(sys.stdin.buffer.read())\n"
                                 "print(d['object']['objectPath']['components'][0]['name'])",
                                 text),
              "Plain\n");

    // A populate without "object" fails with 59 after replacing the
    // selections.
    Command bare = MakeCommand("object_options_set", ParamsWithDoc("{}"));
    // An empty object is valid JSON, so SetOptions accepts it and the gap shows up in the
    // populate. That call is not atomic: it has already stored selectionsUsedForBackup when it
    // fails to find object and throws, so a caller that catches the error holds a changed
    // document.
    object->SetOptions(bare.request, bare.reply);
    EXPECT_EQ(ZynTest::CatchYError([&] { object->PopulateObjectJson(); }).code, 59u);
    EXPECT_TRUE(object->GetObjectDoc().FindOpt("selectionsUsedForBackup"));
}

TEST(Documents, LegacyXmlFixturesWellFormedForPythonGiveDocumentsAndErrors)
{
    // The error rows go from the outside in: root element, its attributes, ObjectPath, a component
    // in it, then the component's attributes. A root without a name also lacks the path, yet the
    // error is about the name, so root attributes are checked before the path. Depth 64 converts
    // and 65 is refused, so the limit is inclusive.
    struct Case
    {
        std::string xml;
        unsigned int code;    // 0: converted
        std::string expected; // the error text, or the document's JSON
    };
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // The first row packs several rules together. Blanks around restoreOrder are ignored and its
    // 0x10 is read as hex, giving 16; subClassId 65543 is 65536 + 7 and comes out as 7, its low 16
    // bits. Blanks inside names are kept, component tags may differ, and the second ObjectPath is
    // passed over. The second row shows that the root's tag is free as well, whereas a later row
    // shows that ObjectPath must match in case.
    const std::vector<Case> cases = {
        {decl + "<Obj name=\" Docs \" restoreOrder=\" 0x10 \"><Other a='1'/><ObjectPath>"
                "<C classId='1814' subClassId='65543' name='File Systems'/>"
                "<D classId='1538' subClassId='0' name=' Users '/></ObjectPath>"
                "<ObjectPath><E classId='1' subClassId='1' name='ignored'/></ObjectPath></Obj>",
         0,
         "{\"version\":\"1.0\",\"encoding\":\"utf-8\",\"object\":{\"name\":\" Docs \","
         "\"restoreOrder\":16,\"objectPath\":{\"components\":[{\"class_id\":1814,"
         "\"subclass_id\":7,\"name\":\"File Systems\"},{\"class_id\":1538,\"subclass_id\":0,"
         "\"name\":\" Users \"}]}}}"},
        {"<?XML version='1.0'?><o name='n' restoreOrder='7'><ObjectPath>"
         "<c classId='1815' subClassId='33' name='Os Filters'/></ObjectPath></o>",
         0,
         "{\"version\":\"1.0\",\"encoding\":\"utf-8\",\"object\":{\"name\":\"n\","
         "\"restoreOrder\":7,\"objectPath\":{\"components\":[{\"class_id\":1815,"
         "\"subclass_id\":33,\"name\":\"Os Filters\"}]}}}"},
        {decl + "<!-- nothing else -->", 504, "No object xml root found"},
        {decl + "<o restoreOrder='1'/>", 504, "No object root attribute 'name' found"},
        {decl + "<o name='n'/>", 504, "No object root attribute 'restoreOrder' found"},
        {decl + "<o name='n' restoreOrder='1'><objectpath/></o>", 504,
         "No objectPath found in xml doc"},
        {decl + "<o name='n' restoreOrder='1'><ObjectPath> text </ObjectPath></o>", 504,
         "No job path in xml doc"},
        {decl + "<o name='n' restoreOrder='1'><ObjectPath><c subClassId='0' name='a'/>"
                "</ObjectPath></o>",
         504, "No classId found in job path in xml doc"},
        {decl + "<o name='n' restoreOrder='1'><ObjectPath><c classId='1' subClassId='0' "
                "name='a'/><c classId='2' name='b'/></ObjectPath></o>",
         504, "No subClassId found in job path in xml doc"},
        {decl + "<o name='n' restoreOrder='1'><ObjectPath><c classId='1' subClassId='0'/>"
                "</ObjectPath></o>",
         504, "No name found in job path in xml doc"},
        {decl + "<o name='n' restoreOrder='many'><ObjectPath><c classId='1' subClassId='0' "
                "name='a'/></ObjectPath></o>",
         126, ""},
        {NestedXml(64), 0,
         "{\"version\":\"1.0\",\"encoding\":\"utf-8\",\"object\":{\"name\":\"n\","
         "\"restoreOrder\":1,\"objectPath\":{\"components\":[{\"class_id\":1815,"
         "\"subclass_id\":60,\"name\":\"Plain\"}]}}}"},
        {NestedXml(65), 504, "Object xml nests elements deeper than 64 levels"},
    };

    // Every fixture is well formed XML, but the one without an element and
    // the one whose declaration is written in capitals, which only our
    // recogniser accepts.
    Zyn::JSON::YArray texts;
    for (const Case& c : cases)
        if (c.xml.compare(0, 5, "<?XML") != 0 && c.expected != "No object xml root found")
            texts.push_back(Zyn::JSON::YValue::Create<Zyn::YString>(Zyn::YString(c.xml)));
    // The texts go over in one JSON array, so a single Python process checks them. fromstring
    // raises on a malformed text and ends the script before the print, so ok comes out just when
    // the whole list has parsed.
    const std::string input =
        std::string(Zyn::JSON::YValue::Create<Zyn::JSON::YArray>(texts)->Stringify(false));
    EXPECT_EQ(ZynTest::RunPython("import json,sys,xml.etree.ElementTree as E\n"
                                 "for t in json.loads(sys.stdin.read()):\n"
                                 "    E.fromstring(t.encode('utf-8'))\n"
                                 "print('ok')",
                                 input),
              "ok\n");

    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    YJobListing job(factory, locks, "c1");
    const boost::shared_ptr<YPlainObject> object = PlainOf(job);
    // Put back before each row, because the rows share one object. A refused row can then be
    // checked to leave exactly this document, and a converted row cannot pass on what the row
    // before it stored.
    const std::string before = "{\"kept\":true}";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.xml.substr(0, 120));
        Command keep = MakeCommand("object_options_set", ParamsWithDoc(before));
        object->SetOptions(keep.request, keep.reply);
        Command command = MakeCommand("object_options_set", ParamsWithDoc(c.xml));
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { object->SetOptions(command.request, command.reply); });
        EXPECT_EQ(error.code, c.code) << error.summary;
        if (c.code == 0)
        {
            EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)), Canonical(c.expected));
            continue;
        }
        if (!c.expected.empty())
        {
            EXPECT_EQ(error.info, c.expected);
        }
        EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)), before);
    }

    EXPECT_EQ(ZynTest::CatchYError([&] { object->ConvertObjectXmlToJson(nullptr); }).info,
              "No object xml found");
    // The counter stops once past its limit and passes over what opens
    // nothing.
    EXPECT_EQ(Corvane::Object::XmlNestingDepth(NestedXml(1000), 64), 65u);
    // Counted by hand, a is level 1 and h level 2. The b and c in the comment, d and e in the
    // CDATA section, f in the processing instruction and i in the quoted attribute are no
    // elements, and g closes itself. Taking the comment's b and c for elements would already give
    // 3.
    EXPECT_EQ(Corvane::Object::XmlNestingDepth(
                  "<a><!-- <b><c> --><![CDATA[<d><e>]]><?p <f>?><g/><h x=\"<i>\"></h></a>", 64),
              2u);
}

// Three objects, one for each kind of job, go through the same option call. State carries over
// from row to row, so the order of the rows matters: each expected value is what the object holds
// after the earlier rows as well as its own.
TEST(Documents, OptionsTable)
{
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    YJobBackup backup(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    YJobRestore restore(factory, locks, "c1");
    YJobListing listing(factory, locks, "c1");
    const boost::shared_ptr<YPlainObject> backupObject = PlainOf(backup);
    const boost::shared_ptr<YPlainObject> restoreObject = PlainOf(restore);
    const boost::shared_ptr<YPlainObject> listingObject = PlainOf(listing);

    const auto sizes = [](const boost::shared_ptr<YPlainObject>& object) {
        const YObjectBase::PartSizes s = object->GetPartSizes();
        return std::to_string(s.largeFileSizeThreshold) + "/" +
               std::to_string(s.smallFilePartSize) + "/" + std::to_string(s.largeFilePartSize);
    };
    const auto renames = [](const boost::shared_ptr<YPlainObject>& object) {
        std::string text;
        for (const auto& rename : object->GetRenamePaths())
            text += std::string(rename.first.AsString()) + " > " +
                    std::string(rename.second.AsString()) + ";";
        return text;
    };
    // In bytes, 1 GiB, 1 MiB and 25 MiB. The restore and listing objects keep these through the
    // whole table, since part sizes sent to them are ignored without an error.
    const std::string defaults = "1073741824/1048576/26214400";
    EXPECT_EQ(sizes(backupObject), defaults);

    struct Case
    {
        boost::shared_ptr<YPlainObject> object;
        std::string params;
        unsigned int code;
        std::string sizes;   // afterwards
        std::string renames; // afterwards
    };
    // Rename paths are job paths below the object's own component, each part written as class,
    // subclass and name. source_is_folder sets the class of the source's last part: 1538 for
    // /srv/a/, 1539 for /srv/f. Parts above it are 1538, and so is the last part of each target,
    // even for a file. The trailing slash of /srv/a/ adds no empty part.
    const std::string plain = "/1815,60,Plain";
    const std::string two = plain + "/1538,0,srv/1538,0,a > " + plain + "/1538,0,srv/1538,0,b;" +
                            plain + "/1538,0,srv/1539,0,f > " + plain + "/1538,0,x;";
    const std::string three = two + plain + "/1539,0,y > " + plain + "/1538,0,z;";
    // The part size rows mark the edges: a threshold of 0 is taken, a small part of 0 is refused,
    // and a large part of 67108864 is accepted while one byte more fails with 58. A missing size
    // gives 59 and a text that is no number gives 126. Nothing is stored until the sizes have been
    // checked, so those of the first row survive each refusal.
    const std::vector<Case> cases = {
        {backupObject,
         "{\"part_size_info\":{\"large_file_size_threshold\":0,\"small_file_part_size\":4096,"
         "\"large_file_part_size\":67108864}}",
         0, "0/4096/67108864", ""},
        // Refused sizes leave all three.
        {backupObject,
         "{\"part_size_info\":{\"large_file_size_threshold\":9,\"small_file_part_size\":0,"
         "\"large_file_part_size\":8192}}",
         58, "0/4096/67108864", ""},
        {backupObject,
         "{\"part_size_info\":{\"large_file_size_threshold\":9,\"small_file_part_size\":1,"
         "\"large_file_part_size\":67108865}}",
         58, "0/4096/67108864", ""},
        {backupObject,
         "{\"part_size_info\":{\"large_file_size_threshold\":9,\"small_file_part_size\":1}}", 59,
         "0/4096/67108864", ""},
        {backupObject,
         "{\"part_size_info\":{\"large_file_size_threshold\":\"nine\","
         "\"small_file_part_size\":1,\"large_file_part_size\":1}}",
         126, "0/4096/67108864", ""},
        // Renames belong to restores: ignored in a backup.
        {backupObject,
         "{\"rename_paths\":[{\"source_is_folder\":true,\"source\":\"/a\",\"target\":\"/b\"}]}", 0,
         "0/4096/67108864", ""},
        {backupObject, "{}", 0, "0/4096/67108864", ""},
        {backupObject, "[]", 0, "0/4096/67108864", ""},
        // Part sizes belong to backups.
        {restoreObject,
         "{\"part_size_info\":{\"large_file_size_threshold\":1,\"small_file_part_size\":1,"
         "\"large_file_part_size\":1}}",
         0, defaults, ""},
        {restoreObject, "{\"rename_paths\":[]}", 0, defaults, ""},
        {restoreObject,
         "{\"rename_paths\":[{\"source_is_folder\":true,\"source\":\"/srv/a/\",\"target\":"
         "\"/srv/b\"},{\"source_is_folder\":false,\"source\":\"/srv/f\",\"target\":\"/x\"}]}",
         0, defaults, two},
        // A ".." leaves the object's root: refused; earlier elements stay.
        {restoreObject,
         "{\"rename_paths\":[{\"source_is_folder\":false,\"source\":\"/y\",\"target\":\"/z\"},"
         "{\"source_is_folder\":false,\"source\":\"/srv/../etc/shadow\",\"target\":\"/t\"}]}",
         58, defaults, three},
        {restoreObject, "{\"rename_paths\":{}}", 58, defaults, three},
        {restoreObject, "{\"rename_paths\":[{\"source\":\"/a\",\"target\":\"/b\"}]}", 59, defaults,
         three},
        {listingObject,
         "{\"part_size_info\":{\"large_file_size_threshold\":1,\"small_file_part_size\":1,"
         "\"large_file_part_size\":1},\"rename_paths\":[{\"source_is_folder\":true,"
         "\"source\":\"/a\",\"target\":\"/b\"}]}",
         0, defaults, ""},
        // A document that is not JSON, or not an object, leaves the options.
        {listingObject, "{\"object_doc\":\" <?xml version='1.0'?><o/>\"}", 164, defaults, ""},
        {listingObject, "{\"object_doc\":\"[1]\"}", 58, defaults, ""},
        {listingObject, "{\"object_doc\":7}", 58, defaults, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.params);
        Command command = MakeCommand("object_options_set");
        // The text [] is a marker and is not sent: it makes this request go without params
        // altogether, which fails with 59 whatever code the row carries. The {} row is the
        // opposite case, params present but empty, and succeeds without changing anything.
        if (c.params == "[]")
            command.request->Remove("params");
        else
            command.request->Put("params", Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(
                                               Zyn::JSON::YObject(Zyn::YString(c.params))));
        const ZynTest::CaughtError error =
            ZynTest::CatchYError([&] { c.object->SetOptions(command.request, command.reply); });
        EXPECT_EQ(error.code, c.params == "[]" ? 59u : c.code) << error.summary;
        EXPECT_EQ(sizes(c.object), c.sizes);
        EXPECT_EQ(renames(c.object), c.renames);
    }

    // A document sent to an open object is refused before the other options.
    backupObject->SetOpen(true);
    // Both options are acceptable by themselves, so the refusal comes from the open state. Had the
    // part sizes been handled first, they would read 5/5/5 after the error.
    Command late =
        MakeCommand("object_options_set",
                    "{\"object_doc\":\"{}\",\"part_size_info\":{\"large_file_size_threshold\":5,"
                    "\"small_file_part_size\":5,\"large_file_part_size\":5}}");
    const ZynTest::CaughtError refused =
        ZynTest::CatchYError([&] { backupObject->SetOptions(late.request, late.reply); });
    EXPECT_EQ(refused.code, 58u);
    EXPECT_EQ(refused.info, "object_doc option must be set before opening the object");
    EXPECT_EQ(sizes(backupObject), "0/4096/67108864");
    backupObject->SetOpen(false);
}

TEST(Documents, PropertiesMergeAndRenamesReadWhileOptionsArrive)
{
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    YJobRestore job(factory, locks, "c1");
    const boost::shared_ptr<YPlainObject> object = PlainOf(job);
    object->MergeProperties(Zyn::JSON::YObject(Zyn::YString("{\"a\":0,\"b\":2}")));
    object->MergeProperties(Zyn::JSON::YObject(Zyn::YString("{\"a\":1}")));
    EXPECT_EQ(std::string(object->GetProperties().AsString(false)), "{\"a\":1,\"b\":2}");

    // A restore reads the renames while options keep adding to them: each
    // copy is whole, and the count only grows.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::size_t last = 0;
        while (!done.load())
        {
            const auto copy = object->GetRenamePaths();
            EXPECT_GE(copy.size(), last);
            // Each request adds two pairs, so an odd count would mean that a copy was taken
            // halfway through a request. The pairs of one request thus have to become visible
            // together.
            EXPECT_EQ(copy.size() % 2, 0u);
            last = copy.size();
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        Command command = MakeCommand(
            "object_options_set",
            "{\"rename_paths\":[{\"source_is_folder\":true,\"source\":\"/a\",\"target\":\"/b\"},"
            "{\"source_is_folder\":false,\"source\":\"/c\",\"target\":\"/d\"}]}");
        object->SetOptions(command.request, command.reply);
    }
    done = true;
    reader.join();
    EXPECT_EQ(object->GetRenamePaths().size(), 400u);
}
} // namespace

namespace
{
// Keeps the task layer running for a scope. A test declares it before its job and objects, so they
// are destroyed first and the layer is shut down last.
struct TaskLayer
{
    TaskLayer() { Zyn::Thread::InitializeTaskLayer(); }
    ~TaskLayer() { Zyn::Thread::DeinitializeTaskLayer(); }
};

// Sends a command through ServiceCommand, where the method name picks the handler, instead of
// calling SetOptions directly. The command is returned so the caller can read its reply; an error
// passes straight through as an exception.
Command Dispatch(const boost::shared_ptr<YPlainObject>& object, const std::string& method,
                 const std::string& params = "{}")
{
    Command command = MakeCommand(method, params);
    object->ServiceCommand("object", nullptr, command.request, command.reply);
    return command;
}

TEST(Documents, OptionsPropertiesOpenAndCloseThroughTheObjectCommands)
{
    TaskLayer layer;
    YLeafClassFactory factory(false);
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    const boost::shared_ptr<YPlainObject> object = PlainOf(job);
    object->MergeProperties(Zyn::JSON::YObject(Zyn::YString("{\"p\":\"v\"}")));
    EXPECT_EQ(ResultText(Dispatch(object, "object_properties_get"), "properties"), "{\"p\":\"v\"}");
    // ParamsWithDoc gives a complete JSON object, so its closing brace is cut off and the part
    // sizes are appended as a second key with a new brace. Both options then arrive in one
    // request, and both have to take effect.
    Dispatch(object, "object_options_set",
             ParamsWithDoc("{\"mine\":1}").substr(0, ParamsWithDoc("{\"mine\":1}").size() - 1) +
                 ",\"part_size_info\":{\"large_file_size_threshold\":7,\"small_file_part_size\":"
                 "8,\"large_file_part_size\":9}}");
    EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)), "{\"mine\":1}");
    EXPECT_EQ(object->GetPartSizes().smallFilePartSize, 8u);

    // An object without children returns no document from the open.
    const Command open = Dispatch(object, "object_open", "{\"qov_commits\":[]}");
    EXPECT_NE(ResultText(open, "object_doc").substr(0, 1), "\"");
    EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)), "{\"mine\":1}");
    const Command refused = MakeCommand("object_options_set", ParamsWithDoc("{}"));
    EXPECT_EQ(ZynTest::CatchYError([&] {
                  Command late = refused;
                  object->ServiceCommand("object", nullptr, late.request, late.reply);
              }).code,
              58u);

    // A successful close rebuilds the document and returns it with its
    // SHA-1, which Python computes alike.
    const Command close = Dispatch(object, "object_close", "{\"backup_succeeded\":true}");
    const std::string text = close.reply->GetReplyResult<Zyn::YString>("object_doc");
    const std::string digest = close.reply->GetReplyResult<Zyn::YString>("object_doc_sha1");
    EXPECT_EQ(digest + "\n",
              ZynTest::RunPython("import hashlib,sys\n"
                                 "print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())",
                                 text));
    // sorted prints the top-level keys in a fixed order, so the check does not depend on the order
    // in which the writer puts them. The missing mine shows that the client's document was
    // replaced as a whole, not merged into the new one.
    EXPECT_EQ(ZynTest::RunPython("import json,sys\n"
                                 "d=json.loads(sys.stdin.buffer.read())\n"
                                 "print(sorted(d), d['object']['restoreOrder'], 'mine' in d)",
                                 text),
              "['encoding', 'object', 'selectionsUsedForBackup', 'version'] 15000 False\n");
    EXPECT_EQ(std::string(object->GetObjectDoc().AsString(false)), text);
}
} // namespace
