// A test suite around one fake web service (fake_service.h): started once for the suite,
// emptied before each test, stopped after the suite. The suite's fixture names its service:
//
//   class GraphTest : public FakeServiceSuite {
//    protected:
//     static void SetUpTestSuite() { startService("graph"); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service.h"

namespace mail::testing {

class FakeServiceSuite : public ::testing::Test {
 protected:
  static void startService(const char* kind) { fake_ = FakeService::start(kind).release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    fake_->reset();
  }

  static inline FakeService* fake_ = nullptr;
};

// The values of one key of a recorded request's query, in order.
inline std::vector<std::string> queryValues(const JsonIn& request, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& pair : request["query"])
    if (pair[0] == key) out.push_back(pair[1].get<std::string>());
  return out;
}

// The one value of that key, or "<n values>" when it has none or several.
inline std::string queryOne(const JsonIn& request, const std::string& key) {
  auto v = queryValues(request, key);
  return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values>";
}

}  // namespace mail::testing
