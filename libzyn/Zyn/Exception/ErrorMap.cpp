/*
 * Keeps the process-wide registry that ties numeric error codes to their message texts and
 * symbolic names, and answers lookups in both directions. Each registration goes through
 * RegisterErrorMap, which fills the message map and, when a name is given, two code-by-name
 * containers and the name-by-code map as well. The lookup functions read those containers and fall
 * back to a fixed answer for anything unregistered, so they don't fail on an unknown code or name.
 * The built-in table is fed in by a global object at load time. The containers carry no lock, so
 * registration has to be finished before threads look codes up concurrently.
 */
#include "Zyn/Exception/ErrorMap.h"

#include <string_view>
#include <unordered_map>

#include "Zyn/Util/YScope.h"

namespace Zyn
{
namespace
{
// Shared fallback for both code lookups. It has static storage, so callers may keep the returned
// pointer just as they would a registered literal.
const char s_unknownText[] = "UNKNOWN";

// Code to message text. The map is reached through a function, not a namespace-scope variable,
// because registration runs during static initialization, when a global map in another source file
// might not be constructed yet.
std::map<unsigned int, const char*>& GetMap()
{
    // Constructed on the first call, whoever makes it, and the same object is returned from then
    // on. The values are borrowed pointers: the map neither copies nor frees the texts.
    static std::map<unsigned int, const char*> s_errorMap;
    return s_errorMap;
}

// Code to symbolic name, the reverse of the two containers below. A code registered without a name
// is absent here although its message is present in GetMap.
std::map<unsigned int, const char*>& GetErrorNameMap()
{
    // Holds one name per code, so registering a code again under another name replaces the earlier
    // one here.
    static std::map<unsigned int, const char*> s_errorNameMap;
    return s_errorNameMap;
}

// Symbolic name to code in an ordered map whose keys own their characters. It serves the callers
// of GetErrorCcodeMapping; the lookup by name in this file goes through GetNameIndex instead.
std::map<std::string, unsigned int>& GetErrorCcodeMap()
{
    // Several names may lead to the same code here, since the name is the key.
    static std::map<std::string, unsigned int> s_errorCcodeMap;
    return s_errorCcodeMap;
}

// The names' codes as GetErrorCcodeFromName looks them up: hashed on the
// registered texts themselves (which live as long as the process), so that a
// look-up neither copies the name nor walks a tree that grows with every
// table registered.
std::unordered_map<std::string_view, unsigned int>& GetNameIndex()
{
    // The keys are views, so the characters behind a registered name must neither move nor change
    // while the index exists. A name built in a temporary string would leave a dangling key, which
    // string literals avoid.
    static std::unordered_map<std::string_view, unsigned int> s_nameIndex;
    return s_nameIndex;
}

// One line of the built-in table. It holds only a number and pointers to literals, so the whole
// array can be laid out at compile time with no constructor to run.
struct ErrorRow
{
    // The field order here is code, name, message, whereas RegisterErrorMap takes code, message,
    // name. Both texts have the same type, so the compiler would not notice a swap.
    unsigned int code;
    const char* name;
    const char* message;
};

// Being constant-initialized, the table is ready before any dynamic initializer runs, which the
// load-time registration relies on. Codes are written out instead of derived from the position, so
// gaps such as 48, 54 and 131 are harmless and rows could be reordered freely. Two rows sharing a
// code would not be rejected: the later one would win for the message and the name.
const ErrorRow s_zynErrorRows[] = {
    {0, "ZYNERR_NO_ERROR", "No Error"},
    {1, "ZYNERR_INVALID_COMMAND", "Invalid Command"},
    {2, "ZYNERR_END", "End of the line"},
    {3, "ZYNERR_UNKNOWN", "Un-mappable error"},
    {4, "ZYNERR_HANDLE_INDEX", "Invalid handle index"},
    {5, "ZYNERR_HANDLE_NOT_ALLOCATED", "Handle not allocated"},
    {6, "ZYNERR_HANDLE_NOT_READY", "Handle not ready"},
    {7, "ZYNERR_HANDLE_INVALID_SEQUENCE_ID", "Invalid handle sequence id"},
    {8, "ZYNERR_HANDLE_INVALID_TYPE", "Invalid handle type"},
    {9, "ZYNERR_HANDLE_INVALID_FLAGS", "Invalid handle flags"},
    {10, "ZYNERR_HANDLE_INVALID_PARENT", "Invalid handle parent"},
    {11, "ZYNERR_HANDLE_MAX_REACHED", "No more handles can be allocated"},
    {12, "ZYNERR_HANDLE_INVALID_POINTER", "Invalid ptr used on handle put"},
    {13, "ZYNERR_HANDLE_ALREADY_READY", "The handle was marked ready already"},
    {14, "ZYNERR_CBFS_ERROR", "An unexpected CBFS error was encountered"},
    {15, "ZYNERR_CBFS_DIR_NOT_EMPTY", "The directory is not empty"},
    {16, "ZYNERR_REGEX_EXPRESSION", "Invalid regex expression"},
    {17, "ZYNERR_ASSERTION_FAILURE", "Assertion failed for check"},
    {18, "ZYNERR_ILLEGAL_ADDRESS", "Invalid memory address specified"},
    {19, "ZYNERR_INVALID_HANDLE", "An invalid handle was used with a system api"},
    {20, "ZYNERR_PROFILE_OPTION_NOT_FOUND",
     "A required profile configuration item could not be located"},
    {21, "ZYNERR_OUT_OF_MEMORY", "Out of memory"},
    {22, "ZYNERR_NOT_INITIALIZED",
     "Whatever service you are trying to use has not been initialized yet"},
    {23, "ZYNERR_UNIT_TEST_FAILURE", "A unit test has failed"},
    {24, "ZYNERR_FILE_NOT_FOUND", "File not found"},
    {25, "ZYNERR_DIR_DELETE_NOT_EMPTY", "The directory cannot be deleted because it is not empty"},
    {26, "ZYNERR_FILE_NOT_OPEN", "File is not open"},
    {27, "ZYNERR_FILE_OPEN", "Error opening file"},
    {28, "ZYNERR_FILE_READ", "Error reading file"},
    {29, "ZYNERR_FILE_WRITE", "Error writing file"},
    {30, "ZYNERR_FILE_SEEK", "File seek error"},
    {31, "ZYNERR_FILE_LENGTH", "Get file length error"},
    {32, "ZYNERR_FILE_CORRUPT", "The file is corrupt"},
    {33, "ZYNERR_FILE_EXISTS", "The file exists"},
    {34, "ZYNERR_FILE_EXTENDED_ATTRIBUTES_NOT_SUPPORTED", "Extended Attributes Not Supported"},
    {35, "ZYNERR_FILE_EXTENDED_ATTRIBUTES_COULD_NOT_SET", "Could Not Set Extended Attribute(s)"},
    {36, "ZYNERR_SYMBOLIC_LINK_CREATE", "Failed to create symbolic link"},
    {37, "ZYNERR_THREAD_CREATE", "Failed to create thread"},
    {38, "ZYNERR_THREAD_ALREADY_STARTED", "The thread has already been started"},
    {39, "ZYNERR_THREAD_JOIN", "Failed to join with thread"},
    {40, "ZYNERR_THREAD_KILL", "Failed to kill thread"},
    {41, "ZYNERR_MANAGER_CLOSED", "The manager is closed and not responding"},
    {42, "ZYNERR_WORK_CANCELLED", "Work has been cancelled"},
    {43, "ZYNERR_WORK_RUNNING", "Work is running"},
    {44, "ZYNERR_WORK_QUEUED", "Work has been queued"},
    {45, "ZYNERR_NO_MATCH", "No text match."},
    {46, "ZYNERR_MESSAGE_FILE_NOT_FOUND", "Message file not found"},
    {47, "ZYNERR_CYPHER_FAILURE", "Unexpected cryptography failure"},
    {49, "ZYNERR_COMMANDLINE_OPTION_NOT_SET", "A required commandline option was not specified"},
    {50, "ZYNERR_COMMANDLINE_ARGUMENT_NOT_SET",
     "A required commandline argument was not specified"},
    {51, "ZYNERR_COMMANDLINE_INVALID_OPTION", "The specified option is not supported"},
    {52, "ZYNERR_COMMANDLINE_INVALID_VERB", "The specified verb is not known"},
    {53, "ZYNERR_COMMANDLINE_INVALID_MODULE", "The specified module is not known"},
    {55, "ZYNERR_COULD_NOT_OPEN_PROFILE", "Could not open the profile"},
    {56, "ZYNERR_COULD_NOT_CREATE_PROFILE", "Could not create the profile"},
    {57, "ZYNERR_INVALID_DATE", "Invalid Date"},
    {58, "ZYNERR_INVALID_PARAM", "Parameter is invalid"},
    {59, "ZYNERR_REQUIRED_JSON_OBJECT_NOT_FOUND", "The required json object wasn't found"},
    {60, "ZYNERR_NOT_REENTRANT", "Module is not reentrant"},
    {61, "ZYNERR_NOT_RUNNING", "The service is not running"},
    {62, "ZYNERR_MODULE_LOAD_FAILURE", "Module load failure"},
    {63, "ZYNERR_MODULE_INVALID_FORMAT", "Invalid module format"},
    {64, "ZYNERR_NO_AVAILABLE_RESOURCES", "No resources are available"},
    {65, "ZYNERR_DUPLICATE", "Name already exists"},
    {66, "ZYNERR_NOT_FOUND", "Not found"},
    {67, "ZYNERR_INVALID_POSITION", "Invalid position"},
    {68, "ZYNERR_OPERATOR_CANCEL", "Operator cancelled"},
    {69, "ZYNERR_OPERATOR_COMPLETED", "The queue is complete, no more used entries will be added"},
    {70, "ZYNERR_PARENT_NOT_REGISTERED", "Parent not registered"},
    {71, "ZYNERR_INVALID_MOVE", "Invalid move destination"},
    {72, "ZYNERR_REGISTRY_FAILURE", "Registry Operation Failure"},
    {73, "ZYNERR_MISMATCH", "Mismatch error"},
    {74, "ZYNERR_OUT_OF_SLOTS", "Out of slots"},
    {75, "ZYNERR_OVERFLOW", "Overflow"},
    {76, "ZYNERR_EXT_ADJUST_PRIVILEGE", "Security privilege error"},
    {77, "ZYNERR_FILE_DELETE", "Failed to delete file"},
    {78, "ZYNERR_FILE_RENAME", "Failed to rename file"},
    {79, "ZYNERR_FILE_ACCESS_DENIED", "Access is denied"},
    {80, "ZYNERR_READONLY_FILE_SYSTEM", "Read-only file system"},
    {81, "ZYNERR_CREATE_DIRECTORY", "Create directory error"},
    {82, "ZYNERR_DELETE_DIRECTORY", "Delete directory error"},
    {83, "ZYNERR_IS_A_DIR", "Path is a directory"},
    {84, "ZYNERR_NOT_A_DIR", "Path is not a directory"},
    {85, "ZYNERR_NOT_REGISTERED",
     "The specified object is not currently registered with the database"},
    {86, "ZYNERR_NOT_SUPPORTED", "Command not supported"},
    {87, "ZYNERR_CONSTRAINT", "Constraint failure"},
    {88, "ZYNERR_RETRY", "Retry operation"},
    {89, "ZYNERR_DEADLOCK", "A deadlock was detected"},
    {90, "ZYNERR_IO_CONNECTION_REFUSED", "The host actively refused the connection"},
    {91, "ZYNERR_IO_CONNECTION_RESET", "The connection was reset"},
    {92, "ZYNERR_IO_HOST_DOWN", "The host is down"},
    {93, "ZYNERR_IO_ADDR_IN_USE", "The address is in use by another applicat"},
    {94, "ZYNERR_IO_OPEN", "Failed to allocate an I/O"},
    {95, "ZYNERR_IO_CLOSE", "Failed to properly close an I/O"},
    {96, "ZYNERR_IO_CONNECT", "An I/O connect operation failed"},
    {97, "ZYNERR_IO_BIND", "An I/O bind operation failed"},
    {98, "ZYNERR_IO_LISTEN", "An I/O listen operation failed"},
    {99, "ZYNERR_IO_ACCEPT", "An I/O accept operation failed"},
    {100, "ZYNERR_IO_RESOLVE", "Failed to resolve host"},
    {101, "ZYNERR_IO_READ", "A I/O read operation failed"},
    {102, "ZYNERR_IO_WRITE", "A I/O write operation failed"},
    {103, "ZYNERR_IO_TIMEOUT", "A I/O operation timed out"},
    {104, "ZYNERR_IO_CANCEL", "A I/O operation was cancelled"},
    {105, "ZYNERR_IO_CLOSED", "The I/O has been closed"},
    {106, "ZYNERR_IO_UNEXPECTED_ERROR", "An unexpected I/O error occurred"},
    {107, "ZYNERR_FUSE_MOUNT_FAILURE", "Failed to mount fuse instance"},
    {108, "ZYNERR_UNEXPECTED_BOOST_ERROR", "An unexpected Boost error occurred"},
    {109, "ZYNERR_FILE_STAT", "A stat operation failed on the file"},
    {110, "ZYNERR_SET_DRIVE_LAYOUT", "Drive layout error"},
    {111, "ZYNERR_UNEXPECTED_OS_ERROR", "Unexpected operating system error"},
    {112, "ZYNERR_MORE_DATA_AVAILABLE", "More data is available"},
    {113, "ZYNERR_PATH_NOT_FOUND", "Path not found"},
    {114, "ZYNERR_OUT_OF_DISK_SPACE", "Out of disk space"},
    {115, "ZYNERR_SERVER_CONNECT", "Unable to connect to primary Domain Server instance"},
    {116, "ZYNERR_PART_READ_ERROR", "Partition Read Error"},
    {117, "ZYNERR_PART_WRITE_ERROR", "Partition Write Error"},
    {118, "ZYNERR_SERVICE_DISABLED", "Failed to start service because it is disabled"},
    {119, "ZYNERR_COPYONREBOOT_LIST_EXHAUSTED",
     "Failure adding object to exhausted list of objects to replace on reboot."},
    {120, "ZYNERR_NO_MORE_DATA_AVAILABLE", "No more data is available"},
    {121, "ZYNERR_UNKNOWN_OS_CLASS", "An unknown os class was specified"},
    {122, "ZYNERR_INVALID_RFI_PATH", "An unsupported path was used when using the remote file api"},
    {123, "ZYNERR_COMMAND_TIMEOUT", "Shell command timeout"},
    {124, "ZYNERR_COMMAND_EXECUTION_FAILURE", "Shell command execution failure"},
    {125, "ZYNERR_MALFORMED_XML", "An incorrectly formatted xml document was detected"},
    {126, "ZYNERR_PARSE_FAILURE", "Failed to parse string"},
    {127, "ZYNERR_NO_FREE_DRIVE_LETTERS", "No free drive letters were detected"},
    {128, "ZYNERR_INVALID_COMPRESSION", "Invalid Compression Header"},
    {129, "ZYNERR_INVALID_VARIANT_TYPE", "Invalid variant type"},
    {130, "ZYNERR_ZIP_INVALID_HEADER", "Invalid header read from zip file"},
    {132, "ZYNERR_ZIP_FEATURE_NOT_SUPPORTED",
     "The zip file contains features which are not supported by this api"},
    {133, "ZYNERR_ZIP_CRC32_MISMATCH", "The crc32 signature failed to match"},
    {134, "ZYNERR_ZLIB_FAILURE", "The zlib engine failed unexpectedly"},
    {135, "ZYNERR_UNEXPECTED_LDAP_ERROR", "Unexpected LDAP Server error"},
    {136, "ZYNERR_DECOMPRESSION_FAILURE", "Failed to validate decompression size"},
    {137, "ZYNERR_SIGN_VERIFICATION_FAILURE", "The SHA1 signature could not be verified"},
    {138, "ZYNERR_SIGN_FINALIZE_FAILURE", "The SHA1 signature could not be finalized"},
    {139, "ZYNERR_CANNOT_DETERMINE_VOLUME", "Cannot determine volume from path"},
    {140, "ZYNERR_CANNOT_ALLOCATE_MANAGED_CLASS", "Cannot allocated managed class"},
    {141, "ZYNERR_SESSION_RESET", "Reset the session, server is not wanting to repair the session"},
    {142, "ZYNERR_SESSION_INVALID_PACKET", "An incorrect packet was received over an I/O"},
    {143, "ZYNERR_SESSION_RELEASED", "The session was released"},
    {144, "ZYNERR_SESSION_COMMAND_TIMEOUT", "The remote request timed out"},
    {145, "ZYNERR_INVALID_LOCK", "An invalid lock order was detected"},
    {146, "ZYNERR_OPENSSL_ERROR", "OpenSSL API has encountered an error"},
    {147, "ZYNERR_SEMAPHORE_FAILURE", "Semaphore failure"},
    {148, "ZYNERR_CONDITION_FAILURE", "Condition failure"},
    {149, "ZYNERR_CONDITION_WAIT_TIMEOUT", "Condition wait periode expired"},
    {150, "ZYNERR_MUTEX_FAILURE", "Mutex failure"},
    {151, "ZYNERR_SEMAPHORE_RELEASED", "The semaphore was released"},
    {152, "ZYNERR_SEMAPHORE_WAIT_TIMEOUT", "The semaphore timeout periode expired"},
    {153, "ZYNERR_MUTEX_WAIT_TIMEOUT", "The mutex timeout periode expired"},
    {154, "ZYNERR_MUTEX_TRYLOCK_FAILED", "The mutex is locked"},
    {155, "ZYNERR_SQLITE_FAILURE", "General failure using SQLite database"},
    {156, "ZYNERR_SQLITE_LOCKED", "The database is locked by another process"},
    {157, "ZYNERR_MYSQL_FAILURE", "General failure using MySQL database"},
    {158, "ZYNERR_POSTGRESQL_FAILURE", "General failure using PostgreSQL database"},
    {159, "ZYNERR_LEVELDB_FAILURE", "General failure using LevelDb database"},
    {160, "ZYNERR_TYPE_MISMATCH", "Type mismatch"},
    {161, "ZYNERR_UTF_CONVERSION_FAILED", "Failed to convert between UTF formats"},
    {162, "ZYNERR_INVALID_UTF16_SEQUENCE", "Invalid UTF-16 Sequence"},
    {163, "ZYNERR_INVALID_UTF8_SEQUENCE", "Invalid UTF-8 Sequence"},
    {164, "ZYNERR_JSON_DECODE_FAILURE", "Failed to decode json stream"},
    {165, "ZYNERR_JSON_ENCODE_FAILURE", "Failed to encode json stream"},
    {166, "ZYNERR_CURL_SOCKET_TIMEOUT", "Network request timed out"},
    {167, "ZYNERR_CURL_POST_FAILURE", "Network request failed"},
    {168, "ZYNERR_CURL_INVALID_HTTP_STATUS", "Network received unexpected http status code"},
    {169, "ZYNERR_CURL_NOT_MODIFIED", "Network received HTTP Status 304 from server"},
    {170, "ZYNERR_TOO_MANY_OPEN_FILE_DESCRIPTORS", "Too many open file descriptors"},
    {171, "ZYNERR_USNJOURNAL_FAILURE", "Failed to read from the usn journal log"},
    {172, "ZYNERR_WORK_SERIALIZED_WATCH_PROCESSED",
     "A serialized work item was serviced by the watch thread"},
    {173, "ZYNERR_INVALID_PATH", "The path was invalid"},
    {174, "ZYNERR_ULIMIT_TOO_LOW",
     "The open file ulimit level is too low, please increase it otherwise changes will not be "
     "detected properly"},
    {175, "ZYNERR_PROCESS_FAILURE", "General failure executing or manipulating child process"},
    {176, "ZYNERR_PROCESS_TIMEOUT", "Timed out waiting for child process to exit"},
    {177, "ZYNERR_SERVICE_START", "The service failed to start"},
    {178, "ZYNERR_SERVICE_STOP", "The service failed to stop"},
    {179, "ZYNERR_SERVICE_DELETE", "Failed to delete the service"},
    {180, "ZYNERR_ICU_FAILURE", "General failure using ICU"},
};

// Passes the built-in table through the same public entry point other tables use, so its rows get
// no special treatment. Running it twice leaves the same contents, because each entry is assigned
// and not appended.
void RegisterZynErrorCodes()
{
    // The arguments are deliberately not in field order: the message goes second and the name
    // last.
    for (const ErrorRow& row : s_zynErrorRows)
        RegisterErrorMap(row.code, row.message, row.name);
}
} // namespace

// Adds or replaces one code. Both texts are kept by pointer and so must outlive every lookup. A
// null name registers the message alone: GetErrorMessage then finds the code, while
// GetErrorMessageName answers "UNKNOWN" if no name was registered for it earlier. Registering 66
// again under a second name changes what GetErrorMessageName(66) returns, but the old name still
// resolves to 66, as nothing removes its entries.
void RegisterErrorMap(unsigned int code, const char* message, const char* name)
{
    // Assignment through the subscript overwrites an existing entry, so the last registration
    // decides the message. This happens before the name check so that unnamed codes still get
    // their text.
    GetMap()[code] = message;
    if (name == nullptr)
        return;
    // Reached only with a non-null name, which the string and view constructions below require.
    // The three containers are updated together to keep both directions in step.
    GetErrorNameMap()[code] = name;
    // This key is a copy of the characters, unlike the one in the index below.
    GetErrorCcodeMap()[std::string(name)] = code;
    // If an equal name is already present, only the code changes and the key goes on viewing the
    // text registered first. That earlier text must therefore stay alive even after a later
    // registration of the same name.
    GetNameIndex()[std::string_view(name)] = code;
}

// Returns the registered message, or "UNKNOWN" for a code nobody registered. That differs from
// code 3, which is registered and has its own text, "Un-mappable error".
const char* GetErrorMessage(unsigned int code)
{
    // The const reference rules out the subscript operator, which would insert a null message for
    // each unknown code asked about.
    const std::map<unsigned int, const char*>& map = GetMap();
    auto it = map.find(code);
    // With the built-in table, 66 gives "Not found".
    return it == map.end() ? s_unknownText : it->second;
}

// Same scheme as GetErrorMessage, but over the names: 66 gives "ZYNERR_NOT_FOUND". The fallback
// also covers codes that have a message and no name.
const char* GetErrorMessageName(unsigned int code)
{
    const std::map<unsigned int, const char*>& map = GetErrorNameMap();
    auto it = map.find(code);
    return it == map.end() ? s_unknownText : it->second;
}

// Resolves a symbolic name by exact, case-sensitive match, so "ZYNERR_NOT_FOUND" gives 66 and
// "zyneer_not_found" does not. The name must be a non-null, terminated string, because its length
// is measured to build the view.
unsigned int GetErrorCcodeFromName(const char* name)
{
    const std::unordered_map<std::string_view, unsigned int>& index = GetNameIndex();
    // The view made here lives only for the search, so the caller's text need not outlast the
    // call.
    const auto it = index.find(std::string_view(name));
    // 3 is the table's ZYNERR_UNKNOWN and has to stay in step with that row. A caller can't tell
    // an unregistered name from a lookup of "ZYNERR_UNKNOWN" itself, since both give 3.
    return it == index.end() ? 3u : it->second;
}

// Hands out the live message map, not a copy: later registrations show up in it, and changes made
// through it alter what GetErrorMessage returns. Iteration runs in ascending code order.
std::map<unsigned int, const char*>& GetErrorMapping()
{
    return GetMap();
}

// The live map behind GetErrorMessageName. An entry written here directly does not become
// resolvable by name, because only RegisterErrorMap fills the other containers.
std::map<unsigned int, const char*>& GetErrorNameMapping()
{
    return GetErrorNameMap();
}

// The live name-to-code map, iterated in the sort order of the names. GetErrorCcodeFromName does
// not read it, so new names should be added through RegisterErrorMap, which updates the index as
// well.
std::map<std::string, unsigned int>& GetErrorCcodeMapping()
{
    return GetErrorCcodeMap();
}
} // namespace Zyn

// Registers the framework's codes while libZyn loads; they stay until exit.
Zyn::Util::YScope g_zynCoreErrorScope(&Zyn::RegisterZynErrorCodes, [] {});
