#include <gtest/gtest.h>
TEST(VncPeer, Placeholder) {}
