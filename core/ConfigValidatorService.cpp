// The validator's entry and the service sections: api, evaluation, logging, memory,
// remote, terminology and users.
#include "core/ConfigValidator.h"
#include "core/ConfigValidatorRules.h"

namespace qv2 {

// Runs the section checks one after another over the same document and the same message list, and
// returns true only when none of them added a message. A failed section does not stop the later
// ones, so one call reports the problems of the whole configuration together.
bool validateConfig(const nlohmann::json& document, std::vector<std::string>& messages,
                    const ValidationContext& context)
{
    // The list is also the result: the return value is read from its emptiness, and Check only
    // appends. A message left from an earlier call would make a valid document fail.
    messages.clear();
    configcheck::Check check(messages, context);
    using Section = void (*)(configcheck::Check&, const nlohmann::json&);
    // The order here is the order in which the messages of different sections reach the caller. A
    // new section runs only once it has an entry here, and it must keep this common signature.
    static constexpr Section order[] = {
        configcheck::checkApi,        configcheck::checkCapture, configcheck::checkSupervision,
        configcheck::checkEvaluation, configcheck::checkStatistics, configcheck::checkEvent,
        configcheck::checkLogging,    configcheck::checkMemory,  configcheck::checkRemote,
        configcheck::checkTerminology, configcheck::checkUsers,
    };
    for (Section section : order)
        section(check, document);
    return messages.empty();
}

} // namespace qv2

namespace qv2::configcheck {

// The three blocks are optional and independent of each other. A block that is absent or not
// switched on has its remaining rows skipped, so "https" with "enabled" false and "port" 0 adds
// nothing.
void checkApi(Check& c, const json& document)
{
    const json* api = c.test(document, "api", isObject, "API part of the configuration must be an object.");
    if (!api)
        return;
    const json* files = c.test(*api, "fileServer", isObject, "File server part of the API configuration must be an object.");
    // The null test must come first, because enabled() takes the object by reference and files is
    // null when the block is absent or of the wrong kind.
    if (files && c.enabled(*files, "Enabled property of file server configuration must be boolean (true/false).")) {
        // The required and test rows complement each other: test() stays silent on an absent key
        // and required() is content with any present value. A missing or a wrong directory
        // therefore gives one message, not two.
        c.required(*files, "directory", "File server directory must be specified.");
        c.test(*files, "directory", isDirectory, "File server directory must be a path pointing to an existing directory.");
    }
    const json* https = c.test(*api, "https", isObject, "HTTPS part of the API configuration must be an object.");
    if (https && c.enabled(*https, "Enabled property of HTTPS configuration must be boolean (true/false).")) {
        c.required(*https, "port", "HTTPS port must be specified.");
        // The value must be an unsigned JSON integer: 8443 passes, while 0, 65536, -1, 8443.0 and
        // the string "8443" all give this message.
        c.test(*https, "port", whole(1, 65535), "HTTPS port must be an integer between 1 and 65535.");
        c.required(*https, "cert", "HTTPS certificate must be specified.");
        // This row and the one for the key test that the path names a regular file, links
        // followed; they do not look at what the file contains.
        c.test(*https, "cert", isRegularFile, "HTTPS certificate must be a path pointing to an existing certificate file.");
        c.required(*https, "key", "HTTPS key must be specified.");
        c.test(*https, "key", isRegularFile, "HTTPS key must be a path pointing to an existing key file.");
    }
    const json* http = c.test(*api, "http", isObject, "HTTP part of the API configuration must be an object.");
    if (http && c.enabled(*http, "Enabled property of HTTP configuration must be boolean (true/false).")) {
        c.required(*http, "port", "HTTP port must be specified.");
        c.test(*http, "port", whole(1, 65535), "HTTP port must be an integer between 1 and 65535.");
    }
}

void checkEvaluation(Check& c, const json& document)
{
    // This switch has no rows depending on it, so only its kind is tested. Leaving out the section
    // or the key is accepted.
    if (const json* evaluation = c.test(document, "evaluation", isObject, "Evaluation part of the configuration must be an object."))
        c.test(*evaluation, "enabled", isBoolean, "Enabled property of evaluation configuration must be boolean (true/false).");
}

namespace {

// One logging target: its key and the messages of its rows.
struct LogTargetRows {
    const char* key;
    const char* container;
    const char* enabled;
    // The two severity messages exclude each other: this one is for a value that is no string, the
    // next for a string outside the allowed names.
    const char* severityKind;
    // Used as a prefix to which the list of names is appended, so it has to end in "must be one
    // of: ".
    const char* severityName;
    const char* filenameRequired;  // null: the target has no file name
    // Read only when filenameRequired is set, so the two file name messages must be both null or
    // both given.
    const char* filenameKind;
};

// The targets are checked, and their messages added, in this order. A further target needs only
// another row here, as long as it has the same keys.
constexpr LogTargetRows logTargetRows[] = {
    {"standardStreams", "Standard streams part of the logging configuration must be an object.",
     "Enabled property of standard streams logging configuration must be boolean (true/false).",
     "Severity of standard streams logging configuration must be a string.",
     "Severity of standard streams logging configuration must be one of: ", nullptr, nullptr},
    {"file", "File part of the logging configuration must be an object.",
     "Enabled property of file logging configuration must be boolean (true/false).",
     "Severity of file logging configuration must be a string.",
     "Severity of file logging configuration must be one of: ",
     "Filename of file logging configuration must be specified.",
     "Filename of file logging configuration must be a string."},
    {"syslog", "Syslog part of the logging configuration must be an object.",
     "Enabled property of syslog logging configuration must be boolean (true/false).",
     "Severity of syslog logging configuration must be a string.",
     "Severity of syslog logging configuration must be one of: ", nullptr, nullptr},
};

} // namespace

void checkLogging(Check& c, const json& document)
{
    const json* logging = c.test(document, "logging", isObject, "Logging part of the configuration must be an object.");
    if (!logging)
        return;
    for (const LogTargetRows& rows : logTargetRows) {
        const json* target = c.test(*logging, rows.key, isObject, rows.container);
        // Goes on with the next target instead of returning, since a target that is absent,
        // malformed or switched off says nothing about the others.
        if (!target || !c.enabled(*target, rows.enabled))
            continue;
        // Severity is optional, as no required row precedes it. The number 3 fails only this row,
        // because name() passes over values that are no strings; an unknown string fails only the
        // next.
        c.test(*target, "severity", isString, rows.severityKind);
        c.name(*target, "severity", logSeverityNames(), rows.severityName);
        if (rows.filenameRequired) {
            c.required(*target, "filename", rows.filenameRequired);
            c.test(*target, "filename", isString, rows.filenameKind);
        }
    }
}

// This section has no switch: leaving it out is fine, but once present it must carry both keys. An
// empty object gives two messages.
void checkMemory(Check& c, const json& document)
{
    const json* memory = c.test(document, "memory", isObject, "Memory part of the configuration must be an object.");
    if (!memory)
        return;
    c.required(*memory, "percentage", "Percentage property within memory configuration must be specified.");
    // Any JSON number counts here, whole or fractional: 50 and 12.5 pass, 0 and 100 fall outside
    // the limits.
    c.test(*memory, "percentage", number(0.01, 99.99), "Percentage property within memory configuration must be a number between 0.01 and 99.99 (%).");
    c.required(*memory, "chunkSize", "Chunk size property within memory configuration must be specified.");
    // The limits are 256 * 1024 and 16 * 1024 * 1024 bytes, both included. Only the range is
    // tested, so a size between them such as 300000 passes without being a power of two.
    c.test(*memory, "chunkSize", whole(262144, 16777216), "Chunk size property within memory configuration must be an integer between 262144 (256kB) and 16777216 (16MB).");
}

// The port is needed as soon as remote capture is switched on, while the client list may be left
// out or empty.
void checkRemote(Check& c, const json& document)
{
    const json* remote = c.test(document, "remote", isObject, "Remote part of the configuration must be an object.");
    if (!remote || !c.enabled(*remote, "Enabled property of remote capture configuration must be boolean (true/false)."))
        return;
    c.required(*remote, "port", "Remote capture port must be specified.");
    c.test(*remote, "port", whole(1, 65535), "Remote capture port must be an integer between 1 and 65535.");
    const json* clients = c.test(*remote, "clients", isArray, "Clients property of remote capture configuration must be an array.");
    if (!clients)
        return;
    for (const json& client : *clients) {
        // An entry that is no object must be skipped here. The rows below would find no members in
        // it and add a message about a missing address to the one already given.
        if (!c.element(client, isObject, "Items within the remote capture allowed clients array must be objects."))
            continue;
        c.required(client, "address", "Address of clients within allowed clients list must be specified.");
        c.test(client, "address", isIpAddress, "Address of clients within allowed clients list must be a valid IPv4/IPv6 address.");
        // The last argument makes the encryption type optional for a client. The two subjects
        // become the beginnings of the messages, which lets the same helper serve other sections
        // with their own wording.
        c.encryption(client, "Encryption type of clients within allowed clients list",
                     "Encryption key of clients within allowed clients list", false);
    }
}

void checkTerminology(Check& c, const json& document)
{
    const json* terminology = c.test(document, "terminology", isObject, "Terminology part of the configuration must be an object.");
    // A null terminology is passed on as a null states, so one test below covers both an absent or
    // wrong section and an absent or wrong array.
    const json* states = terminology ? c.test(*terminology, "states", isArray, "States property of terminology configuration must be an array.") : nullptr;
    if (!states)
        return;
    for (const json& state : *states) {
        if (!c.element(state, isObject, "Items within the PTP state mappings array must be objects."))
            continue;
        // The three rows for "value" give at most one message between them: missing, no string, or
        // a string that is no port state name.
        c.required(state, "value", "Value property of PTP state mapping objects must be specified.");
        c.test(state, "value", isString, "Value property of PTP state mapping objects must be a string.");
        c.name(state, "value", portStateNames(), "Value property of PTP state mapping objects must be one of: ");
        c.required(state, "display", "Display property of PTP state mapping objects must be specified.");
        // Any string will do as display text, the empty one included; it is not compared with a
        // list.
        c.test(state, "display", isString, "Display property of PTP state mapping objects must be a string.");
    }
}

// Unlike the other sections, this one is an array directly under its top-level key. Each entry is
// judged by itself, and a faulty one does not keep the following ones from being checked.
void checkUsers(Check& c, const json& document)
{
    const json* users = c.test(document, "users", isArray, "Users part of the configuration must be an array.");
    if (!users)
        return;
    for (const json& user : *users) {
        if (!c.element(user, isObject, "Items within the users array must be objects."))
            continue;
        c.required(user, "username", "Username property of user object must be specified.");
        c.test(user, "username", isString, "Username property of user object must be a string.");
        c.required(user, "password", "Password property of user object must be specified.");
        c.test(user, "password", isString, "Password property of user object must be a string.");
        // Salt and write access have no required row: a user without them is accepted, and only a
        // value of the wrong kind is reported.
        c.test(user, "salt", isString, "Salt property of user object must be a string.");
        c.test(user, "writeAccess", isBoolean, "Write access property of user object must be boolean (true/false).");
    }
}

} // namespace qv2::configcheck
