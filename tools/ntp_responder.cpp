// ntp_responder: a small NTP server for the tests. It answers client
// requests on one address with a reply that can be shaped (offset, leap
// indicator, stratum, length, faults), never touches any clock and ends by
// itself after its lifetime. Its time is the host's real time, or with
// --monotonic-raw a reference that no change of the real-time clock moves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Seconds between the start of NTP time in 1900 and the Unix epoch in 1970. It is added to Unix
// seconds before they go on the wire or into the transmit log.
constexpr uint32_t NTP_UNIX_OFFSET = 2208988800u;
// Sizes every datagram buffer in main and is also the upper limit parse sets for --length and
// --junk-first, so a send of that many bytes stays inside its buffer. Raise it here and the limits
// follow, but the usage text names 1024 by hand.
constexpr int MAX_LENGTH = 1024;

// The defaults quoted here are a second copy of the initial values in options; change both
// together.
const char usage_text[] =
    "usage: ntp_responder --address A [options]   (A: IPv4 or IPv6, e.g. ::1)\n"
    "  --port N              UDP port (default 123)\n"
    "  --offset S            server time = host real time + S seconds\n"
    "  --alternate           the offset's sign flips from one request to the next:\n"
    "                        +S, -S, +S, ... (a server no loop can settle on)\n"
    "  --monotonic-raw       server time = CLOCK_MONOTONIC_RAW + the real time at start\n"
    "                        (+ --offset): setting or slewing the real-time clock\n"
    "                        while it runs does not move it\n"
    "  --li N                leap indicator 0..3 (default 0)\n"
    "  --stratum N           stratum 0..255 (default 2)\n"
    "  --length N            reply length in bytes 0..1024 (default 48; bytes past 48 are zero)\n"
    "  --delay S             wait S seconds before answering\n"
    "  --jitter S            add a uniform random +-S seconds to each reply's time\n"
    "  --drift-ppm P         server time runs fast by P ppm from the start (slow if negative)\n"
    "  --follow-client S     receive and transmit time stamps = the request's transmit time\n"
    "                        stamp + S seconds (a server that reads the client's clock from\n"
    "                        the request and answers relative to it); --offset, --jitter,\n"
    "                        --drift-ppm and --lie-at do not apply\n"
    "  --seed N              seed of the jitter (default 1)\n"
    "  --silent              never answer\n"
    "  --wrong-origin        originate time stamp differs from the request's transmit\n"
    "  --zero-transmit       transmit time stamp zero\n"
    "  --receive-stamp S:F   receive time stamp fixed to these two words (e.g. 0:0, 0xFFFFFFFF:0xFFFFFFFF)\n"
    "  --transmit-stamp S:F  transmit time stamp fixed to these two words\n"
    "  --turnaround S        transmit time stamp = receive time stamp + S seconds (may be negative)\n"
    "  --impossible-first    before each reply send a copy of it whose receive time stamp is zero\n"
    "  --lie-at N S          the reply to the Nth request answered (from 1) says S seconds more\n"
    "  --step-at N S         from the Nth request answered (from 1) on, every reply says S seconds more\n"
    "  --drop-every N        leave every Nth request (N, 2N, ...) unanswered\n"
    "  --stale N             before each reply send N replies to an older request\n"
    "  --twice               send each reply twice\n"
    "  --junk-first N        before each reply send one datagram of N junk bytes 0..1024\n"
    "  --mode N              mode bits of the reply 0..7 (default 4, server)\n"
    "  --version N           version bits of the reply 0..7 (default 3)\n"
    "  --refid X             reference identifier: a.b.c.d or up to 4 characters\n"
    "  --poll N              poll byte, signed (default 6)\n"
    "  --precision N         precision byte, signed (default -20)\n"
    "  --root-delay W        root delay word, e.g. 0xFFFF0000 (default 0)\n"
    "  --root-dispersion W   root dispersion word (default 0)\n"
    "  --reference-zero      reference time stamp zero\n"
    "  --lifetime S          end after S seconds (default 60)\n"
    "  --ready-file PATH     written once the socket is bound\n"
    "  --request-log PATH    append one line per client request: the host's real time in seconds\n"
    "  --transmit-log PATH   append one line per client request: its transmit time stamp as two\n"
    "                        words in hex, S:F, and the host's real time in NTP seconds\n"
    "  --answer-log PATH     one line per request answered: its arrival on\n"
    "                        CLOCK_MONOTONIC_RAW (s), the client's address:port\n";

// The initial values are what holds when an option is absent. Where zero is a value a test may ask
// for, a separate flag (follow_client, has_turnaround, fixed_receive, fixed_transmit) tells "not
// given" from "given as 0".
struct options {
    std::string address;
    int port = 123;
    double offset = 0.0;
    bool alternate = false;
    bool monotonic_raw = false;
    int li = 0;
    int stratum = 2;
    int length = 48;
    double delay = 0.0;
    double drift_ppm = 0.0;
    double jitter = 0.0;
    bool follow_client = false;
    double follow = 0.0;
    unsigned seed = 1;
    bool silent = false;
    bool wrong_origin = false;
    bool zero_transmit = false;
    bool fixed_receive = false, fixed_transmit = false;
    // Seconds word, then fraction word, in host byte order; put32 swaps them when they go into the
    // reply.
    uint32_t receive_words[2] = {0, 0}, transmit_words[2] = {0, 0};
    bool has_turnaround = false;
    double turnaround = 0.0;
    bool impossible_first = false;
    // 0 means off: parse accepts 1 and up, and main compares with a count that is already 1 at the
    // first answered request.
    long lie_at = 0;
    double lie = 0.0;
    long step_at = 0;
    double step = 0.0;
    // 0 means off, and main tests for it before it takes the remainder, which would otherwise
    // divide by zero.
    long drop_every = 0;
    int stale = 0;
    bool twice = false;
    // Off is -1 rather than 0, because --junk-first 0 is a real request for an empty datagram.
    int junk_first = -1;
    int mode = 4;
    int version = 3;
    uint8_t refid[4] = {127, 0, 0, 1};
    int poll = 6;
    int precision = -20;
    uint32_t root_delay = 0;
    uint32_t root_dispersion = 0;
    bool reference_zero = false;
    double lifetime = 60.0;
    std::string ready_file;
    std::string request_log;
    std::string transmit_log;
    std::string answer_log;
};

// Ends the process with status 1, for --help as well. The parse functions rely on it not
// returning: after a bad value they have nothing to hand back. Pass null when the message has
// already been printed or there is none.
[[noreturn]] void usage(const char* problem) {
    if (problem) std::fprintf(stderr, "ntp_responder: %s\n", problem);
    std::fputs(usage_text, stderr);
    std::exit(1);
}

// The whole text must be one finite number. "1.5s" fails because end stops at the s, an empty text
// because end never moves, "1e999" through errno, and "inf" or "nan" through isfinite.
double parse_double(const char* text, const char* name) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) {
        std::fprintf(stderr, "ntp_responder: %s needs a number, not \"%s\"\n", name, text);
        usage(nullptr);
    }
    return v;
}

// Both limits are inclusive. Base 0 lets the prefix choose the base, so "0x10" is 16 and "010" is
// 8, not 10.
long parse_long(const char* text, const char* name, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) {
        std::fprintf(stderr, "ntp_responder: %s needs an integer %ld..%ld, not \"%s\"\n", name, low,
                     high, text);
        usage(nullptr);
    }
    return v;
}

// Takes decimal, octal or hex like parse_long. strtoull negates a number with a minus sign instead
// of failing, so a text that starts with one is refused separately.
uint32_t parse_word(const char* text, const char* name) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') {
        std::fprintf(stderr, "ntp_responder: %s needs a 32-bit word, not \"%s\"\n", name, text);
        usage(nullptr);
    }
    return static_cast<uint32_t>(v);
}

// "S:F": the seconds and fraction words of a time stamp.
void parse_stamp(const char* text, const char* name, uint32_t out[2]) {
    // Cuts at the first colon. In "1:2:3" the second part is "2:3", which parse_word refuses, so
    // extra colons need no test of their own.
    std::string t = text;
    std::size_t colon = t.find(':');
    if (colon == std::string::npos) usage("a time stamp is given as S:F, the two 32-bit words");
    out[0] = parse_word(t.substr(0, colon).c_str(), name);
    out[1] = parse_word(t.substr(colon + 1).c_str(), name);
}

void parse_refid(const char* text, uint8_t out[4]) {
    unsigned a, b, c, d;
    char extra;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a < 256 && b < 256 &&
        c < 256 && d < 256) {
        out[0] = static_cast<uint8_t>(a);
        out[1] = static_cast<uint8_t>(b);
        out[2] = static_cast<uint8_t>(c);
        out[3] = static_cast<uint8_t>(d);
        return;
    }
    std::size_t n = std::strlen(text);
    if (n > 4) usage("--refid takes a.b.c.d or at most 4 characters");
    // Shorter names are padded with zero bytes, so "GPS" becomes G, P, S, 0.
    std::memset(out, 0, 4);
    std::memcpy(out, text, n);
}

// Reads the arguments from left to right, so a scalar option given twice keeps its last value. Any
// error ends the process through usage, and a returned options has passed all range checks.
options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. Whatever follows is accepted as the value, even with a leading dash, which is
        // how "--offset -0.5" works.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ntp_responder: %s needs a value\n", a.c_str());
                usage(nullptr);
            }
            return argv[++i];
        };
        // Options with two values call value() twice, joined by the comma operator. That fixes the
        // order: for "--lie-at 3 0.5" the 3 is read first, then the 0.5.
        if (a == "--address") o.address = value();
        else if (a == "--port") o.port = static_cast<int>(parse_long(value(), "--port", 1, 65535));
        else if (a == "--offset") o.offset = parse_double(value(), "--offset");
        else if (a == "--alternate") o.alternate = true;
        else if (a == "--monotonic-raw") o.monotonic_raw = true;
        else if (a == "--li") o.li = static_cast<int>(parse_long(value(), "--li", 0, 3));
        else if (a == "--stratum") o.stratum = static_cast<int>(parse_long(value(), "--stratum", 0, 255));
        else if (a == "--length") o.length = static_cast<int>(parse_long(value(), "--length", 0, MAX_LENGTH));
        else if (a == "--delay") o.delay = parse_double(value(), "--delay");
        else if (a == "--jitter") o.jitter = parse_double(value(), "--jitter");
        else if (a == "--drift-ppm") o.drift_ppm = parse_double(value(), "--drift-ppm");
        else if (a == "--follow-client") o.follow_client = true, o.follow = parse_double(value(), "--follow-client");
        else if (a == "--seed") o.seed = static_cast<unsigned>(parse_long(value(), "--seed", 0, 0x7FFFFFFF));
        else if (a == "--silent") o.silent = true;
        else if (a == "--wrong-origin") o.wrong_origin = true;
        else if (a == "--zero-transmit") o.zero_transmit = true;
        else if (a == "--receive-stamp") o.fixed_receive = true, parse_stamp(value(), "--receive-stamp", o.receive_words);
        else if (a == "--transmit-stamp") o.fixed_transmit = true, parse_stamp(value(), "--transmit-stamp", o.transmit_words);
        else if (a == "--turnaround") o.has_turnaround = true, o.turnaround = parse_double(value(), "--turnaround");
        else if (a == "--impossible-first") o.impossible_first = true;
        else if (a == "--lie-at") o.lie_at = parse_long(value(), "--lie-at", 1, 1000000), o.lie = parse_double(value(), "--lie-at");
        else if (a == "--step-at") o.step_at = parse_long(value(), "--step-at", 1, 1000000), o.step = parse_double(value(), "--step-at");
        else if (a == "--drop-every") o.drop_every = parse_long(value(), "--drop-every", 1, 1000000);
        else if (a == "--stale") o.stale = static_cast<int>(parse_long(value(), "--stale", 0, 100));
        else if (a == "--twice") o.twice = true;
        else if (a == "--junk-first") o.junk_first = static_cast<int>(parse_long(value(), "--junk-first", 0, MAX_LENGTH));
        else if (a == "--mode") o.mode = static_cast<int>(parse_long(value(), "--mode", 0, 7));
        else if (a == "--version") o.version = static_cast<int>(parse_long(value(), "--version", 0, 7));
        else if (a == "--refid") parse_refid(value(), o.refid);
        else if (a == "--poll") o.poll = static_cast<int>(parse_long(value(), "--poll", -128, 127));
        else if (a == "--precision") o.precision = static_cast<int>(parse_long(value(), "--precision", -128, 127));
        else if (a == "--root-delay") o.root_delay = parse_word(value(), "--root-delay");
        else if (a == "--root-dispersion") o.root_dispersion = parse_word(value(), "--root-dispersion");
        else if (a == "--reference-zero") o.reference_zero = true;
        else if (a == "--lifetime") o.lifetime = parse_double(value(), "--lifetime");
        else if (a == "--ready-file") o.ready_file = value();
        else if (a == "--request-log") o.request_log = value();
        else if (a == "--transmit-log") o.transmit_log = value();
        else if (a == "--answer-log") o.answer_log = value();
        else if (a == "--help" || a == "-h") usage(nullptr);
        else {
            std::fprintf(stderr, "ntp_responder: unknown argument \"%s\"\n", a.c_str());
            usage(nullptr);
        }
    }
    // These checks wait until all arguments are read, since parse_double itself knows no range.
    if (o.address.empty()) usage("--address is required");
    if (o.delay < 0 || o.jitter < 0 || o.lifetime <= 0) usage("--delay and --jitter must not be negative, --lifetime must be positive");
    return o;
}

// Used for the lifetime and the drift, both of which need elapsed time that does not jump when the
// real-time clock is set.
double monotonic_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Whole nanoseconds in 64 bits. As a double, a present-day Unix time in nanoseconds would be exact
// to 256 ns at best.
int64_t read_ns(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// With --monotonic-raw: the real time minus CLOCK_MONOTONIC_RAW, fixed at
// start. CLOCK_MONOTONIC_RAW is neither stepped nor slewed nor frequency
// adjusted, so a program that disciplines this machine's clock cannot move
// the reference it is measured against. The real time is read on both sides
// of the raw reading so the base is not off by the cost of one call.
bool use_raw = false;
// Stays 0 and unread unless fix_raw_base has run; reference_ns adds it to the raw clock to get
// Unix time.
int64_t raw_base_ns = 0;

// Pairs the raw reading with the midpoint of the two real-time readings. With before 1000, raw 400
// and after 1020 the base is 1010 - 400 = 610, and a later raw reading of 450 is served as 1060.
// Call it once, before the first request, or the reference would jump.
void fix_raw_base() {
    int64_t before = read_ns(CLOCK_REALTIME);
    int64_t raw = read_ns(CLOCK_MONOTONIC_RAW);
    int64_t after = read_ns(CLOCK_REALTIME);
    raw_base_ns = before + (after - before) / 2 - raw;
    use_raw = true;
}

// The responder's notion of the time, in Unix nanoseconds.
int64_t reference_ns() {
    return use_raw ? read_ns(CLOCK_MONOTONIC_RAW) + raw_base_ns : read_ns(CLOCK_REALTIME);
}

// Server time in NTP seconds with fraction, as the two wire words.
void server_stamp(double offset, uint32_t* seconds, uint32_t* fraction) {
    // The time stays in integers and just the offset and the fraction pass through a double. A
    // double holding today's NTP seconds with their fraction would resolve no better than about
    // half a microsecond.
    int64_t now = reference_ns();
    timespec t;
    t.tv_sec = static_cast<time_t>(now / 1000000000);
    t.tv_nsec = static_cast<long>(now % 1000000000);
    // floor keeps the fractional part non-negative for negative offsets too. With -0.25, whole is
    // -1 and part 0.75; at half past a second f becomes 1.25, carries one second and leaves 0.25,
    // which is the time less a quarter second.
    double whole = std::floor(offset);
    double part = offset - whole;   // 0 <= part < 1
    // Signed 64 bits leave room for large offsets either way. The store into the seconds word then
    // keeps the low 32 bits, which is how NTP seconds wrap from one era to the next.
    int64_t s = static_cast<int64_t>(t.tv_sec) + static_cast<int64_t>(whole);
    double f = t.tv_nsec * 1e-9 + part;
    // Both parts are below 1, so their sum is below 2 and one carry is enough.
    if (f >= 1.0) {
        f -= 1.0;
        ++s;
    }
    *seconds = static_cast<uint32_t>(static_cast<uint64_t>(s) + NTP_UNIX_OFFSET);
    // The fraction word counts units of 2^-32 s, so 0.25 becomes 0x40000000. The clamp below holds
    // the top of the range at 0xFFFFFFFF, so the conversion cannot leave 32 bits.
    double scaled = f * 4294967296.0;
    *fraction = scaled >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(scaled);
}

// Copies bytes instead of storing through a cast pointer, so p needs no alignment, just room for
// four bytes. get32 is its inverse.
void put32(uint8_t* p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// nanosleep writes the time still left back into t, so a signal does not shorten the wait. A stop
// signal during --delay therefore takes effect after the current request has been answered. Zero
// or negative returns at once.
void sleep_seconds(double s) {
    if (s <= 0) return;
    timespec t;
    t.tv_sec = static_cast<time_t>(s);
    // For 1.25 s this gives tv_sec 1 and tv_nsec 250000000.
    t.tv_nsec = static_cast<long>((s - t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// The handler does nothing but set this flag, which the main loop tests before each wait.
volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

}  // namespace

// Handles one request at a time from receipt to reply, --delay included. Requests that arrive
// meanwhile wait in the socket's queue, and their receive stamp is taken when their turn comes,
// not when they reached the machine.
int main(int argc, char** argv) {
    options o = parse(argc, argv);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    // A log may be a pipe. When its reader goes away, a write then fails with an error instead of
    // killing the responder.
    signal(SIGPIPE, SIG_IGN);

    // A dotted IPv4 address or an IPv6 literal ("::1"): the same packets
    // are served on either.
    sockaddr_storage local{};
    socklen_t local_len = 0;
    int family = AF_INET;
    {
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        // inet_pton takes numeric addresses alone, so a host name is refused and no lookup takes
        // place. IPv4 is tried first; local_len must match the family that was found, since bind
        // is given that length.
        if (inet_pton(AF_INET, o.address.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<uint16_t>(o.port));
            std::memcpy(&local, &v4, sizeof v4);
            local_len = sizeof v4;
        } else if (inet_pton(AF_INET6, o.address.c_str(), &v6.sin6_addr) == 1) {
            family = AF_INET6;
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<uint16_t>(o.port));
            std::memcpy(&local, &v6, sizeof v6);
            local_len = sizeof v6;
        } else {
            usage("--address must be a dotted IPv4 address or an IPv6 address");
        }
    }

    int sock = socket(family, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("ntp_responder: socket");
        return 1;
    }
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps a socket bound to "::" from also claiming IPv4 clients, so an IPv4 responder can run
    // beside it on the same port.
    if (family == AF_INET6) setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
        std::fprintf(stderr, "ntp_responder: cannot bind %s:%d: %s\n", o.address.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }

    // Fixed before the ready file appears, so a test that waits for that file and then changes the
    // real-time clock cannot disturb the base.
    if (o.monotonic_raw) fix_raw_base();

    // The log is line-buffered so that a reader sees each request as soon
    // as it is answered, and a responder ended by a signal loses nothing.
    FILE* answers = nullptr;
    if (!o.answer_log.empty()) {
        // Starts empty on each run, unlike the request and transmit logs below, which are appended
        // to.
        answers = std::fopen(o.answer_log.c_str(), "w");
        if (!answers) {
            std::fprintf(stderr, "ntp_responder: cannot write %s\n", o.answer_log.c_str());
            return 1;
        }
        setvbuf(answers, nullptr, _IOLBF, 0);
    }

    // Once the socket is bound the kernel queues datagrams for it, so a client that has seen this
    // file may send even though the loop has not begun. The file holds the PID, for whoever has to
    // signal the responder.
    if (!o.ready_file.empty()) {
        FILE* f = std::fopen(o.ready_file.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "ntp_responder: cannot write %s\n", o.ready_file.c_str());
            return 1;
        }
        std::fprintf(f, "%d\n", static_cast<int>(getpid()));
        std::fclose(f);
    }

    int request_log = -1;
    if (!o.request_log.empty()) {
        // O_APPEND puts each write at the current end of the file, so earlier lines survive a
        // restart. A descriptor of -1 means no log, which is what the loop tests.
        request_log = open(o.request_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (request_log < 0) {
            std::fprintf(stderr, "ntp_responder: cannot write %s\n", o.request_log.c_str());
            return 1;
        }
    }

    int transmit_log = -1;
    if (!o.transmit_log.empty()) {
        transmit_log = open(o.transmit_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (transmit_log < 0) {
            std::fprintf(stderr, "ntp_responder: cannot write %s\n", o.transmit_log.c_str());
            return 1;
        }
    }

    // A fixed seed makes the jitter repeat from run to run for the same sequence of requests. One
    // number is drawn per request that is not dropped, and none when the jitter is 0.
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<double> spread(-o.jitter, o.jitter);
    uint64_t requests_seen = 0;   // client requests, for --alternate
    bool have_older = false;
    // Drives --lie-at and --step-at and leaves out dropped requests, unlike requests_seen. With
    // --drop-every 2 and --lie-at 2 the lie goes to the third request received, the second one
    // answered.
    long requests_answered = 0;
    uint8_t older_transmit[8] = {};
    const double started = monotonic_now();
    const double end = started + o.lifetime;

    while (!stopping) {
        double left = end - monotonic_now();
        if (left <= 0) break;
        pollfd p{sock, POLLIN, 0};
        // The 200 ms cap bounds how long a stop signal that lands just before poll can go
        // unnoticed. The added 1 makes up for truncation: with 0.0004 s left the wait is 1 ms, not
        // 0, so the loop does not spin at the end.
        int wait_ms = left > 0.2 ? 200 : static_cast<int>(left * 1000) + 1;
        int r = poll(&p, 1, wait_ms);
        // A timeout and an interrupting signal both go back to the tests of stopping and the
        // lifetime.
        if (r <= 0) continue;

        uint8_t request[MAX_LENGTH];
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        ssize_t n = recvfrom(sock, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        // A failed receive returns -1 and is dropped here as well. What passes holds at least 48
        // bytes, which the reads of the transmit stamp at bytes 40 to 47 depend on.
        if (n < 48) continue;               // not an NTP request
        // The mode is the low three bits of the first byte: 0x1B gives 3 and passes, 0x24 gives 4,
        // a server's reply. A datagram skipped here is neither logged nor counted.
        if ((request[0] & 7) != 3) continue; // client mode only
        // Both request logs are written ahead of --drop-every and --silent, so they also list
        // requests that get no answer. Their times come from the real-time clock even with
        // --monotonic-raw.
        if (request_log >= 0) {
            // One whole line per write: a reader never sees half a line.
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            char line[40];
            int len = std::snprintf(line, sizeof line, "%lld.%03ld\n", static_cast<long long>(now.tv_sec),
                                    now.tv_nsec / 1000000);
            // A failed log write is ignored, so that serving goes on.
            ssize_t ignored = write(request_log, line, len);
            (void)ignored;
        }
        if (transmit_log >= 0) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            char line[64];
            // The host time is shifted to NTP seconds, so it can be compared directly with the
            // client's seconds word on the same line.
            int len = std::snprintf(line, sizeof line, "%08X:%08X %lld.%09ld\n", get32(request + 40), get32(request + 44),
                                    static_cast<long long>(now.tv_sec) + NTP_UNIX_OFFSET, now.tv_nsec);
            ssize_t ignored = write(transmit_log, line, len);
            (void)ignored;
        }

        // Read before --delay and the sending, because the answer log line is written after the
        // reply but has to show the arrival.
        int64_t arrival_raw = read_ns(CLOCK_MONOTONIC_RAW);
        uint32_t rx_s, rx_f;
        // Looks at the count before it goes up: the first request sees 0 and gets +S, the second
        // sees 1 and gets -S.
        const double sign = o.alternate && requests_seen % 2 == 1 ? -1.0 : 1.0;
        requests_seen++;
        // A dropped request is lost on its way: it still counts for
        // --alternate, so the sign a client sees next is the one it missed.
        if (o.drop_every > 0 && requests_seen % static_cast<uint64_t>(o.drop_every) == 0) continue;
        // The sign flips --offset alone, not the jitter or drift. With --offset 0.5 on a negative
        // turn and 100 ppm after 10 s, the sum is -0.5 + 0.001 = -0.499. It is worked out once per
        // request, so receive and transmit stamps share one error and their difference stays the
        // time really spent here.
        double offset = sign * o.offset + (o.jitter > 0 ? spread(random) : 0.0) +
                        o.drift_ppm * 1e-6 * (monotonic_now() - started);
        // This is the one place where requests_answered goes up, and the step test below relies on
        // it having happened. The lie hits a single reply and the step all replies from its number
        // on; where both apply, they add up.
        if (!o.silent && ++requests_answered == o.lie_at) offset += o.lie;
        if (!o.silent && o.step_at > 0 && requests_answered >= o.step_at) offset += o.step;
        // Taken before the --delay sleep, while the transmit stamp is taken after it, so the delay
        // shows up as time spent in the server, not on the network.
        server_stamp(offset, &rx_s, &rx_f);
        if (o.follow_client) {
            // The client's transmit stamp taken for its clock: whatever it
            // holds, plus S, to the bit.
            uint64_t tx = static_cast<uint64_t>(get32(request + 40)) << 32 | get32(request + 44);
            // S becomes a signed count of 2^-32 s and is added modulo 2^64, so borrows and carries
            // cross from the fraction to the seconds. With S = -0.5, a stamp of 10:0x40000000
            // becomes 9:0xC0000000.
            uint64_t served = tx + static_cast<uint64_t>(static_cast<int64_t>(std::llround(o.follow * 4294967296.0)));
            rx_s = static_cast<uint32_t>(served >> 32);
            rx_f = static_cast<uint32_t>(served);
        }
        if (o.silent) continue;
        sleep_seconds(o.delay);

        uint8_t reply[MAX_LENGTH];
        // The zeros matter: they are what --zero-transmit and --reference-zero leave in place, and
        // what --length sends past byte 48. The reply is built in full, and a --length below 48
        // simply cuts it off when it is sent.
        std::memset(reply, 0, sizeof reply);
        // Two bits of leap indicator, three of version, three of mode: the defaults 0, 3 and 4
        // give 0x1C. The ranges in parse keep one field from spilling into the next.
        reply[0] = static_cast<uint8_t>((o.li << 6) | (o.version << 3) | o.mode);
        reply[1] = static_cast<uint8_t>(o.stratum);
        // Goes through int8_t to put the signed value on the wire in two's complement; the default
        // precision of -20 below becomes 0xEC.
        reply[2] = static_cast<uint8_t>(static_cast<int8_t>(o.poll));
        reply[3] = static_cast<uint8_t>(static_cast<int8_t>(o.precision));
        put32(reply + 4, o.root_delay);
        put32(reply + 8, o.root_dispersion);
        // The identifier is already in wire order, so it is copied without a byte swap.
        std::memcpy(reply + 12, o.refid, 4);
        if (!o.reference_zero) {
            // Places the last clock update 16 s before the receive stamp. It uses the computed
            // stamp, so --receive-stamp does not move it.
            put32(reply + 16, rx_s - 16);
            put32(reply + 20, rx_f);
        }
        std::memcpy(reply + 24, request + 40, 8);   // originate = the request's transmit
        // Flips one bit in the fraction word, a shift of 2^-16 s or about 15 microseconds. The
        // seconds still match, so a client has to compare the whole stamp to notice.
        if (o.wrong_origin) put32(reply + 28, get32(reply + 28) ^ 0x00010000u);
        put32(reply + 32, rx_s);
        put32(reply + 36, rx_f);

        // Replies to an older request first: they echo the transmit time of
        // the request before this one (or one second before it for the first).
        if (o.stale > 0) {
            uint8_t stale[MAX_LENGTH];
            // Copied before --turnaround and the fixed stamps are applied, so those do not show in
            // the stale replies, which get a transmit stamp of their own below.
            std::memcpy(stale, reply, sizeof stale);
            if (have_older) {
                std::memcpy(stale + 24, older_transmit, 8);
            } else {
                put32(stale + 24, get32(request + 40) - 1);
                std::memcpy(stale + 28, request + 44, 4);
            }
            uint32_t s, f;
            server_stamp(offset, &s, &f);
            put32(stale + 40, s);
            put32(stale + 44, f);
            for (int i = 0; i < o.stale; ++i)
                sendto(sock, stale, static_cast<size_t>(o.length), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
        }
        if (o.junk_first >= 0) {
            uint8_t junk[MAX_LENGTH];
            std::memset(junk, 0xA5, sizeof junk);
            sendto(sock, junk, static_cast<size_t>(o.junk_first), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
        }
        // Must come after the stale block, or the stale replies would echo the current request.
        // Dropped requests do not get here, so "older" means the last one answered.
        std::memcpy(older_transmit, request + 40, 8);
        have_older = true;

        // --zero-transmit skips this whole block, --turnaround included; --transmit-stamp is
        // applied later and still wins.
        if (!o.zero_transmit) {
            uint32_t tx_s, tx_f;
            server_stamp(offset, &tx_s, &tx_f);
            // Both stamps are then equal whatever --delay was, unless --turnaround moves the
            // transmit stamp below.
            if (o.follow_client) {
                tx_s = rx_s;
                tx_f = rx_f;
            }
            if (o.has_turnaround) {
                // The receive stamp plus the turnaround, to the bit.
                uint64_t rx = static_cast<uint64_t>(get32(reply + 32)) << 32 | get32(reply + 36);
                // 0.25 s becomes 0x40000000 units; a negative value gives a transmit stamp earlier
                // than the receive stamp. The receive stamp was read back before --receive-stamp
                // overwrites it, so the turnaround counts from the computed one.
                int64_t add = static_cast<int64_t>(std::llround(o.turnaround * 4294967296.0));
                uint64_t tx = rx + static_cast<uint64_t>(add);
                tx_s = static_cast<uint32_t>(tx >> 32);
                tx_f = static_cast<uint32_t>(tx);
            }
            put32(reply + 40, tx_s);
            put32(reply + 44, tx_f);
        }
        // The fixed stamps come last so that they override whatever the other options computed.
        if (o.fixed_receive) {
            put32(reply + 32, o.receive_words[0]);
            put32(reply + 36, o.receive_words[1]);
        }
        if (o.fixed_transmit) {
            put32(reply + 40, o.transmit_words[0]);
            put32(reply + 44, o.transmit_words[1]);
        }
        // Copied from the finished reply, so it differs from the real one in nothing but the
        // receive stamp at bytes 32 to 39.
        if (o.impossible_first) {
            uint8_t bad[MAX_LENGTH];
            std::memcpy(bad, reply, sizeof bad);
            std::memset(bad + 32, 0, 8);
            sendto(sock, bad, static_cast<size_t>(o.length), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
        }
        sendto(sock, reply, static_cast<size_t>(o.length), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
        if (o.twice)
            sendto(sock, reply, static_cast<size_t>(o.length), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
        // One line per answered request, however many datagrams --twice, --stale or the others
        // added.
        if (answers) {
            char from[INET6_ADDRSTRLEN] = "?";
            unsigned port = 0;
            if (peer.ss_family == AF_INET6) {
                const auto* p6 = reinterpret_cast<const sockaddr_in6*>(&peer);
                inet_ntop(AF_INET6, &p6->sin6_addr, from, sizeof from);
                port = ntohs(p6->sin6_port);
            } else {
                const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
                inet_ntop(AF_INET, &p4->sin_addr, from, sizeof from);
                port = ntohs(p4->sin_port);
            }
            // An IPv6 address is bracketed, so the port stays readable.
            bool v6 = peer.ss_family == AF_INET6;
            // Splitting the integer keeps all nine digits: 12000000005 ns prints as 12.000000005,
            // where the zero padding holds the 5 in its place.
            std::fprintf(answers, "%lld.%09lld %s%s%s:%u\n", static_cast<long long>(arrival_raw / 1000000000),
                         static_cast<long long>(arrival_raw % 1000000000), v6 ? "[" : "", from, v6 ? "]" : "",
                         port);
        }
    }
    // Reached both by a stop signal and by the end of the lifetime, and each ends with status 0.
    if (answers) std::fclose(answers);
    if (transmit_log >= 0) close(transmit_log);
    if (request_log >= 0) close(request_log);
    close(sock);
    return 0;
}
