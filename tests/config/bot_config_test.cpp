#include <gtest/gtest.h>

#include "config/bot_config.h"

using velmora::config::Json;
using velmora::config::deep_merge;

TEST(DeepMerge, placeholder) { EXPECT_EQ(deep_merge(Json::object(), Json{{"a", 1}})["a"], 1); }
