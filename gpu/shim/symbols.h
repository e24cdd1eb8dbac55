#pragma once
// The GPU side's symbol table: every guest-library entry that the GPU side
// implements, added by the libraries' registration functions during start-up
// and looked up by NID when the runtime links the game's imports.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : u32 { Function = 0, Object = 1 };

struct Symbol {
    std::string nid;
    std::string library;
    std::string module;
    u64 address;
};

// A handle on the one process-wide table; every instance adds to it.
class SymbolsResolver {
public:
    // Appends an entry, also when the NID is already present (the first one
    // keeps answering). The type is accepted and not kept.
    void AddSymbol(const char* nid, const char* library, const char* module, SymbolType type,
                   u64 address);
};

// One row of a guest library's registration table.
struct FunctionEntry {
    const char* nid;
    u64 address;
    const char* library = ""; // empty: the table's library
};

template <typename F>
u64 FunctionAddress(F* function) {
    return reinterpret_cast<u64>(function);
}

// Adds every row as a function of module, in table order.
void AddFunctions(std::span<const FunctionEntry> entries, const char* library, const char* module);

// The address of the first entry whose NID equals key; 0 when none does.
u64 FindSymbol(std::string_view key);
// The NID of an import name: the text before its first '#', or the whole
// name when it has none.
std::string_view ImportKey(std::string_view import_name);
// Entries in the order they were added.
const std::vector<Symbol>& Symbols();

} // namespace Core::Loader
