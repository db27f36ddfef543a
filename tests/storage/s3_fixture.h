// One moto_server for a test suite, a fresh bucket per test and a client on it.
#pragma once

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/moto_server.h"
#include "platform/log.h"
#include "platform/telemetry.h"
#include "storage/client.h"

namespace ozt::storage {

class S3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moto_.start(); }
  static void TearDownTestSuite() { moto_.stop(); }

  void SetUp() override {
    ASSERT_TRUE(moto_.running()) << moto_.error();
    static std::atomic<int> counter{0};
    bucket_ = "ozt-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ASSERT_EQ(moto_->createBucket(bucket_), "");
    recorder_ = std::make_shared<telemetry::MemoryRecorder>();
    telemetry::SetRecorder(recorder_);
    auto c = NewClient(ctx_, config());
    ASSERT_TRUE(c) << c.error().text();
    client_ = std::move(*c);
  }
  void TearDown() override { telemetry::SetRecorder(nullptr); }

  ClientConfig config() const {
    ClientConfig c;
    c.Backend = kBackendMinio;
    c.Endpoint = moto_->endpoint();
    c.Region = "us-east-1";
    c.Bucket = bucket_;
    c.AccessKeyID = "AKIAIOSFODNN7EXAMPLE";
    c.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    return c;
  }

  Result<PutResult> put(const std::string& key, const std::string& data, const PutOptions& options = {}) {
    ViewReader body(data);
    return client_->PutObject(ctx_, key, &body, options);
  }

  // The object's bytes, or the error's text prefixed with "error: ".
  std::string get(const std::string& key, const GetOptions& options = {}) {
    auto result = client_->GetObject(ctx_, key, options);
    if (!result) return "error: " + result.error().text();
    auto data = ReadAll(*result->Body);
    EXPECT_TRUE(result->Body->Close());
    return data ? *data : "error: " + data.error().text();
  }

  // Requests sent to the service since the last call, by S3 operation name.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& span : recorder_->Spans()) {
      if (span.tracer == "s3") out.push_back(telemetry::AttrText(span.attributes, "rpc.method"));
    }
    recorder_->Clear();
    return out;
  }

  static inline fakes::SuiteMoto moto_;
  Context ctx_ = Context::Background();
  std::string bucket_;
  std::shared_ptr<telemetry::MemoryRecorder> recorder_;
  std::unique_ptr<Client> client_;
};

}  // namespace ozt::storage
