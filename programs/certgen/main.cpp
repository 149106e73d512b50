// quorvane-certgen: creates an RSA key with a self-signed certificate or a request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/Inventory.h"
#include "core/ConfigVocabulary.h"
#include "core/Quorvane.h"
#include "foundation/Certificate.h"

namespace {

// Turns the command line into an Options record and has createCertificate write a key file plus
// either a self-signed certificate or a signing request. parseArguments looks up each argument in
// a table of option rows, lets acceptValue check the value and stores it through the member
// pointer in the row. main then asks missingOption whether the record is complete, reads the
// host's addresses if they were asked for, and makes the one call that writes files. A refused
// argument or an incomplete record ends with the usage text and exit code 1 before that call.
struct Options {
    std::string commonName;
    std::string organization;
    std::string organizationalUnit;
    std::string emailAddress;
    std::string country;
    std::string state;
    std::string locality;
    // Grows by one entry per -d, while a repeated single-text option such as -o keeps the last
    // value only.
    std::vector<std::string> domains;
    bool allAddresses = false;
    std::vector<std::string> addresses;
    // Zero stands for "not given": acceptValue refuses values of zero or less, so missingOption
    // can tell an absent -v by it.
    std::int64_t validityDays = 0;
    bool request = false;
    std::string certificateFile;
    std::string keyFile;
};

// One row per option: where its value goes and what is said when the value is missing.
struct OptionRow {
    // Also the key that acceptValue switches on and that parseArguments tests for help, so a
    // changed letter has to be changed there too.
    char letter;
    const char* longName;
    // At most one of the three member pointers is set, and it says both where the value goes and
    // how: assigned, appended or set to true. The rows for 'v' and 'h' have none, as acceptValue
    // stores the validity itself and help stores nothing.
    std::string Options::*text;
    std::vector<std::string> Options::*list;
    bool Options::*flag;
    // A printf format with one %s for the argument as typed. Null is allowed only in rows that
    // never ask for a value, the two flags and help, because parseArguments leaves those before it
    // would print this.
    const char* missing;
};

// Letters and long names are unique, so the order of the rows does not affect the lookup. A new
// row that takes a value needs its last column filled, and a case in acceptValue if not every text
// will do.
const OptionRow optionRows[] = {
    {'n', "name", &Options::commonName, nullptr, nullptr, "No common name specified for argument '%s'!\n"},
    {'o', "organization", &Options::organization, nullptr, nullptr,
     "No organization name specified for argument '%s'!\n"},
    {'u', "unit", &Options::organizationalUnit, nullptr, nullptr,
     "No organizational unit specified for argument '%s'!\n"},
    {'e', "email", &Options::emailAddress, nullptr, nullptr, "No mail address specified for argument '%s'!\n"},
    {'c', "country", &Options::country, nullptr, nullptr, "No country specified for argument '%s'!\n"},
    {'s', "state", &Options::state, nullptr, nullptr, "No state or province specified for argument '%s'!\n"},
    {'l', "locality", &Options::locality, nullptr, nullptr, "No locality specified for argument '%s'!\n"},
    {'d', "domain", nullptr, &Options::domains, nullptr, "No domain name specified for argument '%s'!\n"},
    {'a', "all", nullptr, nullptr, &Options::allAddresses, nullptr},
    {'i', "ip", nullptr, &Options::addresses, nullptr, "No IP address specified for argument '%s'!\n"},
    {'v', "validity", nullptr, nullptr, nullptr, "No validity specified for argument '%s'!\n"},
    {'r', "request", nullptr, nullptr, &Options::request, nullptr},
    {'f', "filename", &Options::certificateFile, nullptr, nullptr,
     "No output file name specified for argument '%s'!\n"},
    {'k', "key", &Options::keyFile, nullptr, nullptr, "No output file name specified for argument '%s'!\n"},
    {'h', "help", nullptr, nullptr, nullptr, nullptr},
};

// Gives the row for "-k" or "--key", or null for anything else; the long form has to match in
// full.
const OptionRow* findOption(const char* argument)
{
    // Two characters are needed before argument[1] and argument + 2 are used below; a lone "-" is
    // refused here.
    if (std::strlen(argument) < 2 || argument[0] != '-')
        return nullptr;
    for (const OptionRow& row : optionRows) {
        // For "--key" the text after both dashes, "key", is compared. A bare "--" compares as an
        // empty text, which equals no long name.
        const bool matches = argument[1] == '-' ? std::strcmp(argument + 2, row.longName) == 0 : argument[1] == row.letter;
        if (matches)
            return &row;
    }
    return nullptr;
}

// IPv4 or IPv6, never a MAC address; each parser reads the whole text, so
// "1:2:3:4:5:6:7:8" is IPv6 and no MAC address.
bool isIpAddress(const std::string& text)
{
    // Scratch space for the parsers; only whether they succeed matters here.
    qv2::AddressRecord record;
    return !qv2::parseMacAddress(text, record)
           && (qv2::parseIPv4Address(text, record) || qv2::parseIPv6Address(text, record));
}

// Checks a value the parser takes; false after printing why.
bool acceptValue(const OptionRow& row, const char* argument, const std::string& value, Options& options)
{
    // Stays null while the value is acceptable; otherwise it becomes the format of the one message
    // printed at the end.
    const char* invalid = nullptr;
    switch (row.letter) {
    case 'n':
        // An empty name is reported as missing once all arguments are read.
        if (!value.empty() && !qv2::isAcceptableDnsName(value))
            invalid = "Invalid common name specified for argument '%s'!\n";
        break;
    // Unlike the common name, an empty domain gets no exemption and goes through the name check as
    // well.
    case 'd':
        if (!qv2::isAcceptableDnsName(value))
            invalid = "Invalid domain name specified for argument '%s'!\n";
        break;
    case 'i':
        if (!isIpAddress(value))
            invalid = "Invalid IP address specified for argument '%s'!\n";
        break;
    case 'v': {
        // A certificate ends within the year 9999; 0, text and negative values are refused.
        const long long days = std::strtoll(value.c_str(), nullptr, 10);
        // The sign is tested first, so the cast sees positive numbers only. A number too large for
        // strtoll comes back as the largest long long and is measured against the limit like any
        // other.
        if (days <= 0 || static_cast<std::uint64_t>(days) > qv2::maxValidityDays(std::time(nullptr)))
            invalid = "Invalid validity specified for argument '%s'!\n";
        else
            options.validityDays = days;
        break;
    }
    // The remaining text options are taken as they are, without a check here.
    default:
        break;
    }
    if (invalid) {
        // Names the option as typed, not the rejected value.
        std::printf(invalid, argument);
        return false;
    }
    return true;
}

// False means that main should print the usage and stop, which covers -h as well as errors;
// options may then be partly filled.
bool parseArguments(Options& options, int argc, char** argv)
{
    // Moves on by one for a flag and by two for an option with a value. With "-r -k out", i is 1
    // for the flag and 2 for -k, whose value moves it to 3.
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const OptionRow* row = findOption(argument);
        if (!row) {
            std::printf("Argument '%s' is invalid!\n", argument);
            return false;
        }
        if (row->letter == 'h')
            return false;
        // Flags have to leave the loop body here: their row has no message for a missing value,
        // and the next argument is an option of its own.
        if (row->flag) {
            options.*(row->flag) = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::printf(row->missing, argument);
            return false;
        }
        // Whatever follows is the value, even with a leading dash: "-o -r" sets the organization
        // to "-r" and does not ask for a request.
        const std::string value = argv[++i];
        if (!acceptValue(*row, argument, value, options))
            return false;
        // The validity row has neither pointer and falls through, its number being stored already.
        if (row->text)
            options.*(row->text) = value;
        else if (row->list)
            (options.*(row->list)).push_back(value);
    }
    return true;
}

void printUsage()
{
    std::printf("Usage: quorvane-certgen -n <str> [-o <str>] [-u <str>] [-e <str>] [-c <str>] [-s <str>] "
                "[-l <str>] [-d <str>] [-a] [-i <str>] (-v <num> | -r) -f <str> -k <str> [-h]\n");
    // Short form, long form and description; a row with two empty columns continues the
    // description above it.
    static const char* const rows[][3] = {
        {"-n", "--name", "common name (hostname) to be protected by the certificate"},
        {"", "", "this will also be added as first entry of the SAN list"},
        {"-o", "--organization", "organization name"},
        {"-u", "--unit", "organizational unit (i.e. \"Software Development\")"},
        {"-e", "--email", "mail address of the responsible person"},
        {"-c", "--country", "country name (two letter code, i.e. \"DE\")"},
        {"-s", "--state", "state or province name"},
        {"-l", "--locality", "locality (i.e. where your organization is based)"},
        {"-d", "--domain", "additional domain name to be added to the SAN list"},
        {"", "", "multiple domains can be specified via multiple \"-d\" arguments"},
        {"-a", "--all", "add all currently assigned IP addresses to the SAN list"},
        {"-i", "--ip", "additional IP address to be added to the SAN list"},
        {"", "", "multiple IP addresses can be specified via multiple \"-i\" arguments"},
        {"-v", "--validity", "validity of the certificate in number of days"},
        {"", "", "required for a certificate, not for a request (-r)"},
        {"-r", "--request", "create certificate signing request (CSR) for your CA"},
        {"", "", "otherwise, a self-signed certificate will be created"},
        {"-f", "--filename", "name of the output certificate file"},
        {"-k", "--key", "name of the output key file"},
        {"-h", "--help", "print this usage information"},
    };
    // Two spaces and columns of 6 and 16 make each description start after 24 characters,
    // continuation rows included.
    for (const auto& row : rows)
        std::printf("  %-6s%-16s%s\n", row[0], row[1], row[2]);
    std::printf("\n");
}

// The first failing check of the required options, or null.
const char* missingOption(const Options& options)
{
    // The order of the checks decides which single message is shown when several options are
    // missing.
    if (options.commonName.empty())
        return "Common name (hostname) must be specified!";
    // A request carries no validity, so -r without -v passes with the value still 0.
    if (options.validityDays == 0 && !options.request)
        return "Validity (number of days) must be specified!";
    if (options.certificateFile.empty())
        return "Certificate output file name must be specified!";
    if (options.keyFile.empty())
        return "Key output file name must be specified!";
    // Writing both to one file would lose the key.
    if (qv2::isSameOutputFile(options.certificateFile, options.keyFile))
        return "Certificate and key output file names must differ!";
    return nullptr;
}

// Every IP address of the host's interfaces, in inventory order, read through a service
// object of its own that listens nowhere and logs nothing.
std::vector<std::string> hostAddresses()
{
    const nlohmann::json off = {{"enabled", false}};
    // Each of these nested brace lists becomes a JSON object, because its elements are pairs that
    // start with a string.
    nlohmann::json document = {{"api", {{"http", off}, {"https", off}, {"fileServer", off}}},
                               {"logging", {{"standardStreams", off}, {"file", off}, {"syslog", off}}}};
    auto* service = new qv2::Quorvane(0, 0);
    service->setConfig(std::move(document), "");
    service->applyConfigAsync(0);
    // Holds copies of the texts, so the result stays valid after the service object is deleted.
    std::vector<std::string> addresses;
    // Held for the whole walk, as the loop follows pointers into the service's own records.
    service->lockBoth();
    // Without an inventory the list stays empty. A null record marks the end of the interfaces.
    if (qv2::net::Inventory* inventory = service->inventory)
        for (int i = 0; const qv2::net::NetworkInterface* record = inventory->at(i); ++i)
            for (const qv2::net::InterfaceAddress& address : record->ipAddresses)
                addresses.push_back(address.text);
    // Released before the delete, so that the object is not destroyed with its locks held.
    service->unlockStateAndData();
    delete service;
    return addresses;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseArguments(options, argc, argv)) {
        printUsage();
        return 1;
    }
    if (const char* missing = missingOption(options)) {
        std::printf("%s\n", missing);
        printUsage();
        return 1;
    }
    // The service object is needed for the host's addresses only.
    if (options.allAddresses)
        options.addresses = hostAddresses();

    // May still be empty after a failure, so it is tested before it is printed; the general error
    // line follows either way.
    std::string reason;
    const bool created = qv2::createCertificate(
        options.commonName, options.organization, options.organizationalUnit, options.emailAddress, options.country,
        options.state, options.locality, options.domains, options.addresses,
        static_cast<std::uint64_t>(options.validityDays), options.request, options.certificateFile, options.keyFile,
        &reason);
    if (!created) {
        if (!reason.empty())
            std::printf("%s.\n", reason.c_str());
        std::printf("Error: Certificate and key files could not be created!\n");
        return 1;
    }
    // The same flag was passed to createCertificate, so the wording matches the kind of file that
    // certificateFile now names.
    if (options.request) {
        std::printf("Certificate signing request (CSR) file \"%s\" created, successfully.\n",
                    options.certificateFile.c_str());
        std::printf("You can now forward this file to the certification authority (CA) of your trust.\n");
    } else {
        std::printf("Self-signed certificate file \"%s\" created, successfully.\n", options.certificateFile.c_str());
    }
    std::printf("Key file \"%s\" created, successfully.\n", options.keyFile.c_str());
    return 0;
}
