#pragma once
// Environment switches of the runtime. Each switch is read from the
// environment once, on first use, and held for the rest of the process;
// later reads cost one atomic load. Declare a switch once, next to its user:
//
//   constinit Switches::Flag trace{"TARVEX_TRACE_X", Switches::Rule::AnyValue};
//   if (trace) { ... }
//
// The rule belongs to the switch: switches differ in what turns them on.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/switch_rules.h"

namespace Switches {

using Rule = Host::SwitchRule;

// How a number switch is read.
using Digits = Host::SwitchDigits;

// The rules and the number formats on their own, for one raw value
// (nullptr when the switch is unset). NumberFrom gives nullopt when unset,
// and for Whole also when empty, with trailing characters or out of range.
bool FlagFrom(const char* raw, Rule rule);
std::optional<int64_t> NumberFrom(const char* raw, Digits digits = Digits::Whole);

class Flag {
public:
    constexpr Flag(const char* name, Rule rule) : name_(name), rule_(rule) {}
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    bool On() const;
    explicit operator bool() const { return On(); }
    const char* Name() const { return name_; }

private:
    const char* name_;
    Rule rule_;
    mutable std::atomic<uint32_t> held_{0}; // generation << 1 | value; generation 0: not read
};

class Number {
public:
    constexpr explicit Number(const char* name, Digits digits = Digits::Whole)
        : name_(name), digits_(digits) {}
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;

    std::optional<int64_t> Value() const;
    const char* Name() const { return name_; }

private:
    const char* name_;
    Digits digits_;
    mutable std::atomic<uint32_t> read_{0}; // generation of the held value
    mutable std::atomic<bool> present_{false};
    mutable std::atomic<int64_t> value_{0};
};

class Text {
public:
    constexpr explicit Text(const char* name) : name_(name) {}
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    // The value as first read (possibly empty); nullopt when unset. The
    // characters stay valid for the life of the process.
    std::optional<std::string_view> Value() const;
    // The value as a C string, or nullptr when unset.
    const char* CString() const;
    const char* Name() const { return name_; }

private:
    const char* name_;
    mutable std::atomic<uint32_t> read_{0};
    mutable std::atomic<const char*> value_{nullptr}; // a copy, kept for good
};

// Reads a switch now, bypassing the cache, for the few switches that are
// documented to be read afresh on every use. nullptr when unset.
const char* ReadNow(const char* name);

// Tests only: forget every held value so that the next read sees the
// environment again. Call it while no other thread reads a switch.
void ResetForTests();

} // namespace Switches
