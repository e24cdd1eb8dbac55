#pragma once
// Instructions the host processor lacks (MOVBE, F16C, BMI1, LZCNT): the
// rewrite table, the rewrite of the listed sites and their emulation.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/guest_abi.h"

namespace Host {
struct FaultRecord;
}

// Set mask bits.
enum : uint32_t {
    ISA_SET_MOVBE = 1,
    ISA_SET_BMI1 = 2,
    ISA_SET_LZCNT = 4,
    ISA_SET_F16C = 8,
    ISA_SET_ALL = 0xFFFFFFFFu,
};

enum : uint8_t { ISA_FORM_JUMP = 0, ISA_FORM_RELOCATED = 1, ISA_FORM_INT3 = 2, ISA_FORM_NONE = 3 };
inline constexpr uint8_t ISA_REG_NONE = 255;

// One 64-byte site record, as stored in the table file.
struct isa_site {
    uint64_t offset;
    uint8_t length;
    uint8_t kind;
    uint8_t width;
    uint8_t form;
    uint8_t dst;
    uint8_t src1;
    uint8_t src2;
    uint8_t shape;
    uint8_t base;
    uint8_t index;
    uint8_t scale;
    uint8_t flags; // bit 0: instruction-pointer-relative operand
    uint8_t unused[4];
    int64_t disp;
    uint8_t bytes[15];
    uint8_t follow_length;
    uint8_t follow[16];
};
static_assert(sizeof(isa_site) == 64);

struct isa_table {
    isa_site* records;
    uint64_t* hits;
    uint32_t count;
    uint64_t image_size;
    uint8_t digest[32];
    uint8_t* image;     // set by isa_rewrite_apply
    uint8_t* stub_base; // set by isa_rewrite_apply
};

struct isa_rewrite_result {
    uint32_t rewritten;
    uint32_t jump;
    uint32_t relocated;
    uint32_t int3;
    uint32_t skipped;
    uint32_t cannot_emulate;
};

// Processor test. cpu_missing_sets: rewritable sets the processor lacks.
extern uint32_t cpu_missing_sets;
struct cpu_words {
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint32_t ext_ecx;
};
cpu_words cpu_feature_words();
int cpu_missing_fatal(const cpu_words& words, char* text, std::size_t capacity);
uint32_t cpu_missing_rewritable(const cpu_words& words, char* text, std::size_t capacity);
// 0 when a required set is missing (STOP line printed), else 1.
int cpu_supported(char* text, std::size_t capacity);
int cpu_parse_rewrite_sets(const char* text, uint32_t* mask, char* names, std::size_t capacity);

// The start-up decision. Returns 0 and fills mode (and the text of sets used
// in later lines), or the exit code 20 after its STOP line.
int isa_rewrite_decide(bool table_given, uint32_t* mode, char* text, std::size_t capacity);

const char* isa_kind_name(uint8_t kind);
uint32_t isa_site_set(const isa_site* record);
isa_table* isa_table_load(const char* path);
int isa_table_matches(const isa_table* table, const void* image, uint64_t size);
uint64_t isa_stub_area_size(const isa_table* table);
void isa_rewrite_apply(isa_rewrite_result* result, isa_table* table, uint8_t* image,
                       uint8_t* stub_base, uint32_t mode);
void isa_rewrite_report(const isa_table* table, std::FILE* stream);
void isa_report_hook();
long isa_rewrite_site_of_stub(const isa_table* table, uint64_t address);

// Emulation. Frame: flags, then rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15.
void isa_emulate_set_image(const uint8_t* image);
GUEST_ABI void isa_emulate(const isa_site* site, uint64_t* frame);
// What the general stubs call, read on every call (isa_emulate; tests
// interpose on it).
extern GUEST_ABI void (*isa_stub_emulate)(const isa_site* site, uint64_t* frame);
uint64_t isa_defined_flags(uint8_t kind);
uint32_t isa_half_to_float(uint16_t value);
void isa_vcvtph2ps(uint64_t value, uint32_t out[4]);

// Breakpoint sites, called by the fault path on a breakpoint at address.
// 1 when handled (frame updated, *next set), else 0.
int isa_rewrite_trap(isa_table* table, uint64_t address, uint64_t* frame, uint64_t* next);
// The kind-10 form on the thread's saved registers. 1 when handled.
int isa_rewrite_trap_context(isa_table* table, const Host::FaultRecord& fault, uint64_t address);
// The record of a kind 10/11 breakpoint site at address (counting a hit), or null.
const isa_site* isa_rewrite_vector_trap(isa_table* table, uint64_t address);

// The fault path's entry for a breakpoint: tries the loaded table's sites at
// the byte before the saved instruction pointer; 1 when handled (the thread
// then resumes after the site).
int isa_breakpoint(const Host::FaultRecord& fault);

// The loaded table of this process (null when none).
extern isa_table* isa_active_table;
