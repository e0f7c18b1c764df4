// The table of loopback ranges: no two overlap, and every file that talks
// on loopback keeps to its own range.
#include <gtest/gtest.h>

#include "tests/addresses.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Checks the table's rows against each other, then the text of the source files against the rows.
// For the second part, source_files lists the paths, scan collects each file's addresses, prefixes
// and range names into one claims object, and check_claims looks them up and returns a report,
// empty when all fit. The claims of all files must be gathered before check_claims runs, because a
// reserved range shared by two files shows only when both are seen together. The last test sends
// made-up texts through the same scan and check_claims.
constexpr uint32_t loopback_first = 127u << 24;
constexpr uint32_t loopback_end = 128u << 24;   // one past 127.255.255.255

// Ranges are half-open, so two that only touch do not overlap: 90+10 ends at 100 where 100+10
// starts, and 100 < 100 is false.
bool overlap(const address_range& a, const address_range& b) {
    return a.first < b.first + b.count && b.first < a.first + a.count;
}

TEST(address_table, ranges_are_loopback_named_and_disjoint) {
    std::set<std::string> names;
    for (int i = 0; i < range_count; i++) {
        const address_range& r = address_ranges[i];
        SCOPED_TRACE(r.name ? r.name : "(no name)");
        // test_address uses the enumerator as the index, so a row out of order would hand out
        // another file's addresses.
        EXPECT_EQ(r.id, i) << "row out of order";
        // An ASSERT, since the insert below builds a std::string from the name, which must not be
        // null.
        ASSERT_NE(r.name, nullptr);
        ASSERT_NE(r.owner, nullptr);
        EXPECT_TRUE(names.insert(r.name).second) << "name used twice";
        EXPECT_GT(r.count, 0u);
        EXPECT_GE(r.first, loopback_first);
        EXPECT_LE(static_cast<uint64_t>(r.first) + r.count, loopback_end);
        // Comparing with earlier rows only checks each pair once and keeps a row from meeting
        // itself.
        for (int j = 0; j < i; j++)
            EXPECT_FALSE(overlap(r, address_ranges[j]))
                << r.name << " " << dotted(r.first) << "+" << r.count << " overlaps " << address_ranges[j].name
                << " " << dotted(address_ranges[j].first) << "+" << address_ranges[j].count;
    }
}

TEST(address_table, the_overlap_check_sees_touching_and_nested_ranges) {
    const address_range a{range_query, "a", "", 100, 10};   // 100..109
    struct overlap_case {
        uint32_t first, count;
        bool overlaps;
    };
    // Against 100..109: 90+10 stops at 99 and 110+5 starts one past the end, so both are clear.
    // 90+11 reaches 100, 109+1 is the last address, 102+2 lies inside and 0+1000 encloses the
    // range.
    const overlap_case cases[] = {
        {90, 10, false}, {90, 11, true}, {110, 5, false}, {109, 1, true}, {102, 2, true}, {0, 1000, true},
    };
    for (const overlap_case& c : cases) {
        const address_range b{range_query, "b", "", c.first, c.count};
        EXPECT_EQ(overlap(a, b), c.overlaps) << c.first << "+" << c.count;
        // The answer must be the same both ways round, because the table test passes each pair in
        // one order only.
        EXPECT_EQ(overlap(b, a), c.overlaps) << c.first << "+" << c.count;
    }
}

TEST(address_table, test_address_counts_from_the_first_of_the_range) {
    EXPECT_EQ(test_address(range_query, 0), dotted(address_ranges[range_query].first));
    EXPECT_EQ(test_address(range_plot, 1), "127.16.0.1");
    // 65535 = 255 * 256 + 255 is the last valid n of a /16.
    EXPECT_EQ(test_address(range_plot, 65535), "127.16.255.255");
    EXPECT_EQ(test_address(range_run_many, 3), "127.0.2.3");
}

TEST(address_table_death, an_address_beyond_the_range_stops_the_test) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This range holds one address, so n = 1 is the first beyond it. range_count is one past the
    // last row and must be refused before it indexes the table.
    EXPECT_DEATH(test_address(range_platform_net, 1), "outside range");
    EXPECT_DEATH(test_address(range_count, 0), "outside range");
}

// --- Every file keeps to its range --------------------------------------

// The files that may name addresses: tests (and the VM check's guest side),
// tools and benchmark scripts.
// The table, its check and the support code (chronyd's "allow 127.0.0.0/8")
// are not users of any range.
std::vector<std::string> source_files() {
    const std::set<std::string> not_users = {"tests/addresses.h", "tests/addresses.cpp", "tests/addresses_test.cpp",
                                             "tests/servers.cpp"};
    std::vector<std::string> files;
    // Subfolders are not descended into, which is why tests/vm has its own entry.
    for (const char* dir : {"tests", "tests/vm", "tools", "bench"}) {
        std::string path = std::string(CHRONARK_SOURCE_DIR) + "/" + dir;
        DIR* d = opendir(path.c_str());
        // A folder that does not open is skipped silently; the file count asserted in
        // every_file_keeps_to_its_own_range catches a wrong source root.
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string relative = std::string(dir) + "/" + e->d_name;
            struct stat st;
            // Files of any extension count, since scripts own ranges too. The dot test also drops
            // "." and "..".
            if (e->d_name[0] == '.' || stat((std::string(CHRONARK_SOURCE_DIR) + "/" + relative).c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode) || not_users.count(relative))
                continue;
            files.push_back(relative);
        }
        closedir(d);
    }
    return files;
}

// file is a path from the source root, spelt as in the table, because check_claims compares it
// with the owner as a string.
struct address_use {
    std::string file;
    int line;
    std::string text;
};

// What one file's text claims: dotted loopback addresses, address prefixes
// a number is appended to ("127.0.2." + n, 127.0.3.$n: the whole /24), and
// range names.
struct claims {
    std::vector<std::pair<uint32_t, address_use>> addresses;
    std::vector<std::pair<uint32_t, address_use>> prefixes;   // first of the /24
    std::vector<std::pair<std::string, address_use>> names;
};

void scan(const std::string& file, const std::string& text, claims* out) {
    // Not an address: chronyd's reference ID for its local clock.
    const std::set<std::string> not_addresses = {"127.127.1.1"};
    // The last number is optional: "127.0.2." followed by a quote leaves group 5 unmatched and
    // counts as a prefix. The lookahead stops a longer number from matching in part, and group 1
    // keeps out a 127 that continues another number or dotted text.
    static const std::regex address(R"((^|[^0-9.])(127)\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})?(?![0-9]))");
    // The word boundary keeps out address_range_id, where an underscore precedes range_. Words
    // such as range_count do match, and check_claims drops them.
    static const std::regex name(R"(\b(range_[a-z0-9_]+)\b)");
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); number++) {
        for (auto m = std::sregex_iterator(line.begin(), line.end(), address); m != std::sregex_iterator(); ++m) {
            const std::smatch& s = *m;
            // The last byte stays 0, so the value is the first address of the /24 for a prefix,
            // and a full address only has its last number or-ed in.
            uint32_t a = static_cast<uint32_t>(127u << 24 | std::stoul(s[3]) << 16 | std::stoul(s[4]) << 8);
            if (s[5].matched) {
                std::string dotted_text = "127." + s.str(3) + "." + s.str(4) + "." + s.str(5);
                // A network written as 127.0.0.0/8 names no address.
                size_t after = static_cast<size_t>(s.position(0) + s.length(0));
                if (not_addresses.count(dotted_text) || (after < line.size() && line[after] == '/')) continue;
                out->addresses.push_back({a | static_cast<uint32_t>(std::stoul(s[5])), {file, number, dotted_text}});
            } else {
                out->prefixes.push_back({a, {file, number, "127." + s.str(3) + "." + s.str(4) + "."}});
            }
        }
        for (auto m = std::sregex_iterator(line.begin(), line.end(), name); m != std::sregex_iterator(); ++m)
            out->names.push_back({(*m)[1], {file, number, (*m)[1]}});
    }
}

std::string where(const address_use& u) { return u.file + ":" + std::to_string(u.line) + ": " + u.text; }

// The checks over what the files claim; "" when all is well, else one line
// per fault.
std::string check_claims(const claims& c) {
    std::ostringstream faults;
    std::map<int, std::set<std::string>> users;   // range -> files
    std::map<int, address_use> first_use;
    // Books one use of a range. An owned range accepts its owner only; a reserved one, with an
    // empty owner, goes to the first file seen, and uses by other files are faults.
    auto use = [&](int range, const address_use& u) {
        const address_range& r = address_ranges[range];
        if (*r.owner && u.file != r.owner)
            faults << where(u) << ": in " << r.name << ", which belongs to " << r.owner << "\n";
        // insert must come first: the size is 1 only after the first file has gone in, so
        // first_use is set once per range.
        if (users[range].insert(u.file).second && users[range].size() == 1) first_use[range] = u;
        if (users[range].size() > 1 && !*r.owner && u.file != first_use[range].file)
            faults << where(u) << ": " << r.name << " is used by " << first_use[range].file << " too\n";
    };
    for (const auto& [a, u] : c.addresses) {
        int found = -1;
        // Testing a >= first beforehand keeps the unsigned subtraction from wrapping. Comparing
        // the difference with count needs no sum that could overflow.
        for (int i = 0; i < range_count; i++)
            if (a >= address_ranges[i].first && a - address_ranges[i].first < address_ranges[i].count) found = i;
        if (found < 0)
            faults << where(u) << ": in no range of the table\n";
        else
            use(found, u);
    }
    for (const auto& [a, u] : c.prefixes) {
        int found = -1;
        // All 256 addresses must fit: 127.15.2. in range_options gives 512 + 256 <= 768 and
        // passes, while 127.0.0. lies before the first address of each small range there and is a
        // fault.
        for (int i = 0; i < range_count; i++)
            if (a >= address_ranges[i].first && a - address_ranges[i].first + 256 <= address_ranges[i].count) found = i;
        if (found < 0)
            faults << where(u) << ": makes addresses in " << dotted(a) << "/24, which no one range holds whole"
                   << " (take them from test_address())\n";
        else
            use(found, u);
    }
    // Names come after addresses and prefixes, so the first user of a reserved range need not be
    // the first file scanned: a literal in a later file wins over a name in an earlier one.
    for (const auto& [n, u] : c.names) {
        int found = -1;
        for (int i = 0; i < range_count; i++)
            if (n == address_ranges[i].name) found = i;
        if (found >= 0) use(found, u);
    }
    return faults.str();
}

TEST(address_table, every_file_keeps_to_its_own_range) {
    std::vector<std::string> files = source_files();
    // With no files the report would be empty and the test would pass without checking anything.
    ASSERT_GT(files.size(), 10u) << "the sources were not found under " << CHRONARK_SOURCE_DIR;
    claims c;
    for (const std::string& f : files) {
        std::ifstream in(std::string(CHRONARK_SOURCE_DIR) + "/" + f, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        scan(f, text.str(), &c);
    }
    EXPECT_FALSE(c.addresses.empty()) << "no address found at all: the scan is broken";
    EXPECT_EQ(check_claims(c), "");
}

// The scan itself, on made-up files: each fault it must see, and what it
// must let pass.
TEST(address_table, the_source_check_finds_each_kind_of_fault) {
    struct scan_case {
        const char* title;
        std::vector<std::pair<const char*, const char*>> files;   // name, text
        const char* fault;   // "" for none, else a part of the report
    };
    const scan_case cases[] = {
        {"own literal", {{"tests/query_test.cpp", "start(\"127.0.0.12\");"}}, ""},
        {"own name", {{"tests/plot_test.cpp", "test_address(range_plot, 3)"}}, ""},
        {"own prefix", {{"tests/run_test.cpp", "\"127.0.2.\" + std::to_string(i)"}}, ""},
        {"a network is no address", {{"tools/demo.sh", "allow 127.0.0.0/8"}}, ""},
        {"a reference id is no address", {{"tests/chronyd_test.cpp", "Ref ID = 127.127.1.1"}}, ""},
        {"another file's literal", {{"tests/plot_test.cpp", "\"127.0.4.1\""}}, "belongs to tests/fault_test.cpp"},
        {"another file's name", {{"tests/cycle_test.cpp", "test_address(range_plot, 0)"}}, "belongs to"},
        {"outside every range", {{"tests/query_test.cpp", "\"127.200.0.1\""}}, "in no range"},
        {"a prefix over many ranges", {{"tests/startup_test.cpp", "\"127.0.0.\" + n"}}, "no one range holds whole"},
        {"a reserved range used by two files",
         {{"tests/vm_test.cpp", "test_address(range_test_checks, 1)"}, {"tests/era_test.cpp", "\"127.18.0.9\""}},
         "is used by"},
        {"a reserved range used by one file twice",
         {{"tests/vm_test.cpp", "test_address(range_test_checks, 1);\n\"127.18.0.9\""}}, ""},
    };
    for (const scan_case& sc : cases) {
        // Fresh for each case, so a reserved range used in one case is not held against the next;
        // the files within a case share it.
        claims c;
        for (const auto& [name, text] : sc.files) scan(name, text, &c);
        std::string faults = check_claims(c);
        // A case without a fault needs an entirely empty report; the others need only their part
        // of the text in it.
        if (!*sc.fault)
            EXPECT_EQ(faults, "") << sc.title;
        else
            EXPECT_NE(faults.find(sc.fault), std::string::npos) << sc.title << ": " << faults;
    }
}

}  // namespace
