/*
 * Checks that os_error_text returns the system's words for an error number, including the "Unknown
 * error" form for an unrecognised one. It also checks that eight threads calling it at once,
 * alternating EACCES and EPIPE, each get their own number's text.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace remote::platform {
namespace {

TEST(OsError, TheSystemsWordsForAnErrorNumberFromAnyThread) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused");
    EXPECT_EQ(os_error_text(123456), "Unknown error 123456");
    // Several threads at once each get their own text.
    std::vector<std::thread> threads;
    std::vector<std::string> texts(8);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        threads.emplace_back([&texts, i] { texts[i] = os_error_text(i % 2 == 0 ? EACCES : EPIPE); });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], i % 2 == 0 ? "Permission denied" : "Broken pipe");
    }
}

}  // namespace
}  // namespace remote::platform
