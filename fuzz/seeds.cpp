// Writes seed inputs for the fuzzers: every frame of the given pcap files, one file each,
// Writes seed inputs for the fuzzers: every frame of the given pcap files, one file each,
// a few well-formed remote-capture messages, hostile JSON as clients send it, and the
// documents of the validator's cases (each behind the one byte the configuration fuzzer
// reads first).
//   seeds frames OUTDIR FILE.pcap...
//   seeds remote OUTDIR
//   seeds json OUTDIR
//   seeds config OUTDIR CASES.json
//   seeds supervision OUTDIR FIXTUREDIR
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/RemoteProtocol.h"
#include "supervision/JSONRPC.h"

namespace {

bool writeSeed(const std::string& dir, int n, const std::uint8_t* bytes, std::size_t length)
{
    const std::string path = dir + "/seed-" + std::to_string(n);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes, 1, length, f) == length;
    return std::fclose(f) == 0 && ok;
}

int frames(const std::string& dir, int argc, char** argv)
{
    int n = 0;
    for (int i = 0; i < argc; ++i) {
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* in = pcap_open_offline(argv[i], error);
        if (!in) {
            std::fprintf(stderr, "%s\n", error);
            return 1;
        }
        pcap_pkthdr* header;
        const u_char* bytes;
        while (pcap_next_ex(in, &header, &bytes) == 1)
            if (!writeSeed(dir, n++, bytes, header->caplen))
                return 1;
        pcap_close(in);
    }
    return 0;
}

int remote(const std::string& dir)
{
    using namespace qv2::remote;
    std::uint8_t out[remoteBufferSize];
    int n = 0;
    const std::string key(32, 'k');
    for (std::int32_t enc : {encryptionNone, encryptionAes256}) {
        writeSeed(dir, n++, out, buildKeepAlive(out, enc));
        RemoteMessageHeader init{};
        init.init(RemoteMessageType::init, static_cast<std::uint8_t>(enc), 0);
        init.toNetworkOrder();
        writeSeed(dir, n++, out, buildInitResponse(out, init, enc, key));
        std::uint8_t frame[90] = {};
        PacketRecord record{};
        record.caplen = record.len = sizeof frame;
        record.source = "eth0";
        record.frame = frame;
        std::uint8_t payload[remoteBufferSize];
        const std::size_t length = encodePacketRecord(record, payload, sizeof payload);
        RemoteMessageHeader header{};
        header.init(RemoteMessageType::packet, static_cast<std::uint8_t>(enc), static_cast<std::uint16_t>(length));
        header.toNetworkOrder();
        writeSeed(dir, n++, out, buildMessage(out, header, payload, enc, key));
    }
    return 0;
}

std::string repeated(const std::string& text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Bodies and files a hostile client sends: nesting far past the bound, just at it, inside
// a log-in, and a log-in with a huge user name.
int json(const std::string& dir)
{
    const std::size_t deep = 10000;  // far past the bound, small enough to mutate quickly
    const std::string seeds[] = {
        repeated("[", deep) + repeated("]", deep),
        repeated("{\"\":", deep) + "1" + repeated("}", deep),
        repeated("[", deep),
        repeated("[", 64) + repeated("]", 64),
        repeated("[", 65) + repeated("]", 65),
        "{\"username\":\"admin\",\"password\":" + repeated("[", deep) + "}",
        "{\"username\":\"" + std::string(20000, 'u') + "\",\"password\":\"x\",\"timestamp\":1,\"identifier\":\"x\"}",
        "{\"username\":\"admin\",\"password\":\"x\",\"timestamp\":1e999,\"identifier\":\"x\"}",
        "{\"users\":[{\"username\":\"a\",\"password\":\"\\ud800\",\"writeAccess\":true}]}",
    };
    int n = 0;
    for (const std::string& seed : seeds)
        if (!writeSeed(dir, n++, reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()))
            return 1;
    return 0;
}

} // namespace

static int config(const std::string& dir, const char* casesFile)
{
    std::ifstream in(casesFile);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json cases = nlohmann::json::parse(text.str(), nullptr, false);
    if (!cases.is_array())
        return 1;
    int n = 0;
    for (const auto& c : cases) {
        const std::string seed = std::string(1, static_cast<char>(n & 1)) + c.value("document", nlohmann::json()).dump();
        if (!writeSeed(dir, n++, reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()))
            return 1;
    }
    return 0;
}

// The appliance fixtures as the supervision fuzzer reads them: a byte with the appliance
// type and the interface bit, a byte with the number of stored interfaces, then the one
// answer every request of the query gets. REST answers of several requests are merged into
// one object; JSON-RPC answers are wrapped in the envelopes of the query's commands.
static int supervision(const std::string& dir, const std::string& fixtures)
{
    using nlohmann::json;
    namespace rpc = qv2::supervision::interface;
    const auto load = [&](const char* name) {
        std::ifstream in(fixtures + "/" + name + ".json");
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str(), nullptr, false);
    };
    const auto envelope = [](std::uint64_t id, json result) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    };
    int n = 0;
    const auto write = [&](int type, bool jsonRpc, unsigned stored, const json& answer) {
        const std::string seed = std::string(1, static_cast<char>(type | (jsonRpc ? 8 : 0))) +
                                 std::string(1, static_cast<char>(stored)) + answer.dump();
        return writeSeed(dir, n++, reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    };
    const struct {
        const char* name;
        int type;
    } rest[] = {{"luminex-gigacore-gen2", 4}, {"zelmar-korvex", 5}, {"zelmar-velobrix", 6}, {"cisco-catalyst", 7}};
    for (const auto& fixture : rest) {
        const json answers = load(fixture.name);
        if (!answers.is_object())
            return 1;
        json merged = json::object();
        for (const auto& [request, body] : answers.items())
            if (body.is_object())
                merged.update(body);
        if (!write(fixture.type, false, 0, merged))
            return 1;
    }
    const json arista = load("arista-eos");
    for (int type : {0, 1}) {
        json outputs = json::array();
        for (const json& command : type == 0 ? rpc::aristaEosLegacyCommands : rpc::aristaEosCommands)
            outputs.push_back(arista.value(command.get<std::string>(), json::object()));
        if (!write(type, true, 0, envelope(1, outputs)))
            return 1;
    }
    const json nexus = load("cisco-nexus");
    for (int type : {2, 3})
        for (unsigned stored : {0u, 2u}) {
            json commands = type == 2 ? rpc::ciscoNexusLegacyCommands : rpc::ciscoNexusCommands;
            for (unsigned i = 1; i <= stored; ++i)
                commands.push_back("show ptp port interface ethernet 1/" + std::to_string(i));
            json calls = json::array();
            std::uint64_t id = 1;
            for (const json& command : commands)
                calls.push_back(envelope(id++, json{{"body", nexus.value(command.get<std::string>(), json::object())}}));
            if (!write(type, true, stored, calls))
                return 1;
        }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "supervision") == 0)
        return supervision(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "frames") == 0)
        return frames(argv[2], argc - 3, argv + 3);
    if (argc == 3 && std::strcmp(argv[1], "remote") == 0)
        return remote(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "json") == 0)
        return json(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "config") == 0)
        return config(argv[2], argv[3]);
    std::fprintf(stderr, "usage: seeds frames OUTDIR FILE.pcap... | seeds remote OUTDIR | seeds json OUTDIR"
                         " | seeds config OUTDIR CASES.json | seeds supervision OUTDIR FIXTUREDIR\n");
    return 1;
}
