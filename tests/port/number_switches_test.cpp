// Every number switch of docs/settings.md at the values a user may give by
// mistake: each is read by the one number reader, and each value not taken
// as given gets one line naming the value used, held to the switch's range.
// The table of switches is made from the reference's rows, so a switch the
// reference adds is checked without a line here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host/switch_rules.h"
#include "port/port_settings.h"

// Named: the folder's tests build as one unit beside settings_test.cpp.
namespace number_switches_test {

namespace fs = std::filesystem;

const fs::path docs = fs::path{TARVEX_PORT_TEST_DATA} / ".." / ".." / ".." / "docs" / "settings.md";

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|' && row[i - 1] != '\\') {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    return cells;
}

std::vector<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> out;
    for (std::sregex_iterator it{text.begin(), text.end(), pattern}, end; it != end; ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? ""
                                      : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// What a switch row says a switch takes makes it a number switch: a
// number, a whole number, a unit of one, a range or a list of numbers.
// Real numbers ("0.0..2.0", "real number") and lists of several numbers
// ("numbers (decimal…") are read otherwise.
bool TakesANumber(const std::string& takes) {
    static const std::regex number{
        R"(^(whole|number(?!s)|seconds|MiB|KiB|µs|n$|\d+\.\.\d+|\d+, \d+))"};
    return std::regex_search(takes, number);
}

struct Switch {
    std::string name;
    std::string key;   // the settings key its row names, or empty
    std::string takes; // what its row says it takes
};

// The number switches of the reference's switch rows, and the settings key
// each sets (the key named in its row, when the row names one).
std::vector<Switch> NumberSwitchesOfTheDocs() {
    const std::string text = ReadAll(docs);
    std::set<std::string> keys;
    const std::regex key_cell{R"(`([a-z0-9_]+)`)"};
    const std::size_t switches_at = text.find("\n## Switches");
    std::istringstream key_part{text.substr(0, switches_at)};
    for (std::string line; std::getline(key_part, line);) {
        const std::vector<std::string> cells = Cells(line);
        if (line.starts_with("| `") && !cells.empty()) {
            for (const std::string& key : Matches(cells[0], key_cell)) {
                keys.insert(key);
            }
        }
    }
    std::vector<Switch> out;
    const std::regex switch_name{R"(`(TARVEX_[A-Z0-9_]+)`)"};
    std::istringstream rows{text.substr(switches_at, text.find("\n## Exit") - switches_at)};
    for (std::string line; std::getline(rows, line);) {
        const std::vector<std::string> cells = Cells(line);
        if (!line.starts_with("| `TARVEX_") || cells.size() < 3) {
            continue;
        }
        // The names before an alias's parenthesis, each with its part of
        // the takes column when that is split by ';' as the names are.
        const std::string names_cell = cells[0].substr(0, cells[0].find('('));
        const std::vector<std::string> names = Matches(names_cell, switch_name);
        std::vector<std::string> takes{""};
        int depth = 0;
        for (const char c : cells[1]) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            if (c == ';' && depth == 0) {
                takes.emplace_back();
            } else {
                takes.back() += c;
            }
        }
        for (std::string& part : takes) {
            part = Trim(part);
        }
        std::string key;
        for (const std::string& named : Matches(cells[2], key_cell)) {
            key = keys.contains(named) && key.empty() ? named : key;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string& said = takes.size() == names.size() ? takes[i] : takes[0];
            if (TakesANumber(said)) {
                out.push_back({names[i], key, said});
            }
        }
    }
    return out;
}

// "Settings: NAME=VALUE <problem>; using X\n", split.
struct Line {
    std::string problem;
    std::string used;
};
std::optional<Line> ParseLine(const std::string& printed, const std::string& name,
                              const std::string& value) {
    const std::string start = "Settings: " + name + "=" + value + " ";
    const std::size_t using_at = printed.rfind("; using ");
    if (!printed.starts_with(start) || using_at == std::string::npos || !printed.ends_with("\n") ||
        printed.find('\n') != printed.size() - 1) {
        return std::nullopt;
    }
    return Line{printed.substr(start.size(), using_at - start.size()),
                printed.substr(using_at + 8, printed.size() - using_at - 9)};
}

constexpr const char* twenty_digits = "99999999999999999999";

// The problem each mistaken value is named with: the range before
// wholeness, so 1.5 is out of a range that starts at 2.
std::string ProblemOf(const std::string& value, const Host::NumberRule& rule) {
    if (value == "abc") {
        return "is not a number";
    }
    if (value == "1.5" && rule.lo <= 1 && rule.hi >= 2) {
        return "is not a whole number";
    }
    return Host::OutOfRange(rule.lo, rule.hi);
}

// A bound as a row writes it: decimal digits, 2^N or 2^N-1, with a sign.
const std::string bound = R"(-?(?:2\^\d+(?:-1)?|\d+))";

int64_t BoundValue(std::string text) {
    const bool negative = text.starts_with('-');
    text = negative ? text.substr(1) : text;
    int64_t value = 0;
    if (text.starts_with("2^")) {
        const std::size_t minus = text.find('-');
        value = int64_t{1} << std::stoi(text.substr(2, minus));
        value -= minus == std::string::npos ? 0 : std::stoll(text.substr(minus + 1));
    } else {
        value = std::stoll(text);
    }
    return negative ? -value : value;
}

// What a number row says of one switch: its range ("lo..hi", "at most
// hi" or a list of the numbers in it), its default (none when it says
// what "unset" means instead) and the unit the readers count it in.
struct RowRange {
    bool at_most = false;
    int64_t lo = 0;
    int64_t hi = 0;
    std::optional<std::string> default_said;
    bool unset_said = false;
    uint64_t unit = 1; // in bytes or nanoseconds
};

std::optional<RowRange> RangeOfTheRow(const std::string& takes) {
    RowRange row;
    std::smatch m;
    if (std::regex_search(takes, m, std::regex{"(" + bound + R"()\.\.()" + bound + ")"})) {
        row.lo = BoundValue(m[1]);
        row.hi = BoundValue(m[2]);
    } else if (std::regex_search(takes, m, std::regex{"at most (" + bound + ")"})) {
        row.at_most = true;
        row.hi = BoundValue(m[1]);
    } else if (std::regex_search(takes, m, std::regex{R"(^(\d+)((?:, \d+)+))"})) {
        // A list of whole numbers from lo to hi, none left out.
        std::vector<int64_t> listed{std::stoll(m[1])};
        for (const std::string& more : Matches(m[2], std::regex{R"((\d+))"})) {
            listed.push_back(std::stoll(more));
        }
        for (std::size_t i = 1; i < listed.size(); ++i) {
            if (listed[i] != listed[i - 1] + 1) {
                return std::nullopt;
            }
        }
        row.lo = listed.front();
        row.hi = listed.back();
    } else {
        return std::nullopt;
    }
    if (std::regex_search(takes, m,
                          std::regex{"default (" + bound + R"(|the [^(;]*[^(; ])(?=$| \(|;|,))"})) {
        row.default_said = m[1];
    }
    row.unset_said = takes.find("unset: ") != std::string::npos;
    const struct {
        const char* word;
        uint64_t unit;
    } units[] = {{R"(\bMiB\b)", uint64_t{1} << 20},
                 {R"(\bKiB\b)", 1024},
                 {"µs", 1000},
                 {R"(\bms\b)", 1000000},
                 {R"(\bseconds\b)", 1000000000}};
    for (const auto& u : units) {
        if (std::regex_search(takes, std::regex{u.word})) {
            row.unit = u.unit;
        }
    }
    return row;
}

// The value a number the rule holds out of range gives, above or below.
int64_t UsedBeyond(const Host::NumberRule& rule, bool below) {
    if (rule.beyond == Host::Beyond::Clamp) {
        return below ? rule.lo : rule.hi;
    }
    if (rule.beyond == Host::Beyond::ClampAbove && !below) {
        return rule.hi;
    }
    return rule.fallback;
}

class NumberSwitches : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex_switches_XXXXXX";
        dir = mkdtemp(pattern);
        file = dir / "tarvex.ini";
        std::ofstream(file) << "";
    }
    void TearDown() override { fs::remove_all(dir); }

    // The lines a load prints after naming its file, with one switch set.
    std::string LoadWith(const std::string& name, const std::string& value) {
        setenv(name.c_str(), value.c_str(), 1);
        PortSettings::Values values;
        testing::internal::CaptureStdout();
        PortSettings::LoadInto(values, file.c_str());
        const std::string printed = testing::internal::GetCapturedStdout();
        unsetenv(name.c_str());
        const std::string first = "Settings: " + file.string() + "\n";
        EXPECT_TRUE(printed.starts_with(first)) << printed;
        return printed.substr(std::min(first.size(), printed.size()));
    }

    fs::path dir;
    fs::path file;
};

TEST_F(NumberSwitches, EveryNumberSwitchOfTheDocsNamesTheValueItUses) {
    const std::vector<Switch> switches = NumberSwitchesOfTheDocs();
    ASSERT_GE(switches.size(), 40u) << "has the shape of docs/settings.md changed?";
    std::set<std::string> seen;
    for (const Switch& s : switches) {
        seen.insert(s.name);
        for (const std::string value : {"-1", twenty_digits, "abc", "1.5"}) {
            SCOPED_TRACE(s.name + "=" + value);
            const auto ruled_names = Host::NumberSwitchNames();
            const bool has_rule = std::ranges::find(ruled_names, s.name) != ruled_names.end();
            if (!has_rule && !s.key.empty()) {
                // Read as its key's value is: named the same way.
                const std::string printed = LoadWith(s.name, value);
                const std::optional<Line> line = ParseLine(printed, s.name, value);
                ASSERT_TRUE(line) << printed;
                // A list of numbers names 1.5 by the list, as a range would.
                const bool list = std::regex_search(s.takes, std::regex{R"(^\d+, \d+)"});
                if (value == "1.5" && list) {
                    EXPECT_TRUE(line->problem.starts_with("is not one of ")) << printed;
                } else if (value == "abc" || value == "1.5") {
                    EXPECT_EQ(line->problem, ProblemOf(value, {0, 2, 0})) << printed;
                }
                if (value == "abc") {
                    EXPECT_TRUE(line->used.starts_with("the default ")) << printed;
                }
                continue;
            }
            ASSERT_TRUE(has_rule) << "no number rule: read by its own parsing";
            const Host::NumberRule& rule = Host::NumberSwitchRule(s.name);
            testing::internal::CaptureStdout();
            const int64_t used = Host::NumberSwitch(s.name, value.c_str());
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_TRUE((used >= rule.lo && used <= rule.hi) || used == rule.fallback) << used;
            if (value == "-1" && rule.lo <= -1) {
                EXPECT_EQ(printed, ""); // a value the switch takes
                EXPECT_EQ(used, -1);
                continue;
            }
            const std::optional<Line> line = ParseLine(printed, s.name, value);
            ASSERT_TRUE(line) << printed;
            EXPECT_EQ(line->problem, ProblemOf(value, rule));
            // Text that is no number reads as unset, never as 0.
            if (value == "abc") {
                EXPECT_EQ(used, rule.fallback);
            }
            const bool said_as_fallback = used == rule.fallback && !rule.fallback_said.empty();
            const std::string off = rule.zero_off && used <= 0 ? " (off)" : "";
            EXPECT_EQ(line->used, said_as_fallback ? std::string{rule.fallback_said}
                                                   : (value == "abc" ? "the default " : "") +
                                                         std::to_string(used) + off);
            if (value == twenty_digits && rule.beyond == Host::Beyond::Clamp) {
                EXPECT_EQ(used, rule.hi); // the nearer bound, never a wrapped number
            }
        }
    }
    // Every rule belongs to a switch the reference names as a number (the
    // test switches are named in its prose, not in rows).
    for (const std::string_view name : Host::NumberSwitchNames()) {
        EXPECT_TRUE(name.starts_with("TARVEX_TEST_") || seen.contains(std::string{name}))
            << name << " has a rule but no number row";
    }
}

// Each switch's rule holds the range and the default its row in the docs
// states; a value just past either bound is named and gives what the rule
// gives out of range, whole or not, and the bound itself is taken; the
// upper bound counted in bytes or nanoseconds, as the readers multiply it,
// fits 64 bits.
TEST_F(NumberSwitches, EachRuleHasTheRangeAndDefaultItsRowStates) {
    const auto ruled = Host::NumberSwitchNames();
    int checked = 0;
    for (const Switch& s : NumberSwitchesOfTheDocs()) {
        if (std::ranges::find(ruled, s.name) == ruled.end()) {
            continue; // read as its key's value is
        }
        SCOPED_TRACE(s.name + ": " + s.takes);
        ++checked;
        const std::optional<RowRange> row = RangeOfTheRow(s.takes);
        ASSERT_TRUE(row) << "the row states no range";
        const Host::NumberRule& rule = Host::NumberSwitchRule(s.name);
        if (row->at_most) {
            EXPECT_LE(rule.lo, INT32_MIN) << "\"at most\": any number below";
        } else {
            EXPECT_EQ(rule.lo, row->lo);
        }
        EXPECT_EQ(rule.hi, row->hi);
        ASSERT_TRUE(row->default_said || row->unset_said) << "the row states no default";
        if (row->default_said && row->default_said->starts_with("the ")) {
            EXPECT_EQ(*row->default_said, rule.fallback_said);
        } else if (row->default_said) {
            EXPECT_EQ(rule.fallback, BoundValue(*row->default_said));
            EXPECT_EQ(Host::NumberSwitch(s.name, nullptr), rule.fallback);
        }
        ASSERT_GE(rule.hi, 0);
        EXPECT_LE(static_cast<uint64_t>(rule.hi), UINT64_MAX / row->unit)
            << "the upper bound wraps when counted in bytes or nanoseconds";

        // At and just past each bound, as the row states them.
        struct Edge {
            std::string value;
            bool taken;
            bool below;
        };
        std::vector<Edge> edges{{std::to_string(row->hi), true, false},
                                {std::to_string(row->hi) + ".5", false, false},
                                {"9223372036854775808.0", false, false}, // 2^63
                                {"1e19", false, false}};
        if (row->hi < INT64_MAX) {
            edges.push_back({std::to_string(row->hi + 1), false, false});
        }
        if (!row->at_most) {
            edges.push_back({std::to_string(row->lo), true, true});
            edges.push_back({std::to_string(row->lo - 1), false, true});
            const std::string lower_half = row->lo > 0 ? std::to_string(row->lo - 1) + ".5"
                                                       : "-" + std::to_string(-row->lo) + ".5";
            edges.push_back({lower_half, false, true});
        }
        for (const Edge& e : edges) {
            testing::internal::CaptureStdout();
            const int64_t used = Host::NumberSwitch(s.name, e.value.c_str());
            const std::string printed = testing::internal::GetCapturedStdout();
            if (e.taken) {
                EXPECT_EQ(used, BoundValue(e.value)) << e.value;
                EXPECT_EQ(printed, "") << e.value;
                continue;
            }
            EXPECT_EQ(used, UsedBeyond(rule, e.below)) << e.value;
            const std::optional<Line> line = ParseLine(printed, s.name, e.value);
            ASSERT_TRUE(line) << e.value << ": " << printed;
            EXPECT_EQ(line->problem, Host::OutOfRange(rule.lo, rule.hi)) << e.value;
        }
    }
    EXPECT_GE(checked, 35) << "has the shape of docs/settings.md changed?";
}

// The cases of the report, each as a user meets it.
TEST_F(NumberSwitches, TheReportedValuesAreNamedWithTheValueUsed) {
    const struct {
        const char* name;
        const char* value;
        int64_t used;
        const char* line;
    } cases[] = {
        {"TARVEX_COPY_THREADS", twenty_digits, 16,
         "Settings: TARVEX_COPY_THREADS=99999999999999999999 is out of range 0..16; using 16\n"},
        {"TARVEX_SPLIT_COMMANDS", twenty_digits, 4294967295,
         "Settings: TARVEX_SPLIT_COMMANDS=99999999999999999999 is out of range 0..4294967295; "
         "using 4294967295\n"},
        // Out of range first, whole or not.
        {"TARVEX_VBLANK_HZ", "1e9", 1000,
         "Settings: TARVEX_VBLANK_HZ=1e9 is more than 1000; using 1000\n"},
        // Below a rule that takes any number up to a bound: never "more than".
        {"TARVEX_VBLANK_HZ", "-99999999999", INT32_MIN,
         "Settings: TARVEX_VBLANK_HZ=-99999999999 is out of range -2147483648..1000; using "
         "-2147483648\n"},
        {"TARVEX_DRIVER_CACHE_MAX_MB", "-99999999999999999999", INT64_MIN,
         "Settings: TARVEX_DRIVER_CACHE_MAX_MB=-99999999999999999999 is out of range "
         "-9223372036854775808..1099511627776; using -9223372036854775808 (off)\n"},
        {"TARVEX_COPY_THREADS", "16.5", 16,
         "Settings: TARVEX_COPY_THREADS=16.5 is out of range 0..16; using 16\n"},
        {"TARVEX_COPY_THREADS", "-0.5", 0,
         "Settings: TARVEX_COPY_THREADS=-0.5 is out of range 0..16; using 0\n"},
        {"TARVEX_FAULT_WINDOW", "1e9", 1024,
         "Settings: TARVEX_FAULT_WINDOW=1e9 is out of range 0..1024; using 1024\n"},
        {"TARVEX_DMEM_MB", "1e9", 5056,
         "Settings: TARVEX_DMEM_MB=1e9 is out of range 2048..16384; using 5056\n"},
        {"TARVEX_VBLANK_HZ", "75.5", 75,
         "Settings: TARVEX_VBLANK_HZ=75.5 is not a whole number; using 75\n"},
        {"TARVEX_FPS_LIMIT", "0", 0, ""},
        {"TARVEX_DMEM_MB", "4096.5", 5056,
         "Settings: TARVEX_DMEM_MB=4096.5 is not a whole number; using 5056\n"},
        {"TARVEX_GC_BUDGET_MB", twenty_digits, -1,
         "Settings: TARVEX_GC_BUDGET_MB=99999999999999999999 is out of range "
         "0..17592186044415; using the device's budget\n"},
        // A budget whose bytes would wrap a 64-bit count is out of range.
        {"TARVEX_PIPELINE_BINARY_CACHE_MB", "17592186044416", 4096,
         "Settings: TARVEX_PIPELINE_BINARY_CACHE_MB=17592186044416 is out of range "
         "1..17592186044415; using 4096\n"},
        // Text that is no number reads as unset: the default, named as such;
        // a value that turns the thing off says so.
        {"TARVEX_INTERNAL_WIDTH", "abc", 1920,
         "Settings: TARVEX_INTERNAL_WIDTH=abc is not a number; using the default 1920\n"},
        {"TARVEX_VBLANK_HZ", "abc", 60,
         "Settings: TARVEX_VBLANK_HZ=abc is not a number; using the default 60\n"},
        {"TARVEX_GPU_ID", "abc", -1,
         "Settings: TARVEX_GPU_ID=abc is not a number; using the default -1\n"},
        {"TARVEX_GPU_ID", "1x", -1,
         "Settings: TARVEX_GPU_ID=1x is not a number; using the default -1\n"},
        {"TARVEX_RAM_GUARD_MB", "abc", 700,
         "Settings: TARVEX_RAM_GUARD_MB=abc is not a number; using the default 700\n"},
        {"TARVEX_RAM_GUARD_MB", "inf", 700,
         "Settings: TARVEX_RAM_GUARD_MB=inf is not a number; using the default 700\n"},
        {"TARVEX_RAM_GUARD_MB", "0.5", 0,
         "Settings: TARVEX_RAM_GUARD_MB=0.5 is not a whole number; using 0 (off)\n"},
        {"TARVEX_RAM_GUARD_MB", "-5", 0,
         "Settings: TARVEX_RAM_GUARD_MB=-5 is out of range 0..2147483647; using 0 (off)\n"},
        {"TARVEX_FLIP_RATE", "abc", -1,
         "Settings: TARVEX_FLIP_RATE=abc is not a number; using the game's rate\n"},
        {"TARVEX_PIPELINE_BINARY_CACHE_MB", "0x10", 4096,
         "Settings: TARVEX_PIPELINE_BINARY_CACHE_MB=0x10 is not a number; using the default "
         "4096\n"},
        // 1e9 is a whole number, taken in range (outside it, named by the range).
        {"TARVEX_RAM_GUARD_MB", "1e9", 1000000000, ""},
        {"TARVEX_GPU_ID", "1e9", 1000000000, ""},
        {"TARVEX_DMEM_MB", "4.096e3", 4096, ""},
        {"TARVEX_INTERNAL_WIDTH", "1280.0", 1280, ""},
        // Blanks at either end are no part of the number; a value with a
        // blank is shown quoted.
        {"TARVEX_RAM_GUARD_MB", "5 ", 5, ""},
        {"TARVEX_RAM_GUARD_MB", " 5", 5, ""},
        {"TARVEX_RAM_GUARD_MB", "5 MB", 700,
         "Settings: TARVEX_RAM_GUARD_MB='5 MB' is not a number; using the default 700\n"},
        // Numbers that name modes: out of range, the default.
        {"TARVEX_TAA_DIAGNOSTICS", "9", 0,
         "Settings: TARVEX_TAA_DIAGNOSTICS=9 is out of range 0..3; using 0 (off)\n"},
        {"TARVEX_WRITE_LOG", "3", 0,
         "Settings: TARVEX_WRITE_LOG=3 is out of range 0..2; using 0 (off)\n"},
        {"TARVEX_LANGUAGE", "-1", 1,
         "Settings: TARVEX_LANGUAGE=-1 is out of range 0..2147483647; using 1\n"},
        // Empty is unset, for every number switch.
        {"TARVEX_GPU_ID", "", -1, ""},
        {"TARVEX_VBLANK_HZ", "", 60, ""},
        {"TARVEX_DMEM_MB", "", 5056, ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Host::NumberSwitch(c.name, c.value), c.used) << c.name << "=" << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.name << "=" << c.value;
    }
    EXPECT_EQ(LoadWith("TARVEX_UPSCALE_PRESET", "1.5"),
              "Settings: TARVEX_UPSCALE_PRESET=1.5 is not a whole number; using 1\n");
}

TEST_F(NumberSwitches, SettingsFileNumbersAreReadTheSameWay) {
    std::ofstream(file) << "preset=1.5\nfov=1e2\nsharpness=1e9\nsharpen=1e9\nfps_limit=6e1\n"
                           "overlay_scale=1.5e2\n";
    PortSettings::Values values;
    testing::internal::CaptureStdout();
    PortSettings::LoadInto(values, file.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: " + file.string() + "\n" +
                  "Settings: preset=1.5 is not a whole number; using 1\n"
                  "Settings: sharpness=1e9 is out of range 0..2; using 2.00\n");
    EXPECT_EQ(values.preset, 1);
    EXPECT_EQ(values.fov, 100);
    EXPECT_TRUE(values.sharpen);
    EXPECT_EQ(values.fps_limit, 60);
    EXPECT_EQ(values.overlay_scale, 150);
}

// Each reason as the switches give it: the range before wholeness, for
// ranges and lists alike; infinity is no number, as nan is; an empty value
// gives the key's default, for every key.
TEST_F(NumberSwitches, SettingsFileValuesAreNamedByTheSameRules) {
    const struct {
        const char* line;
        const char* said; // after "Settings: "
    } cases[] = {
        {"overlay_scale=1e9", "overlay_scale=1e9 is out of range 50..300; using 300"},
        {"overlay_scale=300.5", "overlay_scale=300.5 is out of range 50..300; using 300"},
        {"overlay_scale=100.5", "overlay_scale=100.5 is not a whole number; using 100"},
        {"overlay_corner=3.5", "overlay_corner=3.5 is out of range 0..3; using 1"},
        {"rcas_strength=1e9", "rcas_strength=1e9 is out of range 0..100; using 75"},
        {"frames_queued=1e9", "frames_queued=1e9 is out of range 0..2; using 1"},
        {"master_volume=1e9", "master_volume=1e9 is out of range 0..200; using 200"},
        {"fps_limit=1e9", "fps_limit=1e9 is not one of 30, 60, 120, 240, 0; using 0"},
        {"fps_limit=60.5", "fps_limit=60.5 is not one of 30, 60, 120, 240, 0; using 60"},
        {"engine_fps=1e9", "engine_fps=1e9 is not one of 60, 120, 240; using 120"},
        {"anisotropy=1e9", "anisotropy=1e9 is not one of 0, 2, 4, 8, 16; using 16"},
        {"reactive_scale=inf", "reactive_scale=inf is not a number; using the default 1.00"},
        {"reactive_scale=-inf", "reactive_scale=-inf is not a number; using the default 1.00"},
        {"reactive_scale=nan", "reactive_scale=nan is not a number; using the default 1.00"},
        {"reactive_scale=1e999", "reactive_scale=1e999 is out of range 0..16; using 16.00"},
        {"reactive_scale=0x10", "reactive_scale=0x10 is not a number; using the default 1.00"},
        {"reactive_scale=2.5x", "reactive_scale=2.5x is not a number; using the default 1.00"},
        {"fov=12abc", "fov=12abc is not a number; using the default 100"},
    };
    for (const auto& c : cases) {
        std::ofstream(file) << c.line << "\n";
        PortSettings::Values values;
        testing::internal::CaptureStdout();
        PortSettings::LoadInto(values, file.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Settings: " + file.string() + "\nSettings: " + c.said + "\n");
    }
}

// An empty value gives the key's default, as the record starts, and says
// so: every key alike, numbers, real numbers, names and bits.
TEST_F(NumberSwitches, AnEmptyValueGivesEveryKeyItsDefault) {
    const std::string defaults_file =
        ReadAll(fs::path{TARVEX_PORT_TEST_DATA} / "settings_defaults.ini");
    // Keys of each kind set to what is not their default, then every key
    // of the file emptied.
    std::string text = "upscaler=taa\npreset=3\nsharpness=1.5\noutput_res=2560x1440\n"
                       "overlay_fps=0\noverlay_vram=1\nrcas_strength=20\nframes_queued=0\n"
                       "frame_generation=fsr\nui_language=de\ndisplay_mode=fullscreen\n"
                       "master_volume=50\naudio_channels=5.1\nlive_resolution=auto\n";
    int keys = 0;
    std::istringstream lines{defaults_file};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("#")) {
            text += line.substr(0, line.find('=') + 1) + "\n";
            ++keys;
        }
    }
    std::ofstream(file) << text;
    PortSettings::Values values;
    testing::internal::CaptureStdout();
    PortSettings::LoadInto(values, file.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    values.loaded.reset(); // saved as the record stands
    const fs::path saved = dir / "saved.ini";
    ASSERT_TRUE(PortSettings::SaveFrom(values, saved.c_str()));
    EXPECT_EQ(ReadAll(saved), defaults_file);
    // The first five named, the rest counted.
    for (const std::string line : {"upscaler= is empty; using fsr3", "preset= is empty; using 0",
                                   "sharpen= is empty; using 1", "sharpness= is empty; using 0.30",
                                   "jitter= is empty; using 0"}) {
        EXPECT_NE(printed.find("\nSettings: " + line + "\n"), std::string::npos) << line;
    }
    EXPECT_NE(printed.find("\nSettings: " + std::to_string(keys - 5) + " more lines of " +
                           file.string() + " with a value not taken as given"),
              std::string::npos)
        << printed;
    // One at a time, each named.
    for (const std::string line :
         {"rcas_strength= is empty; using 75", "frames_queued= is empty; using 2",
          "frame_generation= is empty; using off", "output_res= is empty; using 1920x1080"}) {
        std::ofstream(file) << line.substr(0, line.find('=') + 1) << "\n";
        PortSettings::Values one;
        testing::internal::CaptureStdout();
        PortSettings::LoadInto(one, file.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Settings: " + file.string() + "\nSettings: " + line + "\n");
    }
}

// A line of 255 characters is read, whatever bytes its characters take; one
// of 256 is named and skipped.
TEST_F(NumberSwitches, ALineOf255CharactersIsRead) {
    std::string accented;
    for (int i = 0; i < 241; ++i) {
        accented += "\xC3\xAA"; // one character, two bytes
    }
    const std::string longest = "ui_language=pt" + accented;          // 14 + 241 characters
    const std::string digits = "fov=" + std::string(250, '0') + "60"; // 256 characters
    std::ofstream(file, std::ios::binary) << longest << "\n" << digits << "\n";
    PortSettings::Values values;
    testing::internal::CaptureStdout();
    PortSettings::LoadInto(values, file.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: " + file.string() + "\n" + "Settings: line 2 of " + file.string() +
                  " is 256 characters long, more than 255; skipped\n");
    EXPECT_EQ(values.ui_language, PortUi::FindLanguage("pt"));
    EXPECT_EQ(values.fov, 100);
}

// The one number reading on its own: each form and the value it gives.
TEST(NumberReading, EachFormAndItsValue) {
    using Host::NumberForm;
    const struct {
        const char* text;
        NumberForm form;
        int64_t value;
        int beyond = 0;
    } cases[] = {
        {"42", NumberForm::Whole, 42},
        {"  -7", NumberForm::Whole, -7},
        {"+3", NumberForm::Whole, 3},
        {"9223372036854775807", NumberForm::Whole, INT64_MAX},
        {"9223372036854775808", NumberForm::TooLarge, INT64_MAX, 1},
        {"-99999999999999999999", NumberForm::TooLarge, INT64_MIN, -1},
        {"1.5", NumberForm::NotWhole, 1, 1},
        {"-2.9", NumberForm::NotWhole, -2, -1},
        // Written with an exponent or a fraction, a whole value is whole.
        {"1e9", NumberForm::Whole, 1000000000},
        {"1E+3", NumberForm::Whole, 1000},
        {"1.5e1", NumberForm::Whole, 15},
        {"0.1e1", NumberForm::Whole, 1},
        {"100e-2", NumberForm::Whole, 1},
        {"0e999999999999999999999", NumberForm::Whole, 0},
        {".5", NumberForm::NotWhole, 0, 1},
        {"1e99", NumberForm::TooLarge, INT64_MAX, 1},
        // Read from the digits, not through a double: no rounding.
        {"1.0000000000000000001", NumberForm::NotWhole, 1, 1},
        {"9223372036854775807.0", NumberForm::Whole, INT64_MAX},
        // At the edges of 64 bits: 2^63 and beyond are past INT64_MAX.
        {"9223372036854775808.0", NumberForm::TooLarge, INT64_MAX, 1},
        {"9.223372036854775808e18", NumberForm::TooLarge, INT64_MAX, 1},
        {"18446744073709551616.0", NumberForm::TooLarge, INT64_MAX, 1},
        {"9223372036854774784.0", NumberForm::Whole, 9223372036854774784},
        {"-9223372036854775808.0", NumberForm::Whole, INT64_MIN},
        {"-1e19", NumberForm::TooLarge, INT64_MIN, -1},
        {"18446744073709551616", NumberForm::TooLarge, INT64_MAX, 1},
        {"-9223372036854775808", NumberForm::Whole, INT64_MIN},
        {"-9223372036854775809", NumberForm::TooLarge, INT64_MIN, -1},
        // What a number has beyond its whole part.
        {"2.5", NumberForm::NotWhole, 2, 1},
        {"-0.5", NumberForm::NotWhole, 0, -1},
        {"1e-5", NumberForm::NotWhole, 0, 1},
        {"3.0", NumberForm::Whole, 3},
        {"abc", NumberForm::Text, 0},
        {"", NumberForm::Text, 0},
        {"12x", NumberForm::Text, 12},
        {"1.5x", NumberForm::Text, 1},
        {"1e", NumberForm::Text, 1},
        {"inf", NumberForm::Text, 0},
        {"nan", NumberForm::Text, 0},
        {"0x10", NumberForm::Text, 0},
        // Blanks at either end are no part of the number.
        {"8 ", NumberForm::Whole, 8},
        {" \t8\r\n", NumberForm::Whole, 8},
        {"1.5 ", NumberForm::NotWhole, 1, 1},
        {"8 8", NumberForm::Text, 8},
    };
    for (const auto& c : cases) {
        const Host::NumberText n = Host::ReadNumber(c.text);
        EXPECT_EQ(n.form, c.form) << c.text;
        EXPECT_EQ(n.value, c.value) << c.text;
        EXPECT_EQ(n.beyond, c.beyond) << c.text;
    }
    EXPECT_EQ(Host::ReadNumber(std::string_view{"2\0x", 3}).form, NumberForm::Text);
}

// A real number's leading part as the one reading finds it: no infinity,
// no nan, no hexadecimal.
TEST(NumberReading, LeadingRealStopsWhereTheNumberDoes) {
    const std::pair<const char*, double> cases[] = {
        {"1.5", 1.5},  {" -2.5x", -2.5}, {"1e", 1.0},   {"1e+", 1.0},       {"1.e2", 100.0},
        {".5.5", 0.5}, {"inf", 0.0},     {"-inf", 0.0}, {"nan", 0.0},       {"infinity", 0.0},
        {"0x10", 0.0}, {"", 0.0},        {"-", 0.0},    {"1e999", HUGE_VAL}};
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(Host::LeadingReal(text), value) << text;
    }
}

// Named text shows a backslash escaped, as it shows DEL, so that neither
// can be taken for an escape of the program's own.
TEST(NumberReading, NamedTextEscapesBackslashAndDel) {
    EXPECT_EQ(Host::Shown("a\\x41\x7f"), "a\\x5cx41\\x7f");
    testing::internal::CaptureStdout();
    Host::NumberSwitch("TARVEX_LANGUAGE", "\\x32");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: TARVEX_LANGUAGE=\\x5cx32 is not a number; using the default 1\n");
}

} // namespace number_switches_test
