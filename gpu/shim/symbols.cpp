/*
 * Keeps the symbol table in one append-only vector: registration pushes rows without a lock, and a
 * lookup scans from the front, comparing the NID alone and not the library or module.
 */
#include "gpu/shim/symbols.h"

namespace Core::Loader {

namespace {
// Written on the main thread during start-up only, read while linking.
std::vector<Symbol> g_symbols;
} // namespace

void SymbolsResolver::AddSymbol(const char* nid, const char* library, const char* module,
                                SymbolType, u64 address) {
    g_symbols.push_back(Symbol{nid != nullptr ? nid : "", library != nullptr ? library : "",
                               module != nullptr ? module : "", address});
}

std::string_view ImportKey(std::string_view import_name) {
    // With no '#', find gives npos, which substr cuts to the name's end; the view still points
    // into the caller's text.
    return import_name.substr(0, import_name.find('#'));
}

void AddFunctions(std::span<const FunctionEntry> entries, const char* library, const char* module) {
    SymbolsResolver resolver;
    for (const FunctionEntry& e : entries) {
        // The row's library is dereferenced here, so it may be empty but not null.
        resolver.AddSymbol(e.nid, *e.library != '\0' ? e.library : library, module,
                           SymbolType::Function, e.address);
    }
}

u64 FindSymbol(std::string_view key) {
    for (const Symbol& symbol : g_symbols) {
        if (symbol.nid == key) {
            return symbol.address;
        }
    }
    // An entry added with address 0 looks the same to callers.
    return 0;
}

const std::vector<Symbol>& Symbols() {
    return g_symbols;
}

} // namespace Core::Loader
