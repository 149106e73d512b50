/* bench/ptp-clocks.py in C, for more clocks than Python can play: the same frames (each
 * clock one Announce and one two-step Sync with its Follow_Up a second, spread over 50
 * slots of the second), sent in batches with sendmmsg.
 *
 *     ptp-clocks-send INTERFACE CLOCKS SECONDS [COUNTER [FIRST]]
 *     ptp-clocks-send --pcap FILE CLOCKS SECONDS
 *
 * The second form writes the frames SECONDS of play would send to a capture file
 * (nanosecond time stamps, from 2023-11-14 22:13:20 UTC) instead, for imports.
 * COUNTER receives the number of frames sent, every tenth of a second and at the end. The
 * sequence ids start at FIRST (default 0): a run that goes on from an earlier one of S
 * seconds gives S.
 * Needs root (a packet socket). Built by bench/capture-loss.sh: cc -O2 -o ... this file.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { frameSize = 78, batch = 256, slots = 50 };

static double monotonic(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void put16(uint8_t* p, unsigned v) { p[0] = v >> 8; p[1] = v; }
static void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16); put16(p + 2, v & 0xFFFF); }

static void timestamp(uint8_t* p, int64_t ns)
{
    const int64_t seconds = ns / 1000000000;
    put16(p, (unsigned)(seconds >> 32));
    put32(p + 2, (uint32_t)seconds);
    put32(p + 6, (uint32_t)(ns % 1000000000));
}

/* One PTPv2 frame over Ethernet; returns its length. */
static int frame(uint8_t* f, int type, unsigned n, unsigned sequence, int64_t now)
{
    static const uint8_t ptpMac[6] = {0x01, 0x1b, 0x19, 0, 0, 0};
    const uint8_t mac[6] = {0x02, 0x71, 0x00, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
    const int body = type == 11 ? 30 : 10;
    memset(f, 0, frameSize);
    memcpy(f, ptpMac, 6);
    memcpy(f + 6, mac, 6);
    put16(f + 12, 0x88F7);
    uint8_t* h = f + 14;
    h[0] = (uint8_t)type;
    h[1] = 0x02;
    put16(h + 2, 34 + body);
    put16(h + 6, type == 11 ? 0x0008 : type == 0 ? 0x0200 : 0);
    memcpy(h + 20, mac, 3);
    h[23] = 0xff;
    h[24] = 0xfe;
    memcpy(h + 25, mac + 3, 3);
    put16(h + 28, 1);
    put16(h + 30, sequence & 0xFFFF);
    h[32] = type == 0 ? 0 : type == 8 ? 2 : 5;
    h[33] = 0;
    uint8_t* b = h + 34;
    if (type == 8 || type == 11)
        timestamp(b, now);
    if (type == 11) {
        put16(b + 10, 37);
        b[13] = 128;
        b[14] = 248;
        b[15] = 0xFE;
        put16(b + 16, 0xFFFF);
        b[18] = 128;
        memcpy(b + 19, h + 20, 8);
        b[29] = 0xA0;
    }
    return 14 + 34 + body;
}

/* The frames of seconds of play as a nanosecond pcap file. */
static int writePcap(const char* path, unsigned clocks, double seconds)
{
    FILE* out = fopen(path, "wb");
    if (!out) {
        perror(path);
        return 1;
    }
    const uint32_t header[6] = {0xa1b23c4d, 0x00040002, 0, 0, 65535, 1};
    fwrite(header, sizeof header, 1, out);
    const int64_t start = 1700000000LL * 1000000000;
    unsigned long long written = 0;
    const unsigned long long total = (unsigned long long)(seconds * slots);
    for (unsigned long long step = 0; step < total; ++step) {
        const unsigned slot = (unsigned)(step % slots), sequence = (unsigned)(step / slots);
        const int64_t now = start + (int64_t)(step * 1000000000ULL / slots);
        const unsigned first = (unsigned)((unsigned long long)slot * clocks / slots);
        const unsigned last = (unsigned)((unsigned long long)(slot + 1) * clocks / slots);
        for (unsigned n = first; n < last; ++n) {
            static const int types[3] = {11, 0, 8};
            for (int k = 0; k < 3; ++k) {
                uint8_t f[frameSize];
                const uint32_t length = (uint32_t)frame(f, types[k], n, sequence, now);
                const uint32_t record[4] = {(uint32_t)(now / 1000000000), (uint32_t)(now % 1000000000), length, length};
                fwrite(record, sizeof record, 1, out);
                fwrite(f, length, 1, out);
                ++written;
            }
        }
    }
    if (fclose(out) != 0) {
        perror(path);
        return 1;
    }
    printf("%llu\n", written);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "--pcap") == 0)
        return writePcap(argv[2], (unsigned)atoi(argv[3]), atof(argv[4]));
    if (argc < 4) {
        fprintf(stderr, "usage: %s INTERFACE CLOCKS SECONDS [COUNTER [FIRST]]\n", argv[0]);
        return 2;
    }
    const unsigned clocks = (unsigned)atoi(argv[2]);
    const double seconds = atof(argv[3]);
    const char* counter = argc > 4 ? argv[4] : NULL;
    const unsigned firstSequence = argc > 5 ? (unsigned)atoi(argv[5]) : 0;
    const int s = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = (int)if_nametoindex(argv[1]), .sll_halen = 6};
    if (s < 0 || to.sll_ifindex == 0 || bind(s, (struct sockaddr*)&to, sizeof to) != 0) {
        perror("packet socket");
        return 1;
    }
    static uint8_t frames[batch][frameSize];
    struct iovec iov[batch];
    struct mmsghdr messages[batch];
    unsigned long long sent = 0;
    unsigned sequence = 0, slot = 0;
    const double start = monotonic();
    double lastReport = 0;
    for (;;) {
        /* Every slot of the seconds is played: one that comes late goes at once, so that a
         * busy machine sends late rather than fewer frames. */
        const double elapsed = monotonic() - start;
        if (sequence * slots + slot >= (unsigned long long)(seconds * slots + 0.5))
            break;
        struct timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t now = wall.tv_sec * 1000000000LL + wall.tv_nsec;
        const unsigned first = (unsigned)((unsigned long long)slot * clocks / slots);
        const unsigned last = (unsigned)((unsigned long long)(slot + 1) * clocks / slots);
        int queued = 0;
        for (unsigned n = first; n < last; ++n) {
            static const int types[3] = {11, 0, 8};
            for (int k = 0; k < 3; ++k) {
                const int length = frame(frames[queued], types[k], n, firstSequence + sequence, now);
                iov[queued] = (struct iovec){frames[queued], (size_t)length};
                messages[queued] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iov[queued], .msg_iovlen = 1}};
                if (++queued == batch || (n + 1 == last && k == 2)) {
                    for (int done = 0; done < queued;) {
                        const int r = sendmmsg(s, messages + done, (unsigned)(queued - done), 0);
                        if (r <= 0)
                            break;
                        done += r;
                        sent += (unsigned long long)r;
                    }
                    queued = 0;
                }
            }
        }
        if (++slot == slots) {
            slot = 0;
            ++sequence;
        }
        if (counter && elapsed - lastReport >= 0.1) {
            lastReport = elapsed;
            FILE* f = fopen(counter, "w");
            if (f) {
                fprintf(f, "%llu\n", sent);
                fclose(f);
            }
        }
        const double pause = start + (sequence * slots + slot) / (double)slots - monotonic();
        if (pause > 0)
            usleep((useconds_t)(pause * 1e6));
    }
    if (counter) {
        FILE* f = fopen(counter, "w");
        if (f) {
            fprintf(f, "%llu\n", sent);
            fclose(f);
        }
    }
    printf("%llu\n", sent);
    return 0;
}
