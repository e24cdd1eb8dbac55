// Internal state of Sirit::Module, shared by the builder's source files.
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sirit/sirit.h"

namespace Sirit {

using Words = std::vector<std::uint32_t>;

// Appends one instruction to a word stream; the word count is filled in by End().
class Writer {
public:
    Writer(Words& out, spv::Op op) : out{out}, start{out.size()} {
        out.push_back(static_cast<std::uint32_t>(op));
    }
    Writer& Word(std::uint32_t word) {
        out.push_back(word);
        return *this;
    }
    Writer& Ref(Id id) {
        out.push_back(id.value);
        return *this;
    }
    Writer& Refs(std::span<const Id> ids) {
        for (const Id id : ids) {
            out.push_back(id.value);
        }
        return *this;
    }
    Writer& Literals(std::span<const std::uint32_t> words) {
        out.insert(out.end(), words.begin(), words.end());
        return *this;
    }
    Writer& String(std::string_view text);
    void End();

private:
    Words& out;
    std::size_t start;
};

struct TypeInfo {
    spv::Op op{}; // OpNop: no type under this id
    std::uint32_t width = 0;
    bool is_signed = false;
};

// Keys of words to one word each, open-addressed. A key of a few words is
// kept in its slot, so a lookup reads one slot; longer keys live in one
// vector. A module asks it for every type and constant, so it is the
// builder's hot path.
class WordMap {
public:
    // The value stored under head followed by tail, and whether the key was
    // added now (its value then is zero, for the caller to set).
    std::pair<std::uint32_t*, bool> TryEmplace(std::span<const std::uint32_t> head,
                                               std::span<const std::uint32_t> tail);
    // Empty again; a small table keeps its room for the next module.
    void Clear();

    // The keys present now; the keys added after it are logged, so that
    // the map can go back to it while its table has not grown.
    struct Mark {
        std::size_t slots = 0;
        std::size_t used = 0;
        std::size_t keys = 0;
    };
    Mark SetMark();
    // False (and nothing changed) when the table grew since the mark.
    bool RewindTo(const Mark& mark);

private:
    static constexpr std::size_t INLINE_WORDS = 5;
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t length = 0; // key words; zero: slot free
        std::uint32_t value = 0;
        // The key, or where it starts in keys when it is longer.
        std::array<std::uint32_t, INLINE_WORDS> words{};
    };
    const std::uint32_t* KeyOf(const Slot& slot) const {
        return slot.length <= INLINE_WORDS ? slot.words.data() : keys.data() + slot.words[0];
    }
    void Grow();

    std::vector<Slot> slots;
    std::vector<std::uint32_t> keys;
    std::size_t used = 0;
    bool marked = false;
    std::vector<std::uint32_t> added_since_mark; // slot indices
};

struct Module::Impl {
    std::uint32_t version = 0;
    std::uint32_t bound = 1;

    std::vector<spv::Capability> capabilities;
    Words extensions; // OpExtension instructions, in the order added
    std::vector<std::pair<std::string, Id>> imports;
    std::optional<std::pair<spv::AddressingModel, spv::MemoryModel>> memory_model;

    // Sections in the order Assemble writes them.
    Words entry_points;
    Words execution_modes;
    Words strings;
    Words names;
    Words annotations;
    Words declarations;
    Words code;

    // Deduplicated types and constants: opcode, result type and operands
    // (without the result id) as the key, the id as the value.
    WordMap unique_declarations;
    // Scalar types by id, for constants of them.
    std::vector<TypeInfo> types;
    const TypeInfo* FindType(Id id) const {
        return id.value < types.size() && types[id.value].op != spv::Op::OpNop ? &types[id.value]
                                                                               : nullptr;
    }

    // Decorations written so far: (target, member or NoMember, decoration)
    // with where its literals are in decoration_literals (count, then words).
    // Deduplicated types are decorated by every user of the shape, and the
    // validator refuses the same decoration twice.
    // Kept per target id in a flat table, each id's decorations chained.
    static constexpr std::uint32_t NoMember = ~0u;
    struct DecorationRecord {
        std::uint32_t member;
        std::uint32_t decoration;
        std::uint32_t literals; // offset in decoration_literals
        std::uint32_t next;     // record index + 1 of the id's previous one, 0: none
    };
    std::vector<std::uint32_t> decoration_heads; // by id: record index + 1, 0: none
    std::vector<DecorationRecord> decoration_records;
    Words decoration_literals;
    // False when this exact decoration is present; throws when it conflicts.
    bool NewDecoration(Id target, std::uint32_t member, spv::Decoration decoration,
                       std::span<const std::uint32_t> literals);

    // The open function. Function-storage variables are kept aside and spliced
    // in after the function's first label when the module is assembled.
    bool in_function = false;
    bool function_has_block = false;
    Words pending_locals;
    struct LocalSplice {
        std::size_t offset;
        Words words;
    };
    std::vector<LocalSplice> splices;

    // The parent blocks stay in the phi's words until they are patched.
    struct DeferredPhi {
        std::size_t offset; // of the OpPhi word in code
    };
    std::vector<DeferredPhi> deferred_phis;
    std::size_t patched_phis = 0;

    Id NewId() { return Id{bound++}; }

    // Where the next module on this thread may start (tag 0: nowhere).
    // Sections only grow after it, except the strings, kept whole; the
    // decoration chains of ids below the mark are kept as they were.
    struct ResumePoint {
        std::uint64_t tag = 0;
        std::uint32_t version = 0;
        std::uint32_t bound = 0;
        std::size_t capabilities = 0, imports = 0;
        std::optional<std::pair<spv::AddressingModel, spv::MemoryModel>> memory_model;
        std::array<std::size_t, 8> sections{};
        Words strings;
        WordMap::Mark unique_declarations;
        std::vector<std::uint32_t> decoration_heads;
        std::size_t decoration_records = 0;
    } resume;
    // Ids given a type since the resume point was saved.
    std::vector<std::uint32_t> types_since_resume_point;
    void SaveResumePoint(std::uint64_t tag);
    // Back to the resume point saved under tag and version; false (and
    // nothing changed) when there is none or it can no longer be reached.
    bool Resume(std::uint64_t tag, std::uint32_t version);
    // The word buffers that only grow after a resume point (all but the
    // strings), in one order.
    std::array<Words*, 8> GrowingSections() {
        return {&extensions,   &entry_points, &execution_modes,    &names, &annotations,
                &declarations, &code,         &decoration_literals};
    }
    bool resumed = false;

    // Back to the state of a new module, keeping the room its buffers have,
    // so the next module on this thread allocates next to nothing.
    void Reset();
    // No function open: nothing pending from one.
    void ClearFunctionState();
    // Buffers past this many words are given back instead of kept.
    static constexpr std::size_t KEPT_WORDS = std::size_t{1} << 18;
    bool Oversized() const;

    // The code stream of the current block; throws outside a block.
    Words& BlockCode();

    // A deduplicated declaration: returns the existing id or emits a new one.
    Id Unique(spv::Op op, Id result_type, std::span<const std::uint32_t> operands);
    Id UniqueType(spv::Op op, std::span<const std::uint32_t> operands, TypeInfo info = {});

    // An instruction with a result type and id in the current block.
    Id Result(spv::Op op, Id result_type, std::initializer_list<Id> operands);
    Id ResultIds(spv::Op op, Id result_type, std::initializer_list<Id> head,
                 std::span<const Id> tail);
    void NoResult(spv::Op op, std::initializer_list<Id> operands);

    // Image instructions: fixed ids, then an optional operand mask with its ids.
    Id Image(spv::Op op, Id result_type, std::initializer_list<Id> fixed,
             std::optional<spv::ImageOperandsMask> mask, std::span<const Id> operands);

    Id ImportedSet(std::string_view name, Module& module);
    Id ExtInst(Module& module, std::string_view set, Id result_type, std::uint32_t instruction,
               std::initializer_list<Id> operands);
};

[[noreturn]] void Misuse(const char* what);

} // namespace Sirit
