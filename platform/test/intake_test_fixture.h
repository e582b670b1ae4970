// The fixture the DOV intake suites share: one engine and one intake of a
// kind per test process, created on first use and shared by the suite and
// the suites derived from it, and a settled start for every test.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace vrx_test {

// Intake: the intake's type; Create and Start: its constructor and start;
// Slot: where the engine keeps it.
template <typename Intake, Intake *(*Create)(struct vrx_proxy *, const char *, void *), int (*Start)(Intake *),
          Intake *vrx_proxy::*Slot>
class IntakeTest : public ::testing::Test {
protected:
    static inline struct vrx_proxy *proxy_ = nullptr;
    static inline TempDir *dir_ = nullptr;
    static inline std::string path_;

    // Called from the suite's SetUpTestSuite: the intake listens at
    // `socket_name` in a fresh directory, named by `profile_key` of [dov].
    // A stale file is left at the path first: the intake must replace it.
    static void start_intake(const char *socket_name, const char *profile_key)
    {
        if (proxy_ != nullptr) {
            return;
        }
        proxy_ = make_engine(1);
        dir_ = new TempDir();
        path_ = dir_->file(socket_name);
        dir_->write(socket_name, "stale");
        dir_->write("vrx.conf", std::string("[dov]\n") + profile_key + " = " + path_ + "\n");
        proxy_->*Slot = Create(proxy_, dir_->file("vrx.conf").c_str(), proxy_->logger);
        if (proxy_->*Slot != nullptr) {
            Start(proxy_->*Slot);
        }
    }

    static Intake *intake() { return proxy_->*Slot; }

    int64_t stat(enum vrx_proxy_stat s) { return vrx_proxy_stat_get(proxy_, s); }

    // Every flow of an earlier test has ended and given back its sockets.
    void SetUp() override
    {
        EXPECT_TRUE(wait_for([&] { return stat(VRX_STAT_STM_CLS) == stat(VRX_STAT_STM_OPEN); }));
    }
};

} // namespace vrx_test
