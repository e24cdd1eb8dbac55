#pragma once
// Shared pieces of the command-processor tests: guest memory at a fixed low
// address, a packet builder, a rasterizer that records calls and a counting
// interrupt sink.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu::Testing {

// Guest memory where packets can name it: 40- and 48-bit address fields
// need an address like the guest's, not a heap pointer. A guard page
// follows the arena so that a read past it faults. AddressSanitizer keeps
// the guest range for its shadow gap, so its builds use a 48-bit address.
class GuestArena {
public:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr u64 Base = 0x4000'0000'0000ull;
#else
    static constexpr u64 Base = 0x20'0000'0000ull;
#endif
    static constexpr u64 Size = 1u << 20;

    GuestArena() {
        void* p = mmap(reinterpret_cast<void*>(Base), Size + 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ok = p == reinterpret_cast<void*>(Base);
        if (ok) {
            mprotect(reinterpret_cast<void*>(Base + Size), 4096, PROT_NONE);
        }
    }
    ~GuestArena() {
        if (ok) {
            munmap(reinterpret_cast<void*>(Base), Size + 4096);
        }
    }
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    static bool Contains(u64 address, u64 size) {
        return address >= Base && size <= Size && address - Base <= Size - size;
    }
    template <typename T = u32>
    static T* At(u64 offset) {
        return reinterpret_cast<T*>(Base + offset);
    }

    bool ok = false;
};

// Packets as the guest's driver lays them out.
struct Pm4 {
    std::vector<u32> words;

    static u32 Header(u32 opcode, u32 body) {
        return 3u << 30 | ((body - 1) & 0x3FFF) << 16 | opcode << 8;
    }
    Pm4& Op(u32 opcode, std::initializer_list<u32> body) {
        words.push_back(Header(opcode, u32(body.size())));
        words.insert(words.end(), body);
        return *this;
    }
    Pm4& Raw(std::initializer_list<u32> raw) {
        words.insert(words.end(), raw);
        return *this;
    }
    static u32 Lo(u64 address) { return u32(address); }
    static u32 Hi(u64 address) { return u32(address >> 32); }

    Pm4& WriteData(u64 address, std::initializer_list<u32> payload) {
        words.push_back(Header(0x37, u32(payload.size()) + 3));
        words.insert(words.end(), {5u << 8, Lo(address), Hi(address)});
        words.insert(words.end(), payload);
        return *this;
    }
    // Memory wait for (value & mask) == ref.
    Pm4& WaitMemEqual(u64 address, u32 ref, u32 mask = ~0u) {
        return Op(0x3C, {3u | 1u << 4, Lo(address), Hi(address), ref, mask, 10});
    }
    Pm4& IndirectBuffer(u64 address, u32 dwords) {
        return Op(0x3F, {Lo(address), Hi(address) & 0xFFFF, dwords});
    }
    Pm4& Flip() { return Op(0x10, {0x68750776, 0}); }
    // EVENT_WRITE_EOP with data and interrupt selections.
    Pm4& Eop(u64 address, u32 data_sel, u32 int_sel, u64 data = 0) {
        return Op(0x47,
                  {0x504, Lo(address), (Hi(address) & 0xFFFF) | int_sel << 24 | data_sel << 29,
                   Lo(data), Hi(data)});
    }
    // EVENT_WRITE_EOS: command 1 copies a GDS dword, 2 stores data.
    Pm4& Eos(u64 address, u32 command, u32 data) {
        return Op(0x48, {0x52F, Lo(address), (Hi(address) & 0xFFFF) | command << 29, data});
    }
    Pm4& ReleaseMem(u64 address, u32 data_sel, u32 int_sel, u64 data = 0) {
        return Op(0x49, {0x504, int_sel << 24 | data_sel << 29, Lo(address), Hi(address), Lo(data),
                         Hi(data)});
    }
    Pm4& DmaData(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 bytes) {
        return Op(0x50, {src_sel << 29 | dst_sel << 20, Lo(src), Hi(src), Lo(dst), Hi(dst), bytes});
    }
    // Register writes by dword index: the SET_*_REG packet of the index's
    // range (config, shader, context, user config).
    Pm4& SetRegs(u32 index, std::initializer_list<u32> values) {
        struct Range {
            u32 base, end, opcode;
        };
        constexpr Range Ranges[] = {{0x2000, 0x2C00, 0x68},
                                    {0x2C00, 0x3000, 0x76},
                                    {0xA000, 0xB000, 0x69},
                                    {0xC000, 0xD000, 0x79}};
        for (const Range& r : Ranges) {
            if (index >= r.base && index < r.end) {
                words.push_back(Header(r.opcode, u32(values.size()) + 1));
                words.push_back(index - r.base);
                words.insert(words.end(), values);
                return *this;
            }
        }
        ADD_FAILURE() << "no register packet reaches dword " << index;
        return *this;
    }

    // Copies the words into the arena at offset; returns the span there.
    std::span<const u32> Place(u64 offset) const {
        std::memcpy(GuestArena::At(offset), words.data(), words.size() * 4);
        return {GuestArena::At(offset), words.size()};
    }
};

struct DrawCall {
    std::string kind;
    bool indexed = false;
    u32 index_offset = 0;
    const PreparedDraw* prepared = nullptr;
    u64 base = 0;
    u32 offset = 0, stride = 0, max_count = 0;
    u64 count_address = 0;
    u16 base_vertex = 0, start_instance = 0;
    u32 size = 0;
};

// Records what the command processor hands over; queued in-order handlers
// run at once (the recording has no draw pipe).
class RecordingRasterizer : public RasterizerInterface {
public:
    std::vector<DrawCall> calls;
    std::vector<u64> in_order_masks;
    u32 drains = 0;

    bool RunInOrder(InOrderHandler handler, std::span<const u8> packet, u64 mask) override {
        in_order_masks.push_back(mask);
        if (pipe && !(mask & disabled_mask)) {
            queued.emplace_back(handler, std::vector<u8>(packet.begin(), packet.end()));
            produced += packet.size();
            return true;
        }
        handler(*this, packet);
        return false;
    }
    // Handlers run as on the draw-record thread, where a drain does nothing.
    void DrainDrawPipe(u32, u32, const char*) override {
        if (!running_queued) {
            ++drains;
            RunQueued();
        }
    }
    bool DrawPipeBusy() const override { return !queued.empty(); }
    void WaitDeferredSignals() override {}
    void SplitLongSubmission() override {}
    void OnSubmit() override {}
    void Flush() override {}
    void RetireSubmission() override {}
    void PublishCompletedWork() override {}
    void NotePendingGpuWrite(u64 address, u64 size) override {
        pending_writes.push_back({address, size});
    }
    bool PendingWriteOverlaps(u64 address, u64 size) override {
        for (const auto& [a, s] : pending_writes) {
            if (address < a + s && a < address + size) {
                return true;
            }
        }
        return false;
    }
    bool HasDrawPipe() const override { return pipe; }
    u64 DrawPipeProduced() const override { return produced; }
    u64 DrawPipeConsumed() const override { return consumed; }
    bool OnDrawRecordThread() const override { return record_thread; }
    void OnFence() override { log.push_back("OnFence"); }
    void Finish() override { log.push_back("Finish"); }
    u32 ReadDataFromGds(u32 offset) override {
        log.push_back(fmt::format("ReadDataFromGds {:#x}", offset));
        return gds_value;
    }
    void CopyBuffer(u64 dst, u64 src, u32 bytes, bool dst_gds, bool src_gds) override {
        log.push_back(
            fmt::format("CopyBuffer {:#x} {:#x} {} {} {}", dst, src, bytes, dst_gds, src_gds));
    }
    void FillBuffer(u64 dst, u32 bytes, u32 value, bool dst_gds) override {
        log.push_back(fmt::format("FillBuffer {:#x} {} {:#x} {}", dst, bytes, value, dst_gds));
    }
    void WaitHostCopies() override { log.push_back("WaitHostCopies"); }
    void SignalAfterHostCopies(std::function<void()> signal) override {
        log.push_back("SignalAfterHostCopies");
        signal();
    }

    // A manual draw pipe: with `pipe` set, in-order packets are held in
    // `queued` until RunQueued or a drain runs them and advances the
    // consumed position.
    bool pipe = false;
    bool record_thread = false;
    u64 disabled_mask = 0;
    u64 produced = 0;
    u64 consumed = 0;
    u32 gds_value = 0;
    std::vector<std::string> log;
    std::vector<std::pair<u64, u64>> pending_writes;
    std::vector<std::pair<InOrderHandler, std::vector<u8>>> queued;

    // Runs the queued packets in order.
    void RunQueued() {
        running_queued = true;
        while (!queued.empty()) {
            auto [handler, bytes] = std::move(queued.front());
            queued.erase(queued.begin());
            handler(*this, bytes);
            consumed += bytes.size();
        }
        running_queued = false;
    }
    bool running_queued = false;
    void Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) override {
        calls.push_back({"Draw", indexed, index_offset, prepared});
    }
    void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count,
                      u64 count_address, u16 base_vertex, u16 start_instance) override {
        DrawCall c{"DrawIndirect", indexed};
        c.base = base;
        c.offset = offset;
        c.stride = stride;
        c.max_count = max_count;
        c.count_address = count_address;
        c.base_vertex = base_vertex;
        c.start_instance = start_instance;
        calls.push_back(c);
    }
    void DispatchDirect() override { calls.push_back({"DispatchDirect"}); }
    void DispatchIndirect(u64 base, u32 offset, u32 size) override {
        DrawCall c{"DispatchIndirect"};
        c.base = base;
        c.offset = offset;
        c.size = size;
        calls.push_back(c);
    }
    void ScopeMarkerBegin(std::string_view name, bool guest) override {
        markers.push_back(fmt::format("begin {} {}", name, guest));
    }
    void ScopeMarkerEnd(bool guest) override { markers.push_back(fmt::format("end {}", guest)); }
    void ScopedMarkerInsertColor(std::string_view name, u32 color, bool guest) override {
        markers.push_back(fmt::format("color {} {:#x} {}", name, color, guest));
    }
    bool DebugLabelsEnabled() const override { return labels; }

    std::vector<std::string> markers;
    bool labels = false;
};

// A capability the code under test reads through an override setter (the
// processor count, say): set for the lifetime of the object.
template <typename T>
class CapabilityOverride {
public:
    using Setter = void (*)(std::optional<T>);
    CapabilityOverride(Setter setter_, T value) : setter{setter_} { setter(value); }
    ~CapabilityOverride() { setter(std::nullopt); }
    CapabilityOverride(const CapabilityOverride&) = delete;
    CapabilityOverride& operator=(const CapabilityOverride&) = delete;

private:
    Setter setter;
};

// Switches read once per process are tested in a child process per value:
// the test binary runs again with only the named test, the variable set (or
// unset when value is null) and TARVEX_TEST_CHILD=1. Returns the child's
// exit status (-1 when it did not exit normally).
inline bool InSwitchChild() {
    const char* child = std::getenv("TARVEX_TEST_CHILD");
    return child != nullptr && child[0] == '1';
}
inline int RunSwitchChild(const char* variable, const char* value, const std::string& test) {
    // Everything the child needs is made before the fork: only exec follows.
    const std::string prefix = std::string{variable} + "=";
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry{*e};
        if (entry.rfind(prefix, 0) != 0 && entry.rfind("TARVEX_TEST_CHILD=", 0) != 0) {
            environment.push_back(entry);
        }
    }
    if (value != nullptr) {
        environment.push_back(prefix + value);
    }
    environment.push_back("TARVEX_TEST_CHILD=1");
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    std::string name = "child";
    char* argv[] = {name.data(), filter.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts interrupts per id; installed for the lifetime of a test.
struct InterruptCounter {
    std::array<std::atomic<u32>, 65> counts{};

    InterruptCounter() {
        Liverpool::SetInterruptSink([this](InterruptId id) { ++counts[u32(id)]; });
    }
    ~InterruptCounter() { Liverpool::SetInterruptSink({}); }
    u32 operator[](InterruptId id) const { return counts[u32(id)].load(); }
};

// Polls a condition until it holds or a generous deadline passes.
template <typename F>
bool WaitFor(F&& condition, std::chrono::seconds deadline = std::chrono::seconds{30}) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Runs a graphics program on the calling thread until it finishes or has
// been resumed `steps` times; true when it finished.
inline bool RunGraphics(Liverpool& lp, std::span<const u32> dcb, u32 steps = 1000) {
    Liverpool::Task task = lp.ProcessGraphics(dcb, {}, -1);
    for (u32 i = 0; i < steps; ++i) {
        if (task.Step()) {
            return true;
        }
    }
    return false;
}

} // namespace AmdGpu::Testing
