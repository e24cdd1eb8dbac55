// Module state, declarations, functions, phis and assembly.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sirit/module_impl.h"

namespace Sirit {

// Builds a SPIR-V module in memory: calls on Module append encoded instructions to per-section
// word buffers in Impl, and Assemble joins them in the order the format demands. Types and
// constants go through WordMap, so equal declarations share one id. Function code is appended in
// call order, while local variables and deferred phi values are filled in afterwards. A function
// runs from OpFunction through parameters, AddLabel and block instructions to OpFunctionEnd, and
// deferred phis must be patched before Assemble; breaking this order raises std::logic_error. One
// finished Impl is kept per thread, so a later Module can reuse its buffers or continue from a
// resume point.
void Misuse(const char* what) {
    throw std::logic_error(std::string("SPIR-V builder: ") + what);
}

namespace {

// UTF-8 octets packed four per word, first octet in the lowest bits, then a
// terminating NUL and zero padding to a whole word: text.size() / 4 + 1
// words, all written. Names are short: a plain loop, no library calls.
void PackString(std::string_view text, std::uint32_t* words) {
    // "main" gives 0x6E69616D and then a zero word, because four octets fill the first word and
    // the NUL needs another. "abc" fits in one word, 0x00636261, with the NUL as its top octet.
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octet = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
        // A NUL inside the text would end the literal early for a reader, leaving words that the
        // instruction's length still counts.
        if (octet == 0) {
            throw std::invalid_argument("SPIR-V builder: string literal holds a NUL character");
        }
        word |= octet << (8 * (i % 4));
        if (i % 4 == 3) {
            *words++ = word;
            word = 0;
        }
    }
    *words = word;
}

// Whether the packed string in `count` words reads as text.
bool SameString(const std::uint32_t* words, std::size_t count, std::string_view text) {
    // Comparing word counts first keeps the loop below from reading past the stored words. Texts
    // of different length can still pass, such as "ab" and "abc", which both take one word.
    if (text.size() / 4 + 1 != count) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (((words[i / 4] >> (8 * (i % 4))) & 0xFF) != static_cast<unsigned char>(text[i])) {
            return false;
        }
    }
    // What is left above the text's last octet must be zero, or the stored string is longer.
    // Looking for "ab" in 0x00636261 leaves 0x63 after the shift by 16, so it does not match. For
    // a length divisible by four the shift is 0 and the whole last word must be zero.
    return (words[count - 1] >> (8 * (text.size() % 4))) == 0;
}

} // namespace

Writer& Writer::String(std::string_view text) {
    const std::size_t base = out.size();
    // The pointer for PackString is taken after this resize, since growing the buffer may move it.
    out.resize(base + text.size() / 4 + 1);
    PackString(text, out.data() + base);
    return *this;
}

// Completes the instruction begun at `start` by putting its word count, first word included, in
// the high half of that word. The opcode already sits in the low half, so OpTypeInt (21) with four
// words becomes 0x00040015. The count is ORed in, so this must run once per instruction, after its
// last operand.
void Writer::End() {
    const std::size_t count = out.size() - start;
    if (count > 0xFFFF) {
        throw std::length_error("SPIR-V builder: instruction longer than 65535 words");
    }
    out[start] |= static_cast<std::uint32_t>(count) << 16;
}

// Gate for instructions that belong inside a block. Callers fetch the buffer through it before
// they take a new id, so a misplaced call throws without using up an id. It checks that the open
// function has had a label, not whether the current block has already ended.
Words& Module::Impl::BlockCode() {
    if (!in_function) {
        Misuse("instruction outside a function");
    }
    if (!function_has_block) {
        Misuse("instruction before the function's first label");
    }
    return code;
}

namespace {

// Hashes head and tail as one run of words, so where the key is split between them makes no
// difference. The total length goes into the seed, and the final shifts and multiply carry high
// bits down into the low ones that TryEmplace uses as slot index.
std::uint32_t HashWords(std::span<const std::uint32_t> head, std::span<const std::uint32_t> tail) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (head.size() + tail.size());
    for (const std::uint32_t word : head) {
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    }
    for (const std::uint32_t word : tail) {
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    }
    h ^= h >> 31;
    h *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::uint32_t>(h ^ (h >> 29));
}

// The stored key must hold at least as many words as head and tail together; TryEmplace compares
// lengths before calling this.
bool SameWords(const std::uint32_t* key, std::span<const std::uint32_t> head,
               std::span<const std::uint32_t> tail) {
    for (const std::uint32_t word : head) {
        if (*key++ != word) {
            return false;
        }
    }
    for (const std::uint32_t word : tail) {
        if (*key++ != word) {
            return false;
        }
    }
    return true;
}

} // namespace

// Finds the key formed by head followed by tail, or adds it, by linear probing. The bool tells
// whether it was added; if so, the caller must store the value through the pointer, as nothing
// sets it here. The pointer goes into the slot table, so it holds only until the table grows. Keys
// must have at least one word, because length 0 marks a free slot.
std::pair<std::uint32_t*, bool> WordMap::TryEmplace(std::span<const std::uint32_t> head,
                                                    std::span<const std::uint32_t> tail) {
    // Keeps the table at most half full, which also guarantees that the probe loop meets a free
    // slot. An empty table grows to 256 slots at once; those hold 128 keys, and the next call
    // grows it to 512 even if its key is already present.
    if (2 * (used + 1) > slots.size()) {
        Grow();
    }
    const std::uint32_t hash = HashWords(head, tail);
    const std::size_t length = head.size() + tail.size();
    // The table size is a power of two (256, doubled as needed), so masking takes the place of a
    // modulo, both here and for the wrap-around in the loop.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.length == 0) {
            slot.hash = hash;
            slot.length = static_cast<std::uint32_t>(length);
            std::uint32_t* key = slot.words.data();
            // A key too long for the slot goes to the end of `keys`, and the slot's first word
            // holds its offset there. An offset stays right when `keys` is reallocated, where a
            // pointer would not.
            if (length > INLINE_WORDS) {
                slot.words[0] = static_cast<std::uint32_t>(keys.size());
                keys.resize(keys.size() + length);
                key = keys.data() + slot.words[0];
            }
            key = std::copy(head.begin(), head.end(), key);
            std::copy(tail.begin(), tail.end(), key);
            ++used;
            // Once a mark is set, each slot taken is logged so that RewindTo can free exactly
            // those slots without scanning the table.
            if (marked) {
                added_since_mark.push_back(static_cast<std::uint32_t>(i));
            }
            return {&slot.value, true};
        }
        if (slot.hash == hash && slot.length == length && SameWords(KeyOf(slot), head, tail)) {
            return {&slot.value, false};
        }
    }
}

// Doubles the table and places every used slot again from its stored hash, without reading the
// keys. Offsets of long keys remain valid because `keys` is left alone. No comparison is needed,
// since the old table holds no duplicates.
void WordMap::Grow() {
    // The logged slots move; a rewind sees the new size and gives up.
    added_since_mark.clear();
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 256 : old.size() * 2, Slot{});
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.length == 0) {
            continue;
        }
        std::size_t i = slot.hash & mask;
        while (slots[i].length != 0) {
            i = (i + 1) & mask;
        }
        slots[i] = slot;
    }
}

// Empties the map and drops any mark, so RewindTo fails until SetMark is called again.
void WordMap::Clear() {
    // A big module's table is dropped rather than wiped for every small one.
    constexpr std::size_t KEPT_SLOTS = 1024;
    if (slots.size() > KEPT_SLOTS) {
        slots = {};
    } else {
        std::fill(slots.begin(), slots.end(), Slot{});
    }
    keys.clear();
    used = 0;
    marked = false;
    added_since_mark.clear();
}

// Starts a fresh log and returns the sizes that RewindTo needs. There is one log, so a new mark
// makes earlier ones unusable.
WordMap::Mark WordMap::SetMark() {
    marked = true;
    added_since_mark.clear();
    return {slots.size(), used, keys.size()};
}

// Takes the map back to the mark, or returns false and changes nothing if no mark is set or the
// table has grown since. The mark stays set after success, so the map can be filled and rewound to
// the same point repeatedly.
bool WordMap::RewindTo(const Mark& mark) {
    if (!marked || slots.size() != mark.slots) {
        return false;
    }
    // Keys added later only took free slots, so freeing those slots again
    // leaves every older key's probe sequence as it was.
    for (const std::uint32_t i : added_since_mark) {
        slots[i] = Slot{};
    }
    added_since_mark.clear();
    used = mark.used;
    keys.resize(mark.keys);
    return true;
}

// Declares a type or constant once: the key is opcode, result type and operands, and a repeat
// returns the first id without writing anything. A signed 32-bit integer type has the key 21, 0,
// 32, 1. Result type 0 stands for "none"; it cannot clash with a real one because ids start at 1.
// New declarations are appended in call order, so operands made earlier also stand earlier, as
// SPIR-V requires.
Id Module::Impl::Unique(spv::Op op, Id result_type, std::span<const std::uint32_t> operands) {
    const std::uint32_t head[] = {static_cast<std::uint32_t>(op), result_type.value};
    const auto [value, inserted] = unique_declarations.TryEmplace(head, operands);
    if (!inserted) {
        return Id{*value};
    }
    const Id id = NewId();
    *value = id.value;
    Writer w(declarations, op);
    if (result_type.IsValid()) {
        w.Ref(result_type);
    }
    w.Ref(id).Literals(operands).End();
    return id;
}

// Declares through Unique and records what later constants need to know about the type, indexed by
// id. The caller leaves `info.op` empty; it is filled in here.
Id Module::Impl::UniqueType(spv::Op op, std::span<const std::uint32_t> operands, TypeInfo info) {
    const Id id = Unique(op, Id{}, operands);
    if (id.value >= types.size()) {
        // Growing to at least double the size avoids a reallocation for each new type id. The ids
        // in between, such as constants, keep empty entries.
        types.resize(std::max<std::size_t>(id.value + 1, 2 * types.size()));
    }
    // OpNop marks an entry not yet recorded, so a type that Unique merely found again is neither
    // rewritten nor logged twice for Resume.
    if (types[id.value].op == spv::Op::OpNop) {
        info.op = op;
        types[id.value] = info;
        if (resume.tag != 0) {
            types_since_resume_point.push_back(id.value);
        }
    }
    return id;
}

Id Module::Impl::Result(spv::Op op, Id result_type, std::initializer_list<Id> operands) {
    return ResultIds(op, result_type, operands, {});
}

// Writes result type, new id, then head and tail operands as one instruction in the current block.
// Having two lists lets a fixed operand, such as the callee in OpFunctionCall, precede a list from
// the caller without copying either.
Id Module::Impl::ResultIds(spv::Op op, Id result_type, std::initializer_list<Id> head,
                           std::span<const Id> tail) {
    Words& out = BlockCode();
    const Id id = NewId();
    Writer(out, op).Ref(result_type).Ref(id).Refs(head).Refs(tail).End();
    return id;
}

void Module::Impl::NoResult(spv::Op op, std::initializer_list<Id> operands) {
    Writer(BlockCode(), op).Refs(operands).End();
}

// Returns the id of an instruction set, importing it on first use. The few imports are searched by
// name, and any extension the set needs is requested only when it is first imported. The import
// instruction itself is written by Assemble from `imports`.
Id Module::Impl::ImportedSet(std::string_view name, Module& module) {
    for (const auto& [set_name, id] : imports) {
        if (set_name == name) {
            return id;
        }
    }
    const Id id = NewId();
    imports.emplace_back(std::string(name), id);
    // The AMD instruction sets are named after the extension that allows them.
    if (name.starts_with("SPV_AMD_")) {
        module.AddExtension(name);
    }
    // Non-semantic sets are core from SPIR-V 1.6 on.
    if (name.starts_with("NonSemantic.") && version < 0x10600) {
        module.AddExtension("SPV_KHR_non_semantic_info");
    }
    return id;
}

Id Module::Impl::ExtInst(Module& module, std::string_view set, Id result_type,
                         std::uint32_t instruction, std::initializer_list<Id> operands) {
    const Id set_id = ImportedSet(set, module);
    Words& out = BlockCode();
    const Id id = NewId();
    Writer(out, spv::Op::OpExtInst)
        .Ref(result_type)
        .Ref(id)
        .Ref(set_id)
        .Word(instruction)
        .Refs(operands)
        .End();
    return id;
}

// Looks at capacity, not size, since a parked state holds on to its allocated memory however
// little of it is in use.
bool Module::Impl::Oversized() const {
    for (const Words* section : {&entry_points, &execution_modes, &strings, &names, &annotations,
                                 &declarations, &code, &decoration_literals}) {
        if (section->capacity() > KEPT_WORDS) {
            return true;
        }
    }
    return types.capacity() > KEPT_WORDS || decoration_heads.capacity() > KEPT_WORDS ||
           decoration_records.capacity() > KEPT_WORDS;
}

// Records the state so that a later module on the same thread can start here instead of repeating
// the shared declarations. Buffers that only grow are noted by size; those whose older content can
// change are copied. It must come before the first function, and a new call replaces the earlier
// point. Tag 0 is refused because it means "no resume point".
void Module::Impl::SaveResumePoint(std::uint64_t tag) {
    if (tag == 0) {
        Misuse("resume point without a tag");
    }
    if (in_function || !code.empty()) {
        Misuse("resume point after a function");
    }
    resume.tag = tag;
    types_since_resume_point.clear();
    resume.version = version;
    resume.bound = bound;
    resume.capabilities = capabilities.size();
    resume.imports = imports.size();
    resume.memory_model = memory_model;
    const auto sections = GrowingSections();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        resume.sections[i] = sections[i]->size();
    }
    // SetStringText can rewrite an older string, even to another length, so a recorded size would
    // not bring the old text back.
    resume.strings = strings;
    resume.unique_declarations = unique_declarations.SetMark();
    // An older id may gain decorations later, which changes its list head, so the heads are
    // copied. Growth by doubling can leave entries past `bound`; they are all zero, since
    // NewDecoration rejects such ids, and need no copy.
    resume.decoration_heads.assign(
        decoration_heads.begin(),
        decoration_heads.begin() +
            static_cast<std::ptrdiff_t>(std::min<std::size_t>(decoration_heads.size(), bound)));
    resume.decoration_records = decoration_records.size();
}

namespace {

// Back to its first `size` elements (never more than it has).
template <typename T>
void Truncate(std::vector<T>& buffer, std::size_t size) {
    buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end());
}

} // namespace

// Returns to the saved point if tag and version match. Rewinding the map is the last condition
// because it alone changes anything, so a false result leaves the state as it was. The tag is
// kept, so the same point can be resumed again after the next module.
bool Module::Impl::Resume(std::uint64_t tag, std::uint32_t wanted_version) {
    if (resume.tag == 0 || resume.tag != tag || resume.version != wanted_version ||
        !unique_declarations.RewindTo(resume.unique_declarations)) {
        return false;
    }
    version = resume.version;
    bound = resume.bound;
    Truncate(capabilities, resume.capabilities);
    Truncate(imports, resume.imports);
    memory_model = resume.memory_model;
    const auto sections = GrowingSections();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Truncate(*sections[i], resume.sections[i]);
    }
    strings = resume.strings;
    // Ids from the mark on are new again: no type, no decoration.
    for (const std::uint32_t id : types_since_resume_point) {
        types[id] = TypeInfo{};
    }
    types_since_resume_point.clear();
    decoration_heads = resume.decoration_heads;
    // New records are put in front of older ones and never alter them, so cutting off the tail
    // leaves the restored heads pointing at intact lists.
    Truncate(decoration_records, resume.decoration_records);
    ClearFunctionState();
    return true;
}

// The phi list and its `patched_phis` cursor must be cleared together: Assemble compares them, and
// PatchDeferredPhi starts from the cursor.
void Module::Impl::ClearFunctionState() {
    in_function = false;
    function_has_block = false;
    pending_locals.clear();
    splices.clear();
    deferred_phis.clear();
    patched_phis = 0;
}

// Returns the state to that of a new module while keeping buffers of moderate size for reuse. The
// resume tag is cleared too, so Resume refuses until a new point is saved.
void Module::Impl::Reset() {
    // The buffer is emptied before its capacity is tested, so shrinking has no elements to keep
    // and can release the whole allocation.
    const auto clear = [](auto& buffer) {
        buffer.clear();
        if (buffer.capacity() > KEPT_WORDS) {
            buffer.shrink_to_fit();
        }
    };
    version = 0;
    // Id 0 means "no id" throughout, so the first one handed out is 1.
    bound = 1;
    capabilities.clear();
    extensions.clear();
    imports.clear();
    memory_model.reset();
    for (Words* section : {&entry_points, &execution_modes, &strings, &names, &annotations,
                           &declarations, &code, &decoration_literals, &pending_locals}) {
        clear(*section);
    }
    unique_declarations.Clear();
    clear(types);
    clear(decoration_heads);
    clear(decoration_records);
    ClearFunctionState();
    clear(deferred_phis); // and give back oversized room
    resume.tag = 0;
    resumed = false;
    types_since_resume_point.clear();
}

// --- Module -----------------------------------------------------------------------

namespace {

// One finished module's state per thread, handed to the next module made
// there. The flag outlives the pool, so a module destroyed during thread
// exit frees its state instead of parking it.
thread_local bool pool_closed = false;
struct ImplPool {
    std::unique_ptr<Module::Impl> spare;
    ~ImplPool() { pool_closed = true; }
};
thread_local ImplPool impl_pool;

} // namespace

// Takes the thread's parked state if there is one, resuming it when the tag and version fit, and
// otherwise starts empty. Taking it leaves the pool empty, so a second module alive on the same
// thread gets an Impl of its own.
Module::Module(std::uint32_t version, std::uint64_t resume_tag) {
    if (!pool_closed && impl_pool.spare) {
        impl = std::move(impl_pool.spare);
        // A state parked with a resume point was left as it stood.
        impl->resumed = resume_tag != 0 && impl->Resume(resume_tag, version);
        // A parked state without a resume tag was already reset by the destructor. Only one kept
        // for resuming still has content to clear.
        if (!impl->resumed && impl->resume.tag != 0) {
            impl->Reset();
        }
    } else {
        impl = std::make_unique<Impl>();
        // Room for a small shader's sections, so they do not grow word by word.
        impl->names.reserve(512);
        impl->annotations.reserve(512);
        impl->declarations.reserve(1024);
        impl->code.reserve(2048);
    }
    impl->version = version;
}

// Parks the state for the next module on this thread if the place is free; otherwise the state is
// freed with the module. `pool_closed` is tested before `impl_pool` is touched, since the pool may
// already be destroyed.
Module::~Module() {
    if (impl && !pool_closed && !impl_pool.spare) {
        // Kept as it stands for the next module to resume from, unless
        // there is no resume point or it grew too big to keep.
        if (impl->resume.tag == 0 || impl->Oversized()) {
            impl->Reset();
        }
        impl_pool.spare = std::move(impl);
    }
}

void Module::SaveResumePoint(std::uint64_t tag) {
    impl->SaveResumePoint(tag);
}

bool Module::Resumed() const {
    return impl->resumed;
}

std::uint32_t Module::Version() const {
    return impl->version;
}

std::uint32_t Module::Bound() const {
    return impl->bound;
}

// Replaces this module's state with a copy of the other's. Ids carry over unchanged, so an id
// obtained from the source names the same thing in the copy.
void Module::CopyFrom(const Module& other) {
    if (this != &other) {
        *impl = *other.impl;
        // Without a tag, the destructor resets the copy instead of parking it as something to
        // resume.
        impl->resume.tag = 0;
        impl->resumed = false;
    }
}

// Checks that the module is complete, then writes the header and the sections in the order SPIR-V
// prescribes. It only reads the state, so it can be called again after more has been added.
std::vector<std::uint32_t> Module::Assemble() const {
    const Impl& m = *impl;
    if (m.in_function) {
        Misuse("Assemble with a function still open");
    }
    if (m.patched_phis != m.deferred_phis.size()) {
        Misuse("Assemble with deferred phis not patched");
    }
    if (!m.memory_model) {
        Misuse("Assemble without a memory model");
    }
    Words out;
    // Only an estimate: the 5 is the header, each capability takes 2 words, and the 64 leaves room
    // for imports, the memory model and local variables. Larger modules just make the vector grow.
    out.reserve(5 + m.capabilities.size() * 2 + m.extensions.size() + m.entry_points.size() +
                m.execution_modes.size() + m.strings.size() + m.names.size() +
                m.annotations.size() + m.declarations.size() + m.code.size() + 64);
    out.push_back(spv::MagicNumber);
    out.push_back(m.version);
    out.push_back(0); // generator: none registered
    // The header needs a bound above every id in use, which is the next id to be handed out.
    out.push_back(m.bound);
    out.push_back(0); // schema
    for (const spv::Capability capability : m.capabilities) {
        Writer(out, spv::Op::OpCapability).Word(static_cast<std::uint32_t>(capability)).End();
    }
    out.insert(out.end(), m.extensions.begin(), m.extensions.end());
    for (const auto& [name, id] : m.imports) {
        Writer(out, spv::Op::OpExtInstImport).Ref(id).String(name).End();
    }
    Writer(out, spv::Op::OpMemoryModel)
        .Word(static_cast<std::uint32_t>(m.memory_model->first))
        .Word(static_cast<std::uint32_t>(m.memory_model->second))
        .End();
    for (const Words* section : {&m.entry_points, &m.execution_modes, &m.strings, &m.names,
                                 &m.annotations, &m.declarations}) {
        out.insert(out.end(), section->begin(), section->end());
    }
    std::size_t copied = 0;
    // Copies the code in pieces and inserts each function's local variables right after its first
    // label. Offsets rise because code is only appended and each function adds its splice at that
    // label. With one splice at offset 10 in 30 words of code, words 0 to 9 come first, then the
    // variables, then words 10 to 29.
    for (const Impl::LocalSplice& splice : m.splices) {
        out.insert(out.end(), m.code.begin() + static_cast<std::ptrdiff_t>(copied),
                   m.code.begin() + static_cast<std::ptrdiff_t>(splice.offset));
        out.insert(out.end(), splice.words.begin(), splice.words.end());
        copied = splice.offset;
    }
    out.insert(out.end(), m.code.begin() + static_cast<std::ptrdiff_t>(copied), m.code.end());
    return out;
}

void Module::AddCapability(spv::Capability capability) {
    for (const spv::Capability existing : impl->capabilities) {
        if (existing == capability) {
            return;
        }
    }
    impl->capabilities.push_back(capability);
}

void Module::AddExtension(std::string_view name) {
    Words& extensions = impl->extensions;
    // Steps from one OpExtension to the next by the word count in the high half of its first word.
    // The string takes up the rest, hence the count minus one below.
    for (std::size_t at = 0; at < extensions.size(); at += extensions[at] >> 16) {
        if (SameString(&extensions[at + 1], (extensions[at] >> 16) - 1, name)) {
            return;
        }
    }
    Writer(extensions, spv::Op::OpExtension).String(name).End();
}

void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    impl->memory_model.emplace(addressing, memory);
}

// The interface ids follow the name directly. A reader finds where they begin from the name's
// terminating NUL.
void Module::AddEntryPoint(spv::ExecutionModel model, Id entry_point, std::string_view name,
                           std::span<const Id> interfaces) {
    Writer(impl->entry_points, spv::Op::OpEntryPoint)
        .Word(static_cast<std::uint32_t>(model))
        .Ref(entry_point)
        .String(name)
        .Refs(interfaces)
        .End();
}

void Module::AddExecutionMode(Id entry_point, spv::ExecutionMode mode,
                              std::span<const std::uint32_t> literals) {
    Writer(impl->execution_modes, spv::Op::OpExecutionMode)
        .Ref(entry_point)
        .Word(static_cast<std::uint32_t>(mode))
        .Literals(literals)
        .End();
}

Id Module::OpExtInstImport(std::string_view name) {
    return impl->ImportedSet(name, *this);
}

Id Module::OpExtInst(Id result_type, Id set, std::uint32_t instruction,
                     std::span<const Id> operands) {
    Words& out = impl->BlockCode();
    const Id id = impl->NewId();
    Writer(out, spv::Op::OpExtInst)
        .Ref(result_type)
        .Ref(id)
        .Ref(set)
        .Word(instruction)
        .Refs(operands)
        .End();
    return id;
}

// Each call makes a new string with its own id, even for equal text. The id can be passed to
// SetStringText to change the text later.
Id Module::OpString(std::string_view text) {
    const Id id = impl->NewId();
    Writer(impl->strings, spv::Op::OpString).Ref(id).String(text).End();
    return id;
}

// Replaces the text of an existing OpString while its id stays the same, so instructions that
// refer to it need no change. It throws if no such string is found.
void Module::SetStringText(Id string, std::string_view text) {
    Words& strings = impl->strings;
    for (std::size_t at = 0; at < strings.size();) {
        const std::size_t length = strings[at] >> 16;
        // An OpString has at least an opcode word and an id. Stopping at anything shorter also
        // prevents an endless loop on a length of zero.
        if (length < 2) {
            break;
        }
        if ((strings[at] & 0xFFFF) != static_cast<std::uint32_t>(spv::Op::OpString) ||
            strings[at + 1] != string.value) {
            at += length;
            continue;
        }
        // The instruction takes 2 words plus the packed text. Replacing "a.c" (3 words) with "b.c"
        // is done in place, while "main.c" needs 4 words and takes the path below.
        if (length == 2 + text.size() / 4 + 1) {
            // A text of the same length in words is written over the old.
            PackString(text, strings.data() + at + 2);
            return;
        }
        // The new instruction is built in full before the old one is erased, so text rejected for
        // a NUL or for its length leaves the section unchanged.
        Words rewritten;
        Writer(rewritten, spv::Op::OpString).Ref(string).String(text).End();
        const auto first = strings.begin() + static_cast<std::ptrdiff_t>(at);
        strings.erase(first, first + static_cast<std::ptrdiff_t>(length));
        strings.insert(strings.begin() + static_cast<std::ptrdiff_t>(at), rewritten.begin(),
                       rewritten.end());
        return;
    }
    Misuse("SetStringText without that OpString");
}

// Returns the target so that a call can wrap the expression that creates the id. Names are not
// checked for repeats; each call adds an instruction.
Id Module::Name(Id target, std::string_view name) {
    Writer(impl->names, spv::Op::OpName).Ref(target).String(name).End();
    return target;
}

Id Module::MemberName(Id type, std::uint32_t member, std::string_view name) {
    Writer(impl->names, spv::Op::OpMemberName).Ref(type).Word(member).String(name).End();
    return type;
}

// Decides whether a decoration still has to be written: true if new, false if the same one with
// equal literals is present, and an exception if the literals differ. Each id has a linked list of
// records, searched by member and decoration. NoMember keeps decorations on the id itself apart
// from those on its members.
bool Module::Impl::NewDecoration(Id target, std::uint32_t member, spv::Decoration decoration,
                                 std::span<const std::uint32_t> literals) {
    // The one decoration the format lets an id carry more than once.
    if (decoration == spv::Decoration::UserSemantic) {
        return true;
    }
    if (target.value >= bound) {
        Misuse("decoration on an id not handed out");
    }
    if (target.value >= decoration_heads.size()) {
        decoration_heads.resize(
            std::max<std::size_t>({target.value + 1u, 2 * decoration_heads.size(), 64}));
    }
    const std::uint32_t kind = static_cast<std::uint32_t>(decoration);
    // List links are record indexes plus one, so 0 can mean the end. An id's first decoration,
    // stored as record 0, gives head 1 and next 0; if its second is record 1, the head becomes 2
    // and that record's next is 1.
    for (std::uint32_t at = decoration_heads[target.value]; at != 0;) {
        const DecorationRecord& record = decoration_records[at - 1];
        if (record.member == member && record.decoration == kind) {
            // Literals are stored with their count in front, so the record needs just one offset.
            // The present literals begin one word after it.
            const std::span<const std::uint32_t> present(decoration_literals.data() +
                                                             record.literals + 1,
                                                         decoration_literals[record.literals]);
            if (!std::ranges::equal(present, literals)) {
                Misuse("conflicting decoration on an id");
            }
            return false;
        }
        at = record.next;
    }
    // The record takes its literal offset and the old head before either changes, so this push
    // must come before the updates below.
    decoration_records.push_back({member, kind,
                                  static_cast<std::uint32_t>(decoration_literals.size()),
                                  decoration_heads[target.value]});
    decoration_heads[target.value] = static_cast<std::uint32_t>(decoration_records.size());
    decoration_literals.push_back(static_cast<std::uint32_t>(literals.size()));
    decoration_literals.insert(decoration_literals.end(), literals.begin(), literals.end());
    return true;
}

// Adding the same decoration twice writes it once. This matters because the type functions return
// one id for equal types, so separate callers may decorate the same struct or array.
Id Module::Decorate(Id target, spv::Decoration decoration,
                    std::span<const std::uint32_t> literals) {
    if (!impl->NewDecoration(target, Impl::NoMember, decoration, literals)) {
        return target;
    }
    Writer(impl->annotations, spv::Op::OpDecorate)
        .Ref(target)
        .Word(static_cast<std::uint32_t>(decoration))
        .Literals(literals)
        .End();
    return target;
}

Id Module::MemberDecorate(Id type, std::uint32_t member, spv::Decoration decoration,
                          std::span<const std::uint32_t> literals) {
    if (!impl->NewDecoration(type, member, decoration, literals)) {
        return type;
    }
    Writer(impl->annotations, spv::Op::OpMemberDecorate)
        .Ref(type)
        .Word(member)
        .Word(static_cast<std::uint32_t>(decoration))
        .Literals(literals)
        .End();
    return type;
}

// --- Types -------------------------------------------------------------------------

namespace {
// Views ids as plain words without copying, which works because an Id is a single 32-bit value.
// The result points into the caller's list and must not outlive it.
std::span<const std::uint32_t> AsWords(std::span<const Id> ids) {
    static_assert(sizeof(Id) == sizeof(std::uint32_t));
    return {reinterpret_cast<const std::uint32_t*>(ids.data()), ids.size()};
}
} // namespace

Id Module::OpTypeVoid() {
    return impl->UniqueType(spv::Op::OpTypeVoid, {});
}

Id Module::OpTypeBool() {
    return impl->UniqueType(spv::Op::OpTypeBool, {});
}

// Width and signedness are also kept in TypeInfo, where ConstantFromInteger reads them to cut and
// extend values.
Id Module::OpTypeInt(int width, bool is_signed) {
    const std::uint32_t ops[] = {static_cast<std::uint32_t>(width), is_signed ? 1u : 0u};
    return impl->UniqueType(spv::Op::OpTypeInt, ops,
                            {{}, static_cast<std::uint32_t>(width), is_signed});
}

Id Module::OpTypeFloat(int width) {
    const std::uint32_t ops[] = {static_cast<std::uint32_t>(width)};
    return impl->UniqueType(spv::Op::OpTypeFloat, ops,
                            {{}, static_cast<std::uint32_t>(width), true});
}

Id Module::OpTypeVector(Id component_type, int component_count) {
    const std::uint32_t ops[] = {component_type.value, static_cast<std::uint32_t>(component_count)};
    return impl->UniqueType(spv::Op::OpTypeVector, ops);
}

Id Module::OpTypeMatrix(Id column_type, int column_count) {
    const std::uint32_t ops[] = {column_type.value, static_cast<std::uint32_t>(column_count)};
    return impl->UniqueType(spv::Op::OpTypeMatrix, ops);
}

Id Module::OpTypeImage(Id sampled_type, spv::Dim dim, int depth, bool arrayed, bool ms, int sampled,
                       spv::ImageFormat format, std::optional<spv::AccessQualifier> access) {
    std::uint32_t ops[8] = {sampled_type.value,
                            static_cast<std::uint32_t>(dim),
                            static_cast<std::uint32_t>(depth),
                            arrayed ? 1u : 0u,
                            ms ? 1u : 0u,
                            static_cast<std::uint32_t>(sampled),
                            static_cast<std::uint32_t>(format),
                            0};
    std::size_t count = 7;
    // The access qualifier is an optional last operand. Leaving it out shortens the key, so an
    // image type without one is distinct from a type that has one.
    if (access) {
        ops[count++] = static_cast<std::uint32_t>(*access);
    }
    return impl->UniqueType(spv::Op::OpTypeImage, std::span<const std::uint32_t>(ops, count));
}

Id Module::OpTypeSampler() {
    return impl->UniqueType(spv::Op::OpTypeSampler, {});
}

Id Module::OpTypeSampledImage(Id image_type) {
    const std::uint32_t ops[] = {image_type.value};
    return impl->UniqueType(spv::Op::OpTypeSampledImage, ops);
}

// The length is the id of a constant, not a number. Equal constants share an id, so arrays of the
// same element type and length come out as the same type.
Id Module::OpTypeArray(Id element_type, Id length) {
    const std::uint32_t ops[] = {element_type.value, length.value};
    return impl->UniqueType(spv::Op::OpTypeArray, ops);
}

Id Module::OpTypeRuntimeArray(Id element_type) {
    const std::uint32_t ops[] = {element_type.value};
    return impl->UniqueType(spv::Op::OpTypeRuntimeArray, ops);
}

// Structs with the same members in the same order share one id, and with it their names and
// decorations. Layouts that differ only in decorations therefore conflict in NewDecoration.
Id Module::OpTypeStruct(std::span<const Id> members) {
    return impl->UniqueType(spv::Op::OpTypeStruct, AsWords(members));
}

Id Module::OpTypePointer(spv::StorageClass storage_class, Id type) {
    const std::uint32_t ops[] = {static_cast<std::uint32_t>(storage_class), type.value};
    return impl->UniqueType(spv::Op::OpTypePointer, ops);
}

Id Module::OpTypeFunction(Id return_type, std::span<const Id> parameters) {
    // Functions take a few parameters; a long list goes to the heap.
    std::array<std::uint32_t, 16> small;
    std::vector<std::uint32_t> large;
    std::uint32_t* ops = small.data();
    // The return type takes one entry, so up to 15 parameters fit in the fixed array and the 16th
    // moves the list to the heap.
    if (parameters.size() + 1 > small.size()) {
        large.resize(parameters.size() + 1);
        ops = large.data();
    }
    ops[0] = return_type.value;
    std::ranges::copy(AsWords(parameters), ops + 1);
    return impl->UniqueType(spv::Op::OpTypeFunction,
                            std::span<const std::uint32_t>(ops, parameters.size() + 1));
}

// --- Constants ---------------------------------------------------------------------

namespace {

// Converts to a 16-bit float, rounding to nearest with ties going to the even result. Infinity and
// NaN, overflow, subnormal results and normal results are handled separately, and the sign is
// carried through each of them.
std::uint16_t FloatToHalf(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const std::uint32_t abs = bits & 0x7FFFFFFFu;
    if (abs >= 0x7F800000u) { // infinity or NaN (kept quiet)
        // A NaN keeps its top ten mantissa bits, and 0x200 marks it quiet. That bit also keeps the
        // mantissa from becoming zero, which would turn the NaN into infinity.
        return static_cast<std::uint16_t>(
            sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u | ((abs >> 13) & 0x3FFu) : 0u));
    }
    // 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536. The tie goes up, so
    // everything from here on becomes infinity.
    if (abs >= 0x477FF000u) { // rounds to infinity
        return static_cast<std::uint16_t>(sign | 0x7C00u);
    }
    if (abs < 0x38800000u) { // below the smallest normal half
        // Below 2^-25, which is half the smallest subnormal half, the result is a signed zero.
        // Exactly 2^-25 passes this test and is rounded to zero below as a tie.
        if (abs < 0x33000000u) {
            return static_cast<std::uint16_t>(sign);
        }
        const std::uint32_t exponent = abs >> 23;
        // The implied leading one is made explicit, since a subnormal result has none. The shift,
        // from 14 to 24, then scales the mantissa to units of 2^-24: for 2^-24 itself the exponent
        // is 103, the shift 23 and the result 1.
        const std::uint32_t mantissa = (abs & 0x7FFFFFu) | 0x800000u;
        const std::uint32_t shift = 126 - exponent;
        std::uint32_t q = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t half = 1u << (shift - 1);
        if (rest > half || (rest == half && (q & 1))) {
            // Rounding up may give 0x400, which is already the correct encoding of the smallest
            // normal half.
            ++q;
        }
        return static_cast<std::uint16_t>(sign | q);
    }
    // Subtracting 0x38000000 changes the exponent bias from 127 to 15, and the shift drops 13
    // mantissa bits. For 1.0, 0x3F800000 becomes 0x07800000 and then 0x3C00. A carry from rounding
    // runs into the exponent, which is what the next larger value needs.
    std::uint32_t h = (abs - 0x38000000u) >> 13;
    const std::uint32_t rest = abs & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1))) {
        ++h;
    }
    return static_cast<std::uint16_t>(sign | h);
}

} // namespace

Id Module::OpConstantTrue(Id type) {
    return impl->Unique(spv::Op::OpConstantTrue, type, {});
}

Id Module::OpConstantFalse(Id type) {
    return impl->Unique(spv::Op::OpConstantFalse, type, {});
}

// Makes a constant of any scalar type from 64 bits, with the type's recorded description choosing
// the encoding. `is_signed` says how to read `value` and matters only for a float type: all bits
// set gives -1.0 if signed, about 1.8e19 if not. Integer types use their own signedness. A type id
// not declared through UniqueType is refused.
Id Module::ConstantFromInteger(Id type, std::uint64_t value, bool is_signed) {
    const TypeInfo* const found = impl->FindType(type);
    if (found == nullptr) {
        throw std::invalid_argument("SPIR-V builder: constant of an unknown type");
    }
    const TypeInfo& info = *found;
    switch (info.op) {
    case spv::Op::OpTypeBool:
        return value != 0 ? OpConstantTrue(type) : OpConstantFalse(type);
    case spv::Op::OpTypeFloat:
        return ConstantFromFloat(type, is_signed
                                           ? static_cast<double>(static_cast<std::int64_t>(value))
                                           : static_cast<double>(value));
    case spv::Op::OpTypeInt: {
        // Wider integers take two words, the low half first.
        if (info.width > 32) {
            const std::uint32_t words[] = {static_cast<std::uint32_t>(value),
                                           static_cast<std::uint32_t>(value >> 32)};
            return impl->Unique(spv::Op::OpConstant, type, words);
        }
        std::uint32_t word = static_cast<std::uint32_t>(value);
        // Handled apart from 32 bits because shifting by the full word width is undefined.
        if (info.width < 32) {
            const std::uint32_t mask = (1u << info.width) - 1;
            word &= mask;
            // Narrow signed types are sign-extended to the whole word.
            if (info.is_signed && (word >> (info.width - 1)) != 0) {
                word |= ~mask;
            }
        }
        const std::uint32_t words[] = {word};
        return impl->Unique(spv::Op::OpConstant, type, words);
    }
    default:
        throw std::invalid_argument("SPIR-V builder: OpConstant needs a scalar type");
    }
}

// The counterpart for floating-point input. Constants are told apart by their bits, so 0.0 and
// -0.0 get separate ids.
Id Module::ConstantFromFloat(Id type, double value) {
    const TypeInfo* const found = impl->FindType(type);
    if (found == nullptr) {
        throw std::invalid_argument("SPIR-V builder: constant of an unknown type");
    }
    const TypeInfo& info = *found;
    switch (info.op) {
    case spv::Op::OpTypeBool:
        return value != 0.0 ? OpConstantTrue(type) : OpConstantFalse(type);
    case spv::Op::OpTypeInt: {
        // Converting a double outside the target range is undefined in C++, so NaN, infinities and
        // values beyond 64 bits are refused first. The bounds are -2^63, itself excluded, and
        // 2^64.
        if (!std::isfinite(value) || value <= -9223372036854775808.0 ||
            value >= 18446744073709551616.0) {
            throw std::invalid_argument(
                "SPIR-V builder: floating-point value outside the integer range");
        }
        // Negative values go through the signed type, as converting them straight to unsigned
        // would be undefined. The fraction is dropped toward zero, so -1.5 becomes -1, stored as
        // all bits set.
        const std::uint64_t bits =
            value < 0.0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                        : static_cast<std::uint64_t>(value);
        return ConstantFromInteger(type, bits, false);
    }
    case spv::Op::OpTypeFloat:
        if (info.width == 64) {
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
            const std::uint32_t words[] = {static_cast<std::uint32_t>(bits),
                                           static_cast<std::uint32_t>(bits >> 32)};
            return impl->Unique(spv::Op::OpConstant, type, words);
        }
        if (info.width == 16) {
            const std::uint32_t words[] = {FloatToHalf(static_cast<float>(value))};
            return impl->Unique(spv::Op::OpConstant, type, words);
        }
        {
            const std::uint32_t words[] = {std::bit_cast<std::uint32_t>(static_cast<float>(value))};
            return impl->Unique(spv::Op::OpConstant, type, words);
        }
    default:
        throw std::invalid_argument("SPIR-V builder: OpConstant needs a scalar type");
    }
}

Id Module::OpConstantComposite(Id type, std::span<const Id> constituents) {
    return impl->Unique(spv::Op::OpConstantComposite, type, AsWords(constituents));
}

Id Module::OpConstantNull(Id type) {
    return impl->Unique(spv::Op::OpConstantNull, type, {});
}

// --- Variables -----------------------------------------------------------------------

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    if (storage_class == spv::StorageClass::Function) {
        Misuse("a Function-storage variable must be added to a function");
    }
    // Variables bypass Unique: two with the same type and storage class are still separate
    // objects. They share the section with types and constants, so the pointer type and
    // initializer created earlier also precede them.
    const Id id = impl->NewId();
    Writer w(impl->declarations, spv::Op::OpVariable);
    w.Ref(pointer_type).Ref(id).Word(static_cast<std::uint32_t>(storage_class));
    if (initializer) {
        w.Ref(*initializer);
    }
    w.End();
    return id;
}

Id Module::AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                            std::optional<Id> initializer) {
    if (storage_class != spv::StorageClass::Function) {
        Misuse("a local variable must use Function storage");
    }
    if (!impl->in_function) {
        Misuse("local variable outside a function");
    }
    // Before the first label the variable waits in `pending_locals`; after it, it joins the last
    // splice, which belongs to the open function. Variables can thus be added anywhere in the
    // body, yet Assemble puts them at the top of the first block, where SPIR-V wants them.
    Words& out = impl->function_has_block ? impl->splices.back().words : impl->pending_locals;
    const Id id = impl->NewId();
    Writer w(out, spv::Op::OpVariable);
    w.Ref(pointer_type).Ref(id).Word(static_cast<std::uint32_t>(storage_class));
    if (initializer) {
        w.Ref(*initializer);
    }
    w.End();
    return id;
}

Id Module::OpVariable(Id pointer_type, spv::StorageClass storage_class,
                      std::optional<Id> initializer) {
    if (storage_class == spv::StorageClass::Function) {
        return AddLocalVariable(pointer_type, storage_class, initializer);
    }
    return AddGlobalVariable(pointer_type, storage_class, initializer);
}

// --- Functions and blocks --------------------------------------------------------------

Id Module::OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type) {
    if (impl->in_function) {
        Misuse("OpFunction while another function is open");
    }
    impl->in_function = true;
    impl->function_has_block = false;
    const Id id = impl->NewId();
    Writer(impl->code, spv::Op::OpFunction)
        .Ref(result_type)
        .Ref(id)
        .Word(static_cast<std::uint32_t>(control))
        .Ref(function_type)
        .End();
    return id;
}

Id Module::OpFunctionParameter(Id type) {
    // Parameters must stand between OpFunction and the first label, and since they are written
    // straight to the code, they have to be added in order.
    if (!impl->in_function || impl->function_has_block) {
        Misuse("OpFunctionParameter outside a function header");
    }
    const Id id = impl->NewId();
    Writer(impl->code, spv::Op::OpFunctionParameter).Ref(type).Ref(id).End();
    return id;
}

void Module::OpFunctionEnd() {
    if (!impl->in_function) {
        Misuse("OpFunctionEnd without an open function");
    }
    // The first label moves pending variables into a splice, so any still here have no block to go
    // into. A function with neither blocks nor local variables is accepted as a declaration.
    if (!impl->pending_locals.empty()) {
        Misuse("function with local variables but no block");
    }
    Writer(impl->code, spv::Op::OpFunctionEnd).End();
    impl->in_function = false;
    impl->function_has_block = false;
}

Id Module::OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments) {
    return impl->ResultIds(spv::Op::OpFunctionCall, result_type, {function}, arguments);
}

// Only reserves an id, so branches can name a block before it exists. AddLabel then starts the
// block at the current end of the code.
Id Module::OpLabel() {
    return impl->NewId();
}

Id Module::AddLabel(Id label) {
    if (!impl->in_function) {
        Misuse("label outside a function");
    }
    Writer(impl->code, spv::Op::OpLabel).Ref(label).End();
    // Only a function's first block receives local variables. The offset is taken after the label
    // has been written, so Assemble inserts them directly behind it.
    if (!impl->function_has_block) {
        impl->function_has_block = true;
        impl->splices.push_back({impl->code.size(), std::move(impl->pending_locals)});
        // A moved-from vector has no guaranteed content, so it is cleared explicitly before the
        // next function uses it.
        impl->pending_locals.clear();
    }
    return label;
}

void Module::OpBranch(Id target) {
    impl->NoResult(spv::Op::OpBranch, {target});
}

void Module::OpBranchConditional(Id condition, Id true_label, Id false_label,
                                 std::uint32_t true_weight, std::uint32_t false_weight) {
    Writer w(impl->BlockCode(), spv::Op::OpBranchConditional);
    w.Ref(condition).Ref(true_label).Ref(false_label);
    // The weights are optional but come as a pair, so both are written as soon as one is nonzero.
    if (true_weight != 0 || false_weight != 0) {
        w.Word(true_weight).Word(false_weight);
    }
    w.End();
}

// SPIR-V requires the merge instruction directly before the block's branch, so the caller must
// emit that branch next. The same holds for OpLoopMerge.
void Module::OpSelectionMerge(Id merge_block, spv::SelectionControlMask control) {
    Writer(impl->BlockCode(), spv::Op::OpSelectionMerge)
        .Ref(merge_block)
        .Word(static_cast<std::uint32_t>(control))
        .End();
}

void Module::OpLoopMerge(Id merge_block, Id continue_target, spv::LoopControlMask control,
                         std::span<const std::uint32_t> literals) {
    Writer(impl->BlockCode(), spv::Op::OpLoopMerge)
        .Ref(merge_block)
        .Ref(continue_target)
        .Word(static_cast<std::uint32_t>(control))
        .Literals(literals)
        .End();
}

void Module::OpReturn() {
    impl->NoResult(spv::Op::OpReturn, {});
}

void Module::OpReturnValue(Id value) {
    impl->NoResult(spv::Op::OpReturnValue, {value});
}

void Module::OpUnreachable() {
    impl->NoResult(spv::Op::OpUnreachable, {});
}

void Module::OpKill() {
    impl->NoResult(spv::Op::OpKill, {});
}

void Module::OpTerminateInvocation() {
    impl->NoResult(spv::Op::OpTerminateInvocation, {});
}

void Module::OpDemoteToHelperInvocation() {
    impl->NoResult(spv::Op::OpDemoteToHelperInvocation, {});
}

// --- Phis --------------------------------------------------------------------------------

Id Module::OpPhi(Id result_type, std::span<const Id> operands) {
    if (operands.size() % 2 != 0) {
        throw std::invalid_argument("SPIR-V builder: OpPhi takes (value, parent) pairs");
    }
    return impl->ResultIds(spv::Op::OpPhi, result_type, {}, operands);
}

// Writes a phi whose parent blocks are known but whose values are not yet, as at a loop header.
// Each pair gets id 0 as its value, and the position is remembered for PatchDeferredPhi.
Id Module::DeferredOpPhi(Id result_type, std::span<const Id> blocks) {
    Words& out = impl->BlockCode();
    // Taken before the Writer appends anything, so it points at the phi's first word. An index
    // stays right while the code buffer grows and moves.
    const std::size_t offset = out.size();
    const Id id = impl->NewId();
    Writer w(out, spv::Op::OpPhi);
    w.Ref(result_type).Ref(id);
    for (const Id block : blocks) {
        w.Word(0).Ref(block);
    }
    w.End();
    impl->deferred_phis.push_back({offset});
    return id;
}

// Fills in the phis deferred since the last call by asking the patcher for each pair's value and
// parent, given the pair's index and the block recorded for it. `patched_phis` remembers how far
// this has got, so it can run once per function or once for the whole module.
void Module::PatchDeferredPhi(const PhiPatcher& patcher) {
    for (; impl->patched_phis < impl->deferred_phis.size(); ++impl->patched_phis) {
        const Impl::DeferredPhi& phi = impl->deferred_phis[impl->patched_phis];
        // Three words precede the pairs: the opcode word, the result type and the id. A phi with
        // two parents is 7 words long, giving (7 - 3) / 2 = 2 pairs, with values at offsets 3 and
        // 5 and parents at 4 and 6.
        const std::size_t pairs = ((impl->code[phi.offset] >> 16) - 3) / 2;
        for (std::size_t i = 0; i < pairs; ++i) {
            const auto [value, parent] = patcher(i, Id{impl->code[phi.offset + 4 + 2 * i]});
            if (!value.IsValid() || !parent.IsValid()) {
                Misuse("deferred phi patched with id 0");
            }
            impl->code[phi.offset + 3 + 2 * i] = value.value;
            impl->code[phi.offset + 4 + 2 * i] = parent.value;
        }
    }
}

} // namespace Sirit
