/*
 * Records each submission and the currently mapped rings in place of a real command processor, so
 * that a test can check what the driver passed on. Driver calls arrive through the
 * CommandProcessor overrides; submissions raise the submitted generation, while the retired
 * generation and the idle flag change only when a test sets them. Taken hands out the recorded
 * submissions and empties the list, so the next check sees new entries only. DriverTest attaches a
 * processor before each test and detaches it afterwards.
 */
#pragma once
// A command processor that records what the driver hands it, with the idle
// flag and generations a test sets.
#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnm_driver.h"

namespace GnmTest {

using namespace Libraries::GnmDriver;

// The pointers are kept, not the words, so they are valid only as long as the caller's buffers.
struct Submission {
    u32 vqid; // 0: graphics
    const u32* dcb;
    std::size_t dcb_dwords;
    const u32* ccb;
    std::size_t ccb_dwords;
};

class RecordingProcessor final : public CommandProcessor {
public:
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) override {
        std::scoped_lock lock{mutex};
        submissions.push_back({0, dcb.data(), dcb.size(), ccb.data(), ccb.size()});
        ++submitted;
    }
    void SubmitAsc(u32 vqid, std::span<const u32> span) override {
        std::scoped_lock lock{mutex};
        submissions.push_back({vqid, span.data(), span.size(), nullptr, 0});
        ++submitted;
    }
    void MapComputeQueue(u32 vqid, u64 ring_base, u64, u32 ring_size_dw, u32) override {
        std::scoped_lock lock{mutex};
        mapped[vqid] = {ring_base, ring_size_dw};
    }
    void UnmapComputeQueue(u32 vqid) override {
        std::scoped_lock lock{mutex};
        mapped.erase(vqid);
    }
    void SubmitDone() override { ++done; }
    bool IsGpuIdle() override { return idle.load(); }
    u64 SubmittedGeneration() override { return submitted.load(); }
    u64 RetiredGeneration() override { return retired.load(); }

    std::vector<Submission> Taken() {
        std::scoped_lock lock{mutex};
        return std::exchange(submissions, {});
    }

    std::mutex mutex;
    std::vector<Submission> submissions;
    std::map<u32, std::pair<u64, u32>> mapped; // vqid: ring base, size
    std::atomic<u64> submitted{0};
    std::atomic<u64> retired{0};
    std::atomic<u32> done{0};
    std::atomic<bool> idle{true};
};

// A fresh driver around a recording processor for every test.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetDriverState();
        SetSdkVersion(0);
        SetCommandProcessor(&cp);
    }
    void TearDown() override {
        // Detached before cp is destroyed with the fixture, so the driver is not left with a
        // dangling pointer.
        SetCommandProcessor(nullptr);
        ResetDriverState();
    }

    RecordingProcessor cp;
};

} // namespace GnmTest
