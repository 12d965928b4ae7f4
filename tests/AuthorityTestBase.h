// A fixture with a private authority in a fresh folder under /tmp, removed afterwards.
// The authority trusts only a root-owned directory, so tests skip when not run as root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "rights/Authority.h"

class AuthorityTestBase : public ::testing::Test {
  protected:
    // Derived fixtures call this first and return when IsSkipped() or HasFatalFailure().
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the authority needs root to own its directory";
        }
        char base[] = "/tmp/authority-test-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        base_ = base;
        // Children that drop to nobody must reach the directory.
        ASSERT_EQ(::chmod(base, 0755), 0);
        authority_ = std::make_unique<Authority>((base_ / "auth").string());
        ASSERT_TRUE(authority_->prepareDirectory());
    }
    void TearDown() override {
        if (!base_.empty()) {
            std::filesystem::remove_all(base_);
        }
    }

    std::filesystem::path base_;
    std::unique_ptr<Authority> authority_;
};
