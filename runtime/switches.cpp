#include "runtime/switches.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace Switches {
namespace {

// Bumped by ResetForTests; a held value is current when it carries this
// generation. Starts at 1 so that 0 means "never read".
std::atomic<uint32_t> generation{1};
std::mutex read_lock;

uint32_t Current() {
    return generation.load(std::memory_order_acquire);
}

// Copies of text values. They are never freed: readers may hold the
// characters for the life of the process, even across a test reset.
const char* Keep(const char* raw) {
    static auto* kept = new std::vector<char*>();
    char* copy = strdup(raw);
    kept->push_back(copy);
    return copy;
}

} // namespace

bool FlagFrom(const char* raw, Rule rule) {
    return Host::SwitchOn(raw, rule);
}

std::optional<int64_t> NumberFrom(const char* raw, Digits digits) {
    return Host::SwitchNumber(raw, digits);
}

const char* ReadNow(const char* name) {
    return std::getenv(name);
}

bool Flag::On() const {
    const uint32_t now = Current();
    uint32_t held = held_.load(std::memory_order_acquire);
    if ((held >> 1) != now) {
        // Every thread that races here computes the same value.
        held = now << 1 | (FlagFrom(std::getenv(name_), rule_) ? 1u : 0u);
        held_.store(held, std::memory_order_release);
    }
    return (held & 1) != 0;
}

std::optional<int64_t> Number::Value() const {
    const uint32_t now = Current();
    if (read_.load(std::memory_order_acquire) != now) {
        std::lock_guard<std::mutex> guard(read_lock);
        if (read_.load(std::memory_order_relaxed) != now) {
            const std::optional<int64_t> parsed = NumberFrom(std::getenv(name_), digits_);
            present_.store(parsed.has_value(), std::memory_order_relaxed);
            value_.store(parsed.value_or(0), std::memory_order_relaxed);
            read_.store(now, std::memory_order_release);
        }
    }
    if (!present_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return value_.load(std::memory_order_relaxed);
}

const char* Text::CString() const {
    const uint32_t now = Current();
    if (read_.load(std::memory_order_acquire) != now) {
        std::lock_guard<std::mutex> guard(read_lock);
        if (read_.load(std::memory_order_relaxed) != now) {
            const char* raw = std::getenv(name_);
            value_.store(raw != nullptr ? Keep(raw) : nullptr, std::memory_order_relaxed);
            read_.store(now, std::memory_order_release);
        }
    }
    return value_.load(std::memory_order_relaxed);
}

std::optional<std::string_view> Text::Value() const {
    const char* value = CString();
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

void ResetForTests() {
    generation.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace Switches
