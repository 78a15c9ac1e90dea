/*
 * Tests the Error type: wrapping builds "context: cause" text through any number of layers, keeps
 * typed causes and sentinel markers reachable with find and is, takes in foreign std exceptions,
 * and builds errno-based errors whose text is lower case and that mark missing files.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace murkle {
namespace {

// clone returns a full CodedError copy, which is the type find<CodedError> looks for after
// wrapping.
class CodedError : public Error {
 public:
  CodedError(std::string msg, int c) : Error(std::move(msg)), code(c) {}
  std::shared_ptr<const Error> clone() const override { return std::make_shared<CodedError>(*this); }
  int code;
};

TEST(Error, WrapReadsAsContextColonCauseAndKeepsIdentityThroughLayers) {
  Error inner = Error::wrap("read config", CodedError("api 401 AUTH_FAILED: nope", 401));
  Error outer = Error::wrap("sync pass", inner);
  EXPECT_STREQ(outer.what(), "sync pass: read config: api 401 AUTH_FAILED: nope");
  const CodedError* found = outer.find<CodedError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 401);
  // find returns null for a type that is not in the chain, even a standard exception type.
  EXPECT_EQ(outer.find<std::logic_error>(), nullptr);
}

TEST(Error, SentinelsAreFoundThroughWrapping) {
  Error e = Error::wrap("a", Error::wrap("b", Error("context canceled", Sentinel::Canceled)));
  EXPECT_TRUE(e.is(Sentinel::Canceled));
  EXPECT_FALSE(e.is(Sentinel::NotExist));
}

TEST(Error, WrappingAForeignExceptionKeepsItsText) {
  Error e = Error::wrap("parse", std::runtime_error("bad input"));
  EXPECT_STREQ(e.what(), "parse: bad input");
  // The foreign exception is kept as a cause object, not only as text.
  ASSERT_NE(e.cause(), nullptr);
}

TEST(Error, WrapErrorsAddsContextToAnyException) {
  try {
    // wrapErrors adds its context to any exception thrown by the callable, not only to Error.
    wrapErrors("write state", []() -> int { throw std::runtime_error("disk full"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "write state: disk full");
  }
}

TEST(Error, ErrnoErrorsReadLowerCaseAndMarkMissingFiles) {
  Error e = errnoError("open", "/x/y", ENOENT);
  // The errno text is lower case and comes after "<op> <path>: ".
  EXPECT_STREQ(e.what(), "open /x/y: no such file or directory");
  EXPECT_TRUE(e.is(Sentinel::NotExist));
  // Only ENOENT marks NotExist; EACCES does not.
  EXPECT_FALSE(errnoError("open", "/x", EACCES).is(Sentinel::NotExist));
}

}  // namespace
}  // namespace murkle
